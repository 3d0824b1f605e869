// Which fonts the Linux drawing takes, run once per font configuration (see tests/atlas.cmake):
//   atlas_fonts_test LETTERING SYMBOLS
// each the part of a font file name expected, or "none" where no font must be found. With no font
// at all the atlas must still be built white and uploaded.
#include "atlas/atlas.h"
#include "gpu/gpu.h"
#include "gpu/gl.h"
#include "window/headless.h"
#include "window/window.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

constexpr int W = atlasWidth, H = atlasHeight;
std::string expected[2];

int inkedPixels(const unsigned char* pBits, int x0, int x1, int top0, int top1, bool blackOnly)
{
    int count = 0;
    for (int top = top0; top < top1; top++)
        for (int x = x0; x < x1; x++) {
            int g = pBits[((H - 1 - top) * W + x) * 4 + 1];
            count += blackOnly ? g == 0 : g < 255;
        }
    return count;
}

TEST(FontChoice, TakesTheFontsInOrder)
{
    unsigned char* pBits = drawGlyphs();
    const char* role[2] = {"lettering", "symbols"};
    for (int i = 0; i < 2; i++) {
        std::string file = glyphFontFile[i];
        if (expected[i] == "none") {
            EXPECT_EQ(file, "") << role[i];
        } else {
            EXPECT_NE(file.find(expected[i]), std::string::npos) << role[i] << " drawn with " << file;
        }
    }
    if (expected[0] != "none") {
        EXPECT_GT(inkedPixels(pBits, 0, 512, 0, 128, true), 100) << "no lettering at the top of cell 0";
        EXPECT_EQ(inkedPixels(pBits, 0, 512, 128, H, false), 0) << "lettering below the top quarter";
    }
    if (expected[1] != "none") {
        EXPECT_GT(inkedPixels(pBits, 512, W, 0, H, true), 5000) << "no symbols";
    }
}

TEST(FontChoice, WithoutFontsTheAtlasIsWhiteAndStillUploads)
{
    if (expected[0] != "none" || expected[1] != "none")
        GTEST_SKIP() << "fonts are expected in this configuration";
    ASSERT_EQ(initWindow(&WindowState), 1) << headlessError;
    unsigned texture = 0;
    glGenTextures(1, &texture);
    buildGlyphAtlas(texture);
    std::vector<unsigned char> texels(W * H * 4, 0xAB);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    closeWindow(&WindowState);
    // Distance 255, white coverage, alpha 0: a plain atlas, nothing cut by the shader.
    const unsigned char white[4] = {255, 255, 255, 0};
    for (int i = 0; i < W * H * 4; i++)
        ASSERT_EQ(texels[i], white[i % 4]) << "texel " << i / 4 << ", channel " << "RGBA"[i % 4];
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: atlas_fonts_test LETTERING|none SYMBOLS|none\n");
        return 2;
    }
    expected[0] = argv[1];
    expected[1] = argv[2];
    return RUN_ALL_TESTS();
}
