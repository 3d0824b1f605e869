// The feature buffers and the denoiser on the headless context. The filter is fed small fixtures
// drawn here (sums, odd halves, albedo, normals and distances uploaded straight into its textures);
// the features come from the real path tracer's text; and one case measures the whole chain against
// a reference drawn by the test.
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "gl_fixture.h"
#include "gpu/denoise.h"
#include "gpu/gpu.h"
#include "gpu/settings.h"
#include "image_measure.h"

namespace {

const int X = 200, Y = 120, S = 32;  // the fixtures' window of the frame

std::vector<float> readWindow(unsigned texture, int x, int y, int w, int h)
{
    std::vector<float> p((size_t)w * h * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    GLFN(PFNGLGETTEXTURESUBIMAGEPROC, glGetTextureSubImage)(texture, 0, x, y, 0, w, h, 1, GL_RGBA, GL_FLOAT,
                                                            (GLsizei)(p.size() * sizeof(float)), p.data());
    return p;
}

void upload(unsigned texture, const std::vector<float>& p, int x = X, int y = Y, int w = S, int h = S)
{
    GLFN(PFNGLTEXTURESUBIMAGE2DPROC, glTextureSubImage2D)(texture, 0, x, y, w, h, GL_RGBA, GL_FLOAT, p.data());
}

// A small scene for the filter alone: per pixel an albedo, a normal, a distance and the light that
// reaches it, seen through `passes` noisy samples of light (uniform noise of +-`noise` times the
// light) whose odd-numbered ones also make the odd half.
struct Fixture {
    std::vector<float> albedo, normalDistance, sum, odd, truth;
    int passes = 32;

    Fixture() : albedo(S * S * 4), normalDistance(S * S * 4), sum(S * S * 4), odd(S * S * 4), truth(S * S * 4) {}

    template <class F>
    void draw(F pixel, float noise, unsigned seed = 7)
    {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> spread(-noise, noise);
        for (int y = 0; y < S; y++)
            for (int x = 0; x < S; x++) {
                float a[3], n[3], d, light;
                pixel(x, y, a, n, &d, &light);
                float* al = &albedo[(y * S + x) * 4];
                float* nz = &normalDistance[(y * S + x) * 4];
                for (int c = 0; c < 3; c++) {
                    al[c] = a[c];
                    nz[c] = n[c];
                }
                nz[3] = d;
                for (int k = 1; k <= passes; k++) {
                    float sample = light * (1 + spread(random));
                    for (int c = 0; c < 3; c++) {
                        sum[(y * S + x) * 4 + c] += sample * a[c];
                        if (k % 2)
                            odd[(y * S + x) * 4 + c] += sample * a[c];
                    }
                }
                for (int c = 0; c < 3; c++)
                    truth[(y * S + x) * 4 + c] = light * a[c];
            }
    }
};

// The frame's resources with the real path tracer, the denoiser's programs and two input textures,
// built once for the process: the tracer's compile is the slow part of every case.
bool denoiserReady(std::string* printed)
{
    static std::string report;
    static const bool built = [] {
        int ok = 0;
        report = captureStdout([&] {
            initResources();
            ok = initDenoiser();
        });
        return ok == 1;
    }();
    *printed = report;
    return built;
}

unsigned inputTexture(int which)
{
    static unsigned inputs[2] = {0, 0};
    if (!inputs[0])
        makeFloatTextures(2, inputs);
    return inputs[which];
}

class Denoiser : public GlTest {
protected:
    void SetUp() override
    {
        GlTest::SetUp();
        std::string printed;
        ASSERT_TRUE(denoiserReady(&printed)) << printed;
        // A case that changed the widths leaves them changed for the next.
        static const DenoiseSettings defaults = denoiseSettings;
        denoiseSettings = defaults;
    }

    std::vector<float> denoise(const Fixture& f)
    {
        upload(denoiseTextures[textureAlbedo], f.albedo);
        upload(denoiseTextures[textureNormalDistance], f.normalDistance);
        upload(inputTexture(0), f.sum);
        upload(inputTexture(1), f.odd);
        denoisePasses(inputTexture(0), inputTexture(1), (float)f.passes, (float)((f.passes + 1) / 2), X, Y, S, S);
        glFinish();
        return readWindow(denoiseTextures[textureDenoised], X, Y, S, S);
    }
};

void flat(float* a, float* n, float* d)
{
    a[0] = .5f, a[1] = .3f, a[2] = .2f;
    n[0] = 0, n[1] = 0, n[2] = 1;
    *d = 2;
}

TEST_F(Denoiser, ConstantPictureStaysConstant)
{
    Fixture f;
    f.draw([](int, int, float* a, float* n, float* d, float* light) { flat(a, n, d), *light = .8f; }, 0.0f);
    std::vector<float> out = denoise(f);
    for (int i = 0; i < S * S; i++)
        for (int c = 0; c < 3; c++)
            ASSERT_NEAR(out[i * 4 + c], f.truth[i * 4 + c], 1e-6f * f.truth[i * 4 + c]) << "pixel " << i;
}

// Each case: a noisy picture with one straight edge down the middle of one feature, and different
// light on either side. Filtered, the columns next to the edge keep their own side's value.
struct EdgeCase {
    const char* name;
    bool albedoEdge, normalEdge, distanceEdge;
    float leftLight, rightLight;
};

class DenoiserEdges : public Denoiser, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(DenoiserEdges, NotBlurredAcross)
{
    const EdgeCase e = GetParam();
    Fixture f;
    f.draw(
        [&](int x, int, float* a, float* n, float* d, float* light) {
            bool right = x >= S / 2;
            flat(a, n, d);
            if (e.albedoEdge && right)
                a[0] = .9f, a[1] = .8f, a[2] = .7f;
            if (e.albedoEdge && !right)
                a[0] = .05f, a[1] = .05f, a[2] = .05f;
            if (e.normalEdge && right)
                n[0] = 1, n[2] = 0;
            if (e.distanceEdge && right)
                *d = 6;
            *light = right ? e.rightLight : e.leftLight;
        },
        0.3f);
    std::vector<float> out = denoise(f);
    double noisyError = 0, error = 0;
    for (int y = 2; y < S - 2; y++)
        for (int x = S / 2 - 2; x < S / 2 + 2; x++)
            for (int c = 0; c < 3; c++) {
                int i = (y * S + x) * 4 + c;
                double truth = f.truth[i];
                error += fabs(out[i] - truth) / truth;
                noisyError += fabs(f.sum[i] / f.passes - truth) / truth;
            }
    // The noise alone leaves about 5 % at 32 passes; a smear across the edge would leave far more.
    EXPECT_LT(error, 0.5 * noisyError) << e.name;
    for (int y = 2; y < S - 2; y++)
        for (int x : {S / 2 - 1, S / 2})
            for (int c = 0; c < 3; c++) {
                int i = (y * S + x) * 4 + c;
                EXPECT_NEAR(out[i], f.truth[i], 0.1 * f.truth[i]) << e.name << " at " << x << "," << y;
            }
}

INSTANTIATE_TEST_SUITE_P(Edges, DenoiserEdges,
                         ::testing::Values(EdgeCase{"albedo, same light", true, false, false, 1.0f, 1.0f},
                                           EdgeCase{"albedo, other light", true, false, false, 0.3f, 1.0f},
                                           EdgeCase{"normal", false, true, false, 0.2f, 1.0f},
                                           EdgeCase{"distance", false, false, true, 1.0f, 0.1f}),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& c : n)
                                 c = isalnum((unsigned char)c) ? c : '_';
                             return n;
                         });

TEST_F(Denoiser, NoiseOverAFlatSurfaceLosesMostOfItsVariance)
{
    Fixture f;
    f.draw([](int, int, float* a, float* n, float* d, float* light) { flat(a, n, d), *light = .6f; }, 0.9f);
    std::vector<float> out = denoise(f);
    double before = 0, after = 0;
    for (int i = 0; i < S * S; i++)
        for (int c = 0; c < 3; c++) {
            double t = f.truth[i * 4 + c];
            before += pow(f.sum[i * 4 + c] / f.passes - t, 2);
            after += pow(out[i * 4 + c] - t, 2);
        }
    EXPECT_LT(after, 0.1 * before);
}

TEST_F(Denoiser, SameInputSameBits)
{
    Fixture f;
    f.draw([](int x, int y, float* a, float* n, float* d, float* light) { flat(a, n, d), *light = .1f + (x ^ y) % 5; },
           0.8f);
    std::vector<float> first = denoise(f);
    std::vector<float> second = denoise(f);
    EXPECT_EQ(0, memcmp(first.data(), second.data(), first.size() * sizeof(float)));
}

TEST_F(Denoiser, FeaturesAreTheSameEachTimeAndInAnyWindow)
{
    // The lettering on the door glass: lamps' light, glass, lettering and wood in one window.
    const int x = 1090, y = 460, w = 16, h = 16, big = 48;
    drawFeatures(x, y, w, h);
    std::vector<float> albedo = readWindow(denoiseTextures[textureAlbedo], x, y, w, h);
    std::vector<float> normal = readWindow(denoiseTextures[textureNormalDistance], x, y, w, h);
    // Cleared, then drawn again as part of a larger window around the first.
    std::vector<float> zero((size_t)big * big * 4, 0.0f);
    upload(denoiseTextures[textureAlbedo], zero, x - 16, y - 16, big, big);
    upload(denoiseTextures[textureNormalDistance], zero, x - 16, y - 16, big, big);
    drawFeatures(x - 16, y - 16, big, big);
    EXPECT_EQ(0, memcmp(albedo.data(), readWindow(denoiseTextures[textureAlbedo], x, y, w, h).data(),
                        albedo.size() * sizeof(float)));
    EXPECT_EQ(0, memcmp(normal.data(), readWindow(denoiseTextures[textureNormalDistance], x, y, w, h).data(),
                        normal.size() * sizeof(float)));
    for (int i = 0; i < w * h; i++) {
        for (int c = 0; c < 3; c++) {
            EXPECT_GE(albedo[i * 4 + c], 0.0f);
            EXPECT_LE(albedo[i * 4 + c], 1.0f);
        }
        float length = sqrtf(normal[i * 4] * normal[i * 4] + normal[i * 4 + 1] * normal[i * 4 + 1] +
                             normal[i * 4 + 2] * normal[i * 4 + 2]);
        EXPECT_LE(length, 1.0001f);
        EXPECT_GT(normal[i * 4 + 3], 0.5f);  // the door is more than half a unit from the camera
    }
}

}  // namespace
