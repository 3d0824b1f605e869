// The frame passes on the headless context, with small shaders standing in for the path tracer:
// the resources initResources makes, the uniforms the accumulation pass sends, the ping-pong of
// the two sums, and what the presentation pass puts in the back buffer.
#include <math.h>

#include <string>
#include <vector>

#include "gl_fixture.h"
#include "gpu/gpu.h"
#include "gpu/units.h"

namespace {

const int W = 1920, H = 1080;

// Each pass adds (n / 16, x / 2048, y / 1024, 1) for pass n at pixel (x, y): every value and
// every sum of them is exact in float, and the pixel's own position shows whether it read its
// own texel.
const char* positionSampleShader = R"(#version 460
uniform vec3 u;
uniform sampler2D fr;
uniform sampler2D fn;
out vec4 c;
void main()
{
    vec2 p = floor(gl_FragCoord.xy);
    c = texture(fr, gl_FragCoord.xy / u.xy) + vec4(u.z / 16.0, p.x / 2048.0, p.y / 1024.0, 1.0);
}
)";

const char* blackShader = "#version 460\nout vec4 c;\nvoid main() { c = vec4(0.0); }\n";

std::string probeShader(const char* expression)
{
    return std::string("#version 460\nuniform vec3 u;\nuniform sampler2D fr;\nuniform sampler2D fn;\n"
                       "out vec4 c;\nvoid main() { c = ") + expression + "; }\n";
}

// The 8-bit value a window shows for an average, before the back buffer rounds it.
float shown(float average)
{
    float v = powf(average, 1.0f / 2.2f);
    return (v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v) * 255.0f;
}

class FramePasses : public ResourcesTest {
protected:
    // A known 1 x 1 texel on unit 1 where the atlas would be: (0.2, 0.4, 0.6, 0.8).
    void putAtlasMarker()
    {
        const unsigned char texel[4] = {51, 102, 153, 204};
        GLFN(PFNGLACTIVETEXTUREPROC, glActiveTexture)(GL_TEXTURE0 + unitAtlas);
        glBindTexture(GL_TEXTURE_2D, textures[2]);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
        GLFN(PFNGLACTIVETEXTUREPROC, glActiveTexture)(GL_TEXTURE0 + unitSource);
    }

    static void fill(unsigned texture, float r, float g, float b, float a)
    {
        const float value[4] = {r, g, b, a};
        GLFN(PFNGLCLEARTEXIMAGEPROC, glClearTexImage)(texture, 0, GL_RGBA, GL_FLOAT, value);
    }
};

TEST_F(FramePasses, InitResourcesBuildsBothProgramsAndTwoZeroedFloatTargets)
{
    start(blackShader);
    EXPECT_EQ(printed, "Shader prog " + std::to_string(accumulationProgram) + ": OK\nShader prog " +
                           std::to_string(presentationProgram) + ": OK\n");
    EXPECT_NE(accumulationProgram, presentationProgram);
    EXPECT_NE(framebuffer, 0u);
    EXPECT_EQ(pingIndex, 0);
    EXPECT_EQ(passCount, 0.0f);

    GLint active = 0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    EXPECT_EQ(active, GL_TEXTURE0);

    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE("accumulation texture " + std::to_string(i));
        EXPECT_TRUE(textures[i] != 0 && textures[i] != textures[1 - i] && textures[i] != textures[2]);
        GLint width = 0, height = 0, format = 0, minFilter = 0, magFilter = 0;
        glBindTexture(GL_TEXTURE_2D, textures[i]);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &magFilter);
        EXPECT_EQ(width, W);
        EXPECT_EQ(height, H);
        EXPECT_EQ(format, GL_RGBA32F);
        EXPECT_EQ(minFilter, GL_NEAREST);
        EXPECT_EQ(magFilter, GL_NEAREST);
        std::vector<float> texels = readTextureRGBA32F(textures[i], W, H);
        size_t nonzero = 0;
        for (float v : texels)
            nonzero += v != 0.0f;
        EXPECT_EQ(nonzero, 0u);
    }
}

struct UniformCase {
    const char* what;
    const char* expression;
    float expected[4];
};

const UniformCase uniformCases[] = {
    {"u is the render size with the pass count, 1 on the first pass", "vec4(u, 0.0)", {1920, 1080, 1, 0}},
    {"fn samples the atlas on unit 1", "texture(fn, vec2(0.5))", {0.2f, 0.4f, 0.6f, 0.8f}},
};

TEST_F(FramePasses, TheAccumulationPassSeesItsUniforms)
{
    for (const UniformCase& row : uniformCases) {
        SCOPED_TRACE(row.what);
        start(probeShader(row.expression));
        putAtlasMarker();
        renderFrame(0.0f);
        std::vector<float> written = readTextureRGBA32F(textures[0], W, H);
        size_t wrong = 0;
        for (size_t i = 0; i < written.size(); i++)
            wrong += fabsf(written[i] - row.expected[i % 4]) > 1e-6f;
        EXPECT_EQ(wrong, 0u) << "first texel: " << written[0] << " " << written[1] << " " << written[2]
                             << " " << written[3];
    }
}

// What the path tracer's random numbers take from a pass: the seed pass in u.z and the fragment's
// depth. Pass k draws with seed 1 + (k - 1) % 1000 at its cycle's depth; the first cycle's depth is
// the one every pass had before, and after the pass the depth range is the default again, so the
// presentation pass and the next frame start from the usual state.
struct SeedCase {
    const char* what;
    float pass;
    float seed, depth;
};

const SeedCase seedCases[] = {
    {"the first pass as it always was", 1, 1, 0.5f},
    {"the last pass of the first cycle", 1000, 1000, 0.5f},
    {"the second cycle starts its seeds again at a depth of its own", 1001, 1, 0.11f},
    {"the third cycle", 2500, 500, 0.72f},
    {"the fifty-first cycle lies at depth 0", 50001, 1, 0.0f},
    {"the last distinct pass", 100000, 1000, 0.89f},
    {"past it the window draws the first cycle again", 100001, 1, 0.5f},
};

TEST_F(FramePasses, EachCycleOfPassesHasItsSeedsAndDepth)
{
    start(probeShader("vec4(u.z, gl_FragCoord.z, 0.0, 0.0)"));
    // The window's frame after pass - 1 others, and lumarq-still's drawPass, which leaves the
    // window's count alone.
    for (bool byNumber : {false, true})
    for (const SeedCase& row : seedCases) {
        SCOPED_TRACE(std::string(row.what) + (byNumber ? ", by drawPass" : ", by renderFrame"));
        EXPECT_EQ(seedPass(row.pass), row.seed);
        EXPECT_EQ(seedDepth(row.pass), row.depth);
        passCount = byNumber ? 7.0f : row.pass - 1.0f;
        pingIndex = 0;
        if (byNumber) {
            EXPECT_EQ(drawPass((int)row.pass, 0.0f), 1);
            EXPECT_EQ(passCount, 7.0f);
        } else {
            renderFrame(0.0f);
        }
        std::vector<float> written = readTextureRGBA32F(textures[0], W, H);
        size_t wrong = 0;
        for (size_t i = 0; i < written.size(); i += 4)
            wrong += written[i] != row.seed || written[i + 1] != row.depth;
        EXPECT_EQ(wrong, 0u) << "first texel: seed " << written[0] << ", depth " << written[1];
        double range[2] = {-1, -1};
        glGetDoublev(GL_DEPTH_RANGE, range);
        EXPECT_EQ(range[0], 0.0);
        EXPECT_EQ(range[1], 1.0);
    }
}

// Every cycle's depth is its own and at least 0.01 from every other's, so no two cycles can round
// to the same random numbers.
TEST(PassSeeds, EveryCycleHasADepthOfItsOwn)
{
    std::vector<float> depths;
    for (int c = 0; c < seedCycles; c++)
        depths.push_back(seedDepth((float)(c * seedCycle + 1)));
    for (size_t a = 0; a < depths.size(); a++) {
        EXPECT_GE(depths[a], 0.0f);
        EXPECT_LT(depths[a], 1.0f);
        for (size_t b = a + 1; b < depths.size(); b++)
            EXPECT_GE(fabsf(depths[a] - depths[b]), 0.0099f) << "cycles " << a << " and " << b;
    }
}

TEST_F(FramePasses, TheFirstFrameReadsTextureOneAndShowsIt)
{
    start(positionSampleShader);
    fill(textures[1], 0.25f, 0.5f, 1.0f, 0.0f);
    renderFrame(0.0f);

    std::vector<float> written = readTextureRGBA32F(textures[0], W, H);
    std::vector<unsigned char> screen = readBackBuffer(0, 0, W, H);
    const float source[3] = {0.25f, 0.5f, 1.0f};
    size_t wrongSums = 0, wrongPixels = 0;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            const float* t = &written[((size_t)y * W + x) * 4];
            wrongSums += t[0] != 0.25f + 1.0f / 16 || t[1] != 0.5f + x / 2048.0f ||
                         t[2] != 1.0f + y / 1024.0f || t[3] != 1.0f;
            const unsigned char* s = &screen[((size_t)y * W + x) * 4];
            for (int k = 0; k < 3; k++)
                wrongPixels += fabsf(s[k] - shown(source[k])) >= 1.0f;
        }
    EXPECT_EQ(wrongSums, 0u);
    EXPECT_EQ(wrongPixels, 0u) << "pixel (0, 0) shows " << +screen[0] << " " << +screen[1] << " " << +screen[2];
}

TEST_F(FramePasses, TheSumsAlternateAndTheScreenTrailsByOneSample)
{
    start(positionSampleShader);
    for (int n = 1; n <= 5; n++) {
        SCOPED_TRACE("frame " + std::to_string(n));
        renderFrame(0.0f);
        EXPECT_EQ(passCount, (float)n);
        EXPECT_EQ(pingIndex, n % 2);

        // Pass n wrote the sum of samples 1 to n into texture (n - 1) mod 2; the other still
        // holds the sum up to n - 1, and that is what the screen shows, divided by n.
        std::vector<float> newest = readTextureRGBA32F(textures[(n - 1) % 2], W, H);
        std::vector<float> source = readTextureRGBA32F(textures[n % 2], W, H);
        std::vector<unsigned char> screen = readBackBuffer(0, 0, W, H);
        size_t wrongNewest = 0, wrongSource = 0, wrongPixels = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                size_t i = ((size_t)y * W + x) * 4;
                for (int m = n; m >= n - 1; m--) {
                    const float sum[4] = {m * (m + 1) / 32.0f, m * (x / 2048.0f), m * (y / 1024.0f), (float)m};
                    const float* t = m == n ? &newest[i] : &source[i];
                    size_t& wrong = m == n ? wrongNewest : wrongSource;
                    wrong += t[0] != sum[0] || t[1] != sum[1] || t[2] != sum[2] || t[3] != sum[3];
                    if (m == n - 1)
                        for (int k = 0; k < 3; k++)
                            wrongPixels += fabsf(screen[i + k] - shown(sum[k] / n)) >= 1.0f;
                }
            }
        EXPECT_EQ(wrongNewest, 0u);
        EXPECT_EQ(wrongSource, 0u);
        EXPECT_EQ(wrongPixels, 0u);
    }
}

struct PresentCase {
    const char* what;
    float sum[3];
    float passes;
};

const PresentCase presentCases[] = {
    {"a zero sum shows black", {0, 0, 0}, 1},
    {"averages of 1 show full intensity", {3, 3, 3}, 3},
    {"averages above 1 saturate", {10, 2.5f, 1e6f}, 2},
    {"mid tones are gamma-encoded", {2, 1, 0.5f}, 4},
    {"dark tones are lifted by the gamma", {0.008f, 0.0004f, 0.04f}, 4},
};

TEST_F(FramePasses, TheScreenShowsTheAverageGammaEncoded)
{
    start(blackShader);
    for (const PresentCase& row : presentCases) {
        SCOPED_TRACE(row.what);
        // The next frame reads texture 1 and is pass number row.passes.
        passCount = row.passes - 1.0f;
        pingIndex = 0;
        fill(textures[1], row.sum[0], row.sum[1], row.sum[2], 0.0f);
        renderFrame(0.0f);
        std::vector<unsigned char> screen = readBackBuffer(0, 0, W, H);
        size_t wrong = 0;
        for (size_t i = 0; i < screen.size(); i += 4)
            for (int k = 0; k < 3; k++)
                wrong += fabsf(screen[i + k] - shown(row.sum[k] / row.passes)) >= 1.0f;
        EXPECT_EQ(wrong, 0u) << "pixel (0, 0) shows " << +screen[0] << " " << +screen[1] << " " << +screen[2];
    }
}

TEST_F(FramePasses, ABrokenPathTracerLeavesTheRunGoing)
{
    start("#version 460\nout vec4 c;\nvoid main() { c = undefinedThing; }\n");
    std::string header = "SHADER COMPILE LOG (Prog " + std::to_string(accumulationProgram) + "):\n";
    EXPECT_EQ(printed.compare(0, header.size(), header), 0) << printed;
    EXPECT_NE(printed.find("Shader prog " + std::to_string(presentationProgram) + ": OK\n"), std::string::npos);
    renderFrame(0.0f);
    renderFrame(0.0f);
    EXPECT_EQ(passCount, 2.0f);
    EXPECT_EQ(pingIndex, 0);
}

}  // namespace
