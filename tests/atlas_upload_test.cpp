// The atlas upload on a real GL context: the texture holds the bitmap byte for byte, on unit 1,
// with the sampling the shader expects.
#include "atlas/atlas.h"
#include "gpu/gpu.h"
#include "gpu/gl.h"
#include "window/headless.h"
#include "window/window.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <vector>

namespace {

constexpr int W = atlasWidth, H = atlasHeight;

class AtlasUpload : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(initWindow(&WindowState), 1) << headlessError;
        glGenTextures(1, &texture);
        // The bitmap lives in one static buffer: after the atlas step it holds what was uploaded.
        pBits = drawGlyphs();
        buildGlyphAtlas(texture);
    }
    static void TearDownTestSuite() { closeWindow(&WindowState); }
    static unsigned texture;
    static unsigned char* pBits;
};
unsigned AtlasUpload::texture;
unsigned char* AtlasUpload::pBits;

TEST_F(AtlasUpload, LeavesUnitOneActiveWithTheAtlasBound)
{
    GLint active = 0, bound = 0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(active, GL_TEXTURE1);
    EXPECT_EQ(bound, (GLint)texture);
}

TEST_F(AtlasUpload, SamplingIsLinearWithTheDefaultWrap)
{
    const struct { GLenum name; GLint expected; const char* what; } parameters[] = {
        {GL_TEXTURE_MIN_FILTER, GL_LINEAR, "minification"},
        {GL_TEXTURE_MAG_FILTER, GL_LINEAR, "magnification"},
        {GL_TEXTURE_WRAP_S, GL_REPEAT, "wrap s"},
        {GL_TEXTURE_WRAP_T, GL_REPEAT, "wrap t"},
    };
    for (auto p : parameters) {
        GLint value = 0;
        glGetTexParameteriv(GL_TEXTURE_2D, p.name, &value);
        EXPECT_EQ(value, p.expected) << p.what;
    }
    GLint width = 0, height = 0, red = 0, alpha = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_RED_SIZE, &red);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_ALPHA_SIZE, &alpha);
    EXPECT_EQ(width, W);
    EXPECT_EQ(height, H);
    EXPECT_EQ(red, 8);
    EXPECT_EQ(alpha, 8);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

TEST_F(AtlasUpload, TextureHoldsTheBitmapByteForByte)
{
    std::vector<unsigned char> texels(W * H * 4, 0xAB);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    for (int i = 0; i < W * H * 4; i++)
        ASSERT_EQ(texels[i], pBits[i]) << "texel (" << i / 4 % W << ", " << i / 4 / W << "), channel " << "RGBA"[i % 4];

    // Texture row 0 is v = 0: the lettering, drawn at the top, must sit in rows 384 to 511 of
    // cell 0 (v from 0.75 to 1), with the distance in red.
    int lowest = H, zeroRed = 0;
    for (int row = 0; row < H; row++)
        for (int x = 0; x < 512; x++)
            if (texels[(row * W + x) * 4 + 1] < 255) {
                lowest = std::min(lowest, row);
                zeroRed += texels[(row * W + x) * 4] == 0;
            }
    EXPECT_GE(lowest, H - 128);
    EXPECT_GT(zeroRed, 500);
}

}  // namespace
