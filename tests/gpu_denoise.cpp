// The feature buffers and the denoiser on the headless context. The filter is fed small fixtures
// drawn here (sums, odd halves, albedo, normals and distances uploaded straight into its textures);
// the features come from the real path tracer's text; and one case measures the whole chain against
// a reference drawn by the test.
#include <math.h>
#include <string.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gl_fixture.h"
#include "gpu/denoise.h"
#include "gpu/gpu.h"
#include "gpu/settings.h"
#include "image/noise.h"
#include "image_measure.h"

namespace {

const int X = 200, Y = 120, S = 32;  // the fixtures' window of the frame

// A table case's name for gtest (letters, digits and underscores) from the `name` of its row.
struct CaseName {
    template <class Info> std::string operator()(const Info& info) const
    {
        std::string n = info.param.name;
        for (char& c : n)
            c = isalnum((unsigned char)c) ? c : '_';
        return n;
    }
};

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
    std::vector<float> albedo, normalDistance, emission, sum, odd, truth;
    int passes = 32;

    Fixture()
        : albedo(S * S * 4), normalDistance(S * S * 4), emission(S * S * 4), sum(S * S * 4), odd(S * S * 4),
          truth(S * S * 4)
    {
    }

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
            ok = initDenoiser() && initFeatureProgram();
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
        // A case that changed the widths or the parts leaves them changed for the next.
        static const DenoiseSettings defaults = denoiseSettings;
        denoiseSettings = defaults;
        setDenoiseParts(DenoiseParts{});
    }

    std::vector<float> denoise(const Fixture& f)
    {
        upload(denoiseTextures[textureAlbedo], f.albedo);
        upload(denoiseTextures[textureNormalDistance], f.normalDistance);
        upload(denoiseTextures[textureEmission], f.emission);
        upload(inputTexture(0), f.sum);
        upload(inputTexture(1), f.odd);
        // The uploads must land before the passes that read them.
        glFinish();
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
// light on either side. Filtered, the columns next to the edge keep their own side's value. With
// `leftShare`, the edge runs through the column right of the middle, which shows the left surface
// on that share of each pixel and the right one on the rest, both in their own light: its albedo
// and its colour mix the two sides in that share (a letter on the pane and the view through it).
// With `unknown` at 0 or more, the light above it is known exactly, as the features give a lamp's
// light on the wall beside it, and falls at the edge: the only feature that changes there. It comes
// as the lamp's light does, on the few passes (one in ten) whose bounce meets the lamp, so its
// noise hides the fall from the light weight.
struct EdgeCase {
    const char* name;
    bool albedoEdge, normalEdge, distanceEdge;
    float leftLight, rightLight;
    float leftShare = 0;
    float unknown = -1;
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
    if (e.unknown >= 0) {
        std::mt19937 random(3);
        std::uniform_real_distribution<float> unit(0, 1);
        for (int i = 0; i < S * S; i++) {
            float* a = &f.albedo[i * 4];
            float known = f.truth[i * 4] / a[0] - e.unknown;
            for (int c = 0; c < 3; c++) {
                f.emission[i * 4 + c] = known * a[c];
                f.sum[i * 4 + c] = f.odd[i * 4 + c] = 0;
            }
            for (int k = 1; k <= f.passes; k++) {
                float sample = e.unknown * (.7f + .6f * unit(random)) + (unit(random) < .1f ? 10 * known : 0);
                for (int c = 0; c < 3; c++) {
                    f.sum[i * 4 + c] += sample * a[c];
                    if (k % 2)
                        f.odd[i * 4 + c] += sample * a[c];
                }
            }
        }
    }
    if (e.leftShare > 0) {
        std::mt19937 random(5);
        std::uniform_real_distribution<float> spread(-0.3f, 0.3f);
        const float left[3] = {.05f, .05f, .05f}, right[3] = {.9f, .8f, .7f};
        for (int y = 0; y < S; y++) {
            int i = (y * S + S / 2) * 4;
            for (int c = 0; c < 3; c++) {
                f.albedo[i + c] = e.leftShare * left[c] + (1 - e.leftShare) * right[c];
                f.truth[i + c] = e.leftShare * left[c] * e.leftLight + (1 - e.leftShare) * right[c] * e.rightLight;
                f.sum[i + c] = f.odd[i + c] = 0;
            }
            for (int k = 1; k <= f.passes; k++) {
                float noise = 1 + spread(random);
                for (int c = 0; c < 3; c++) {
                    f.sum[i + c] += f.truth[i + c] * noise;
                    if (k % 2)
                        f.odd[i + c] += f.truth[i + c] * noise;
                }
            }
        }
    }
    std::vector<float> out = denoise(f);
    double noisyError = 0, error = 0, columnNoisy[4] = {0, 0, 0, 0}, columnError[4] = {0, 0, 0, 0};
    for (int y = 2; y < S - 2; y++)
        for (int x = S / 2 - 2; x < S / 2 + 2; x++)
            for (int c = 0; c < 3; c++) {
                int i = (y * S + x) * 4 + c;
                double truth = f.truth[i];
                columnError[x - S / 2 + 2] += fabs(out[i] - truth) / truth;
                columnNoisy[x - S / 2 + 2] += fabs(f.sum[i] / f.passes - truth) / truth;
            }
    for (int k = 0; k < 4; k++) {
        error += columnError[k];
        noisyError += columnNoisy[k];
    }
    // The noise alone leaves about 5 % at 32 passes; a smear across the edge would leave far more.
    EXPECT_LT(error, 0.5 * noisyError) << e.name;
    // Nor is the noise merely kept on the two columns beside the edge.
    for (int k : {1, 2})
        EXPECT_LT(columnError[k], 0.6 * columnNoisy[k]) << e.name << ", column " << S / 2 - 2 + k;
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
                                           EdgeCase{"two surfaces in one pixel", true, false, false, 4.0f, 0.5f, 0.4f},
                                           EdgeCase{"normal", false, true, false, 0.2f, 1.0f},
                                           EdgeCase{"distance", false, false, true, 1.0f, 0.1f},
                                           EdgeCase{"light known to fall", false, false, false, 2.0f, 0.6f, 0, .2f}),
                         CaseName());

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

// Where the features explain the picture (a surface in even light, plain or patterned as the seat
// fabric), the filter, which divides the albedo out, leaves far less error than the raw average or
// the local linear fit, and the mix keeps to it. The errors the mix weighs, each measured against
// the other raw half, hold that half's noise alike, far above the filter's error: weighed as they
// came, they gave the fit a third of the weight on the fabric and the raw average a few hundredths,
// and the patterned fixture's 16 passes were worth some 870 raw passes, the filter alone's some
// 57000. A bumpy surface, whose normal turns some degrees from each pixel to the next as the floor's
// does (tilts up to 12 degrees), in the light an evenly bright half of the room gives it: under
// the normal weight's full power its pixels found few neighbours at 16 passes, which were worth some
// 680 raw passes (1760 now). The region's edges, where the mix's windows are cut, are left out.
struct EvenLightCase {
    const char* name;
    bool woven;   // the albedo changes from each pixel to the next
    float bumps;  // the largest tilt of the normal, in degrees
};

class DenoiserEvenLight : public Denoiser, public ::testing::WithParamInterface<EvenLightCase> {};

TEST_P(DenoiserEvenLight, MixKeepsWhatTheFilterGains)
{
    const EvenLightCase e = GetParam();
    Fixture f;
    f.passes = 16;
    f.draw(
        [&](int x, int y, float* a, float* n, float* d, float* light) {
            flat(a, n, d);
            float thread = e.woven ? ((x * 7 + y * 3) % 5) / 4.0f : .5f;
            a[0] = .1f + .6f * thread, a[1] = .3f - .2f * thread, a[2] = .15f;
            // The tilt and its direction from the pixel, the same at every run.
            unsigned h = (unsigned)(x * 73856093) ^ (unsigned)(y * 19349663);
            h = (h ^ (h >> 13)) * 1274126177u;
            float tilt = e.bumps * (float)M_PI / 180 * (h & 1023) / 1023.0f, turn = (h >> 10 & 1023) / 1023.0f * 6.2832f;
            n[0] = sinf(tilt) * cosf(turn), n[1] = sinf(tilt) * sinf(turn), n[2] = cosf(tilt);
            // What an evenly bright half-space gives a tilted normal: (1 + cos tilt) / 2 of it.
            *light = .6f * (1 + n[2]) / 2;
        },
        0.9f);
    std::vector<float> out = denoise(f);
    double raw = 0, denoised = 0;
    for (int y = 4; y < S - 4; y++)
        for (int x = 4; x < S - 4; x++)
            for (int c = 0; c < 3; c++) {
                int i = (y * S + x) * 4 + c;
                double t = f.truth[i];
                raw += pow(f.sum[i] / f.passes - t, 2) / (t * t + .01);
                denoised += pow(out[i] - t, 2) / (t * t + .01);
            }
    // Worth over 1024 raw passes: raw error falls as one over the passes.
    EXPECT_LT(denoised * 1024, raw * f.passes) << e.name << ": worth " << raw * f.passes / denoised << " raw passes";
}

INSTANTIATE_TEST_SUITE_P(EvenLight, DenoiserEvenLight,
                         ::testing::Values(EvenLightCase{"plain", false, 0}, EvenLightCase{"woven", true, 0},
                                           EvenLightCase{"bumpy", false, 12}),
                         CaseName());

// A lamp's disc on wood it lights. Every pass meets the lamp on a share of each rim pixel and
// brings its whole light there (the lamp is 40 times brighter than the wood around it), so which
// passes met it makes the rim's raw average very noisy. The lamp's light and share come from the
// features; the denoised rim is the lamp's exact light plus the filtered light of the wood.
TEST_F(Denoiser, LampRimBeatsRaw)
{
    const float lamp[3] = {10, 8, 2}, wood[3] = {.25f, .1f, .03f};
    const float cx = 15.3f, cy = 16.6f, radius = 6.5f;
    Fixture f;
    std::vector<float> share(S * S);
    for (int y = 0; y < S; y++)
        for (int x = 0; x < S; x++) {
            int inside = 0;
            for (int j = 0; j < 16; j++)
                for (int i = 0; i < 16; i++)
                    inside += hypotf(x + (i + .5f) / 16 - cx, y + (j + .5f) / 16 - cy) < radius;
            share[y * S + x] = inside / 256.0f;
        }
    auto woodLight = [&](int x, int y) { return 3.0f / (1 + powf(hypotf(x + .5f - cx, y + .5f - cy) / 10, 2)); };
    std::mt19937 random(11);
    std::uniform_real_distribution<float> draw(0, 1);
    for (int y = 0; y < S; y++)
        for (int x = 0; x < S; x++) {
            int i = y * S + x;
            float p = share[i], light = woodLight(x, y);
            for (int c = 0; c < 3; c++) {
                f.albedo[i * 4 + c] = wood[c];
                f.emission[i * 4 + c] = p * lamp[c];
                f.truth[i * 4 + c] = p * lamp[c] + (1 - p) * wood[c] * light;
            }
            f.emission[i * 4 + 3] = p;
            f.normalDistance[i * 4 + 2] = 1;
            f.normalDistance[i * 4 + 3] = 2;
            for (int k = 1; k <= f.passes; k++) {
                bool met = draw(random) < p;
                float sample = light * 2 * draw(random);
                for (int c = 0; c < 3; c++) {
                    float v = met ? lamp[c] : sample * wood[c];
                    f.sum[i * 4 + c] += v;
                    if (k % 2)
                        f.odd[i * 4 + c] += v;
                }
            }
        }
    std::vector<float> out = denoise(f);
    double raw[2] = {0, 0}, denoised[2] = {0, 0};  // rim, wood
    for (int i = 0; i < S * S; i++) {
        float p = share[i];
        for (int c = 0; c < 3; c++) {
            double t = f.truth[i * 4 + c], r = f.sum[i * 4 + c] / f.passes;
            if (p == 1) {
                ASSERT_NEAR(out[i * 4 + c], lamp[c], 1e-5 * lamp[c]) << "pixel " << i << " inside the lamp";
                continue;
            }
            int part = p > 0 ? 0 : 1;
            raw[part] += (r - t) * (r - t) / (t * t + .01);
            denoised[part] += (out[i * 4 + c] - t) * (out[i * 4 + c] - t) / (t * t + .01);
        }
    }
    EXPECT_LT(denoised[0], 0.1 * raw[0]) << "the lamp's rim";
    EXPECT_LT(denoised[1], 0.5 * raw[1]) << "the wood around it";
    // Filtered as any light, the lamp's passes smear into the rim and stay noisy there.
    DenoiseParts withoutEmission;
    withoutEmission.emission = false;
    setDenoiseParts(withoutEmission);
    std::vector<float> unlit = denoise(f);
    double rim = 0;
    for (int i = 0; i < S * S; i++)
        for (int c = 0; c < 3 && share[i] > 0 && share[i] < 1; c++) {
            double t = f.truth[i * 4 + c];
            rim += (unlit[i * 4 + c] - t) * (unlit[i * 4 + c] - t) / (t * t + .01);
        }
    EXPECT_LT(denoised[0], 0.5 * rim);
}

// Light only adds up: a pixel holds at least the light known exactly, whatever the noise of the
// rest. Here the known light is nearly all of it, and comes as a lamp's light does, on one pass in
// ten at ten times its mean, so most pixels' averages lie below it and the filtered rest of the
// light, their average less the known light, is below 0 in places.
TEST_F(Denoiser, NeverBelowTheLightKnownExactly)
{
    const float known = 1, rest = .05f;
    Fixture f;
    f.draw([&](int, int, float* a, float* n, float* d, float* light) { flat(a, n, d), *light = known + rest; }, 0);
    std::mt19937 random(13);
    std::uniform_real_distribution<float> unit(0, 1);
    double rawError = 0, error = 0;
    for (int i = 0; i < S * S; i++) {
        for (int c = 0; c < 4; c++)
            f.sum[i * 4 + c] = f.odd[i * 4 + c] = 0;
        for (int k = 1; k <= f.passes; k++) {
            float sample = rest * (.7f + .6f * unit(random)) + (unit(random) < .1f ? 10 * known : 0);
            for (int c = 0; c < 3; c++) {
                f.sum[i * 4 + c] += sample * f.albedo[i * 4 + c];
                if (k % 2)
                    f.odd[i * 4 + c] += sample * f.albedo[i * 4 + c];
            }
        }
        for (int c = 0; c < 3; c++)
            f.emission[i * 4 + c] = known * f.albedo[i * 4 + c];
    }
    std::vector<float> out = denoise(f);
    for (int i = 0; i < S * S; i++)
        for (int c = 0; c < 3; c++) {
            double t = f.truth[i * 4 + c], r = f.sum[i * 4 + c] / f.passes;
            ASSERT_GE(out[i * 4 + c], f.emission[i * 4 + c] * (1 - 1e-6)) << "pixel " << i << ", channel " << c;
            rawError += (r - t) * (r - t);
            error += (out[i * 4 + c] - t) * (out[i * 4 + c] - t);
        }
    EXPECT_LT(error, 0.01 * rawError);
}

// Light that arrives on rare paths: on a flat surface, a pass brings `boost` times the mean light with
// chance 1 / boost and nothing else (beside a steady share `steady` of the mean, which every pass
// brings). Filtered, the surface keeps the raw average's mean brightness: a filter whose weights turn
// away taps for being bright against a noise estimate from few hits keeps the dark pixels dark and
// loses the light of the bright ones.
struct RareLightCase {
    const char* name;
    float boost, steady;
    int passes;
};

class DenoiserRareLight : public Denoiser, public ::testing::WithParamInterface<RareLightCase> {};

// The flat surface of a rare light case in the mean light `mean`.
Fixture rareLight(const RareLightCase& r, float mean)
{
    Fixture f;
    f.passes = r.passes;
    f.draw([&](int, int, float* a, float* n, float* d, float* light) { flat(a, n, d), *light = mean; }, 0);
    std::mt19937 random(17);
    std::uniform_real_distribution<float> unit(0, 1);
    for (int i = 0; i < S * S; i++) {
        for (int c = 0; c < 4; c++)
            f.sum[i * 4 + c] = f.odd[i * 4 + c] = 0;
        for (int k = 1; k <= f.passes; k++) {
            float sample = mean * (r.steady + (unit(random) < 1 / r.boost ? (1 - r.steady) * r.boost : 0));
            for (int c = 0; c < 3; c++) {
                f.sum[i * 4 + c] += sample * f.albedo[i * 4 + c];
                if (k % 2)
                    f.odd[i * 4 + c] += sample * f.albedo[i * 4 + c];
            }
        }
    }
    return f;
}

TEST_P(DenoiserRareLight, KeepsTheMeanBrightness)
{
    const RareLightCase r = GetParam();
    Fixture f = rareLight(r, .4f);
    std::vector<float> out = denoise(f);
    double raw = 0, denoised = 0;
    for (int i = 0; i < S * S; i++)
        for (int c = 0; c < 3; c++) {
            raw += f.sum[i * 4 + c] / f.passes;
            denoised += out[i * 4 + c];
        }
    EXPECT_NEAR(denoised / raw, 1.0, 0.02) << r.name;
}

// The same light on a dark surface (the ceiling, lit only by bounces), rarer: most pixels meet
// none of the rare paths, and both halves of their passes hold nothing. Read as free of noise, those
// raw averages (and the local fit, made of them) were judged exact where the filter, holding the
// light of the samples around, read too bright against them, and the mix left dark blots a few
// pixels across around the lone samples: the darkest pixel 0.03 of the mean at one pass in two
// hundred, 0.09 at one in a hundred over 16 passes (0.40 and 0.38 now; the filter alone 0.79 and
// 0.77). Away from the region's edges, no pixel falls far below the mean.
class DenoiserDarkRareLight : public Denoiser, public ::testing::WithParamInterface<RareLightCase> {};

TEST_P(DenoiserDarkRareLight, NoDarkBlots)
{
    const RareLightCase r = GetParam();
    const float mean = .01f;
    Fixture f = rareLight(r, mean);
    std::vector<float> out = denoise(f);
    const float weights[3] = {.2126f, .7152f, .0722f};
    float darkest = 1e30f;
    const int margin = 4;
    for (int y = margin; y < S - margin; y++)
        for (int x = margin; x < S - margin; x++) {
            int i = y * S + x;
            float luminance = 0, truth = 0;
            for (int c = 0; c < 3; c++) {
                luminance += weights[c] * out[i * 4 + c];
                truth += weights[c] * f.truth[i * 4 + c];
            }
            darkest = std::min(darkest, luminance / truth);
        }
    EXPECT_GT(darkest, .3f) << r.name;
}

INSTANTIATE_TEST_SUITE_P(RareLight, DenoiserRareLight,
                         ::testing::Values(RareLightCase{"one pass in twenty", 20, 0, 32},
                                           RareLightCase{"one pass in twenty, 16 passes", 20, 0, 16},
                                           RareLightCase{"a steady tenth and rare light", 20, .1f, 32}),
                         CaseName());

INSTANTIATE_TEST_SUITE_P(RareLight, DenoiserDarkRareLight,
                         ::testing::Values(RareLightCase{"one pass in two hundred", 200, 0, 32},
                                           RareLightCase{"one pass in two hundred, 64 passes", 200, 0, 64},
                                           RareLightCase{"one pass in a hundred, 16 passes", 100, 0, 16},
                                           RareLightCase{"one pass in fifty, 16 passes", 50, 0, 16}),
                         CaseName());

// What the features cannot explain stays as the raw average shows it. `line`: a 1-pixel column ten
// times brighter than the flat surface it lies on, same albedo, normal and distance (a highlight
// along a rail). `reflection`: light that does not follow the albedo (a lamp's reflection in glass,
// whose albedo is that of the wood grain seen through it), constant over a striped albedo.
struct UnexplainedCase {
    const char* name;
    bool line, reflection;
    bool darkRow;  // one row in two fifths of the light, which the features do not show (a shadow)
};

class DenoiserUnexplained : public Denoiser, public ::testing::WithParamInterface<UnexplainedCase> {};

TEST_P(DenoiserUnexplained, KeepsWhatTheRawAverageShows)
{
    const UnexplainedCase u = GetParam();
    Fixture f;
    f.draw(
        [&](int x, int y, float* a, float* n, float* d, float* light) {
            flat(a, n, d);
            *light = u.line && x == S / 2 ? 5.0f : u.darkRow && y == S / 2 ? .2f : .5f;
            if (u.reflection) {
                float stripe = (x / 2) % 2 ? .8f : .2f;
                a[0] = a[1] = a[2] = stripe;
                *light = .3f / stripe;  // the colour, albedo times light, is 0.3 everywhere
            }
        },
        0.6f);
    std::vector<float> out = denoise(f);
    double raw = 0, denoised = 0;
    std::vector<double> column(S, 0.0), row(S, 0.0);
    for (int y = 2; y < S - 2; y++)
        for (int x = 2; x < S - 2; x++)
            for (int c = 0; c < 3; c++) {
                int i = (y * S + x) * 4 + c;
                double t = f.truth[i];
                raw += pow(f.sum[i] / f.passes - t, 2) / (t * t);
                denoised += pow(out[i] - t, 2) / (t * t);
                column[x] += (out[i] - t) / t / ((S - 4) * 3);
                row[y] += (out[i] - t) / t / ((S - 4) * 3);
            }
    EXPECT_LT(denoised, raw) << u.name;
    // No column nor row takes a brightness of its own: the lines neither spread nor fade, the
    // stripes of the albedo do not show through the reflection. The noise left over a column's
    // 28 x 3 values is about 1 %.
    for (int x = 2; x < S - 2; x++) {
        EXPECT_NEAR(column[x], 0, .04) << u.name << ", column " << x;
        EXPECT_NEAR(row[x], 0, .04) << u.name << ", row " << x;
    }
}

INSTANTIATE_TEST_SUITE_P(Unexplained, DenoiserUnexplained,
                         ::testing::Values(UnexplainedCase{"thin bright line", true, false, false},
                                           UnexplainedCase{"reflection over an albedo pattern", false, true, false},
                                           UnexplainedCase{"dark row", false, false, true}),
                         CaseName());

// The denoised picture's own error figure against its error measured on the known truth (relative,
// as lumarq-still's figure: each channel's squared error over its truth squared plus 0.01). Each case
// errs in its own way: noise the filter takes off, light on rare paths (which a filter that loses it
// shows as a brightness error), light the features cannot explain (which the filter would smooth
// away: a bias the mix must see and give back to the raw average), edges whose shares the features'
// sub-pixel positions miss (which the fit follows, and the halves, drawn at those positions, cannot
// show).
struct HonestyCase {
    const char* name;
    float noise;    // uniform noise of +-noise times the light
    float boost;    // > 0: the light comes on one pass in `boost`, `boost` times as bright
    bool checker;   // the light doubles and halves in 2 x 2 squares the features do not show
    bool edges;     // a dark and a light surface meet every 8 columns, in pixels each half covered
};

class DenoiserHonesty : public Denoiser, public ::testing::WithParamInterface<HonestyCase> {};

TEST_P(DenoiserHonesty, EstimateIsNearTheMeasuredError)
{
    const HonestyCase h = GetParam();
    // An edge pixel's albedo is the share of the light surface that 32 positions drew (binomial),
    // and the passes, drawn at those positions, follow it; its truth is the half it covers.
    const float dark = .2f, bright = .8f;
    std::mt19937 positions(23);
    std::binomial_distribution<int> drawn(32, .5);
    std::vector<float> share(S * S);
    for (float& c : share)
        c = drawn(positions) / 32.f;
    auto edge = [&](int x) { return h.edges && x % 8 == 4; };
    Fixture f;
    f.draw(
        [&](int x, int y, float* a, float* n, float* d, float* light) {
            flat(a, n, d);
            *light = h.checker ? ((x / 2 + y / 2) % 2 ? .45f : .15f) : .3f;
            if (h.edges)
                a[0] = a[1] = a[2] = edge(x) ? dark + (bright - dark) * share[y * S + x] : x % 8 < 4 ? dark : bright;
        },
        h.noise);
    for (int y = 0; y < S; y++)
        for (int x = 0; x < S; x++)
            for (int c = 0; c < 3 && edge(x); c++)
                f.truth[(y * S + x) * 4 + c] = .3f * (dark + bright) / 2;
    if (h.boost > 0) {
        std::mt19937 random(19);
        std::uniform_real_distribution<float> unit(0, 1);
        for (int i = 0; i < S * S; i++) {
            for (int c = 0; c < 4; c++)
                f.sum[i * 4 + c] = f.odd[i * 4 + c] = 0;
            for (int k = 1; k <= f.passes; k++) {
                float sample = unit(random) < 1 / h.boost ? h.boost : 0;
                for (int c = 0; c < 3; c++) {
                    f.sum[i * 4 + c] += sample * f.truth[i * 4 + c];
                    if (k % 2)
                        f.odd[i * 4 + c] += sample * f.truth[i * 4 + c];
                }
            }
        }
    }
    std::vector<float> out = denoise(f);
    const FrameRegion window = {X, Y, S, S};
    double estimate = estimateDenoisedNoise(&window, f.sum.data(), f.passes, out.data(), nullptr);
    double total = 0;
    for (int i = 0; i < S * S; i++)
        for (int c = 0; c < 3; c++) {
            double t = f.truth[i * 4 + c], e = out[i * 4 + c] - t;
            total += e * e / (t * t + .01);
        }
    double measured = 100 * sqrt(total / (S * S * 3));
    // Within the factor of 1.5 that the benchmark's regions are held to against their references.
    EXPECT_GT(estimate, measured / 1.5) << h.name;
    EXPECT_LT(estimate, measured * 1.5) << h.name;
}

INSTANTIATE_TEST_SUITE_P(Honesty, DenoiserHonesty,
                         ::testing::Values(HonestyCase{"noise on a flat surface", .9f, 0, false, false},
                                           HonestyCase{"light on rare paths", 0, 20, false, false},
                                           HonestyCase{"light the features do not show", .9f, 0, true, false},
                                           HonestyCase{"edges the features' positions miss", .9f, 0, false, true}),
                         CaseName());

TEST_F(Denoiser, SameInputSameBits)
{
    Fixture f;
    f.draw([](int x, int y, float* a, float* n, float* d, float* light) { flat(a, n, d), *light = .1f + (x ^ y) % 5; },
           0.8f);
    std::vector<float> first = denoise(f);
    std::vector<float> second = denoise(f);
    EXPECT_EQ(0, memcmp(first.data(), second.data(), first.size() * sizeof(float)));
}

// Windows of the real scene whose features are drawn alone and as part of a larger window.
// What lies in a window's middle beside the surfaces: nothing of a lamp, a lamp, or a lamp's
// reflection in the pane (the right window's glass).
enum class Seen { nothing, lamp, reflection };

struct FeatureWindow {
    const char* name;
    int x, y;
    Seen seen;
};

class DenoiserFeatures : public Denoiser, public ::testing::WithParamInterface<FeatureWindow> {};

TEST_P(DenoiserFeatures, AreTheSameEachTimeAndInAnyWindow)
{
    const FeatureWindow fw = GetParam();
    const int x = fw.x, y = fw.y, w = 16, h = 16, big = 48;
    const int kinds[3] = {textureAlbedo, textureNormalDistance, textureEmission};
    std::vector<float> first[3];
    drawFeatures(x, y, w, h);
    for (int k = 0; k < 3; k++)
        first[k] = readWindow(denoiseTextures[kinds[k]], x, y, w, h);
    // Cleared with the margin the surface is drawn over, then drawn again as part of a larger
    // window around the first: whole, and in bands of 5 rows from the bottom up as lumarq-still
    // draws them, each drawing only the surface rows the band below did not.
    const int margin = 10, cleared = big + 2 * margin;
    std::vector<float> zero((size_t)cleared * cleared * 4, 0.0f);
    const std::function<void()> ways[2] = {[&] { drawFeatures(x - 16, y - 16, big, big); },
                                           [&] {
                                               for (int band = y - 16; band < y - 16 + big; band += 5)
                                                   drawFeatures(x - 16, band, big, std::min(5, y - 16 + big - band),
                                                                band > y - 16);
                                           }};
    for (int way = 0; way < 2; way++) {
        for (int k = 0; k < 3; k++)
            upload(denoiseTextures[kinds[k]], zero, x - 16 - margin, y - 16 - margin, cleared, cleared);
        ways[way]();
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(0, memcmp(first[k].data(), readWindow(denoiseTextures[kinds[k]], x, y, w, h).data(),
                                first[k].size() * sizeof(float)))
                << "feature texture " << k << (way ? ", drawn in bands" : ", drawn whole");
    }
    const std::vector<float>&albedo = first[0], &normal = first[1], &lamp = first[2];
    int covered = 0, rim = 0, lit = 0, mirrored = 0, dark = 0;
    for (int i = 0; i < w * h; i++) {
        for (int c = 0; c < 3; c++) {
            EXPECT_GE(albedo[i * 4 + c], 0.0f);
            EXPECT_LE(albedo[i * 4 + c], 1.0f);
        }
        float length = sqrtf(normal[i * 4] * normal[i * 4] + normal[i * 4 + 1] * normal[i * 4 + 1] +
                             normal[i * 4 + 2] * normal[i * 4 + 2]);
        EXPECT_LE(length, 1.0001f);
        EXPECT_GT(normal[i * 4 + 3], 0.5f);  // the door and the wall are more than half a unit away
        // The light known exactly: the lamp's colour times the share of the pixel it covers, and
        // on the share it leaves free its light after one bounce on the wood: at most the lamp's
        // colour times the wood's albedo, under 0.3.
        float share = lamp[i * 4 + 3];
        const float colour[3] = {10, 8, 2};
        for (int c = 0; c < 3; c++) {
            if (share == 1) {
                EXPECT_FLOAT_EQ(lamp[i * 4 + c], colour[c]);
            }
            EXPECT_GE(lamp[i * 4 + c], colour[c] * share);
            EXPECT_LE(lamp[i * 4 + c], colour[c] * (share + .3f * (1 - share)));
        }
        covered += share == 1;
        rim += share > 0 && share < 1;
        lit += share == 0 && lamp[i * 4 + 1] > 0;
        // The pane reflects one path in ten, of albedo 1: where every ray of its narrow lobe meets
        // the lamp, a tenth of the lamp's colour, and never more.
        bool whole = true;
        for (int c = 0; c < 3; c++) {
            if (share == 0 && fw.seen == Seen::reflection) {
                EXPECT_LE(lamp[i * 4 + c], .1f * colour[c] * (1 + 1e-5f));
            }
            whole = whole && fabsf(lamp[i * 4 + c] - .1f * colour[c]) < 1e-5f * colour[c];
        }
        mirrored += whole;
        dark += lamp[i * 4 + 1] == 0;
    }
    if (fw.seen == Seen::lamp) {
        EXPECT_GT(covered, 0);
        EXPECT_GT(rim, 4);
        EXPECT_GT(lit, 4);
    } else if (fw.seen == Seen::reflection) {
        EXPECT_EQ(0, covered + rim);
        EXPECT_GT(mirrored, 4) << "pixels of the lamp's whole reflection";
        EXPECT_GT(lit - mirrored, 4) << "pixels at the reflection's soft edge";
        EXPECT_GT(dark, 4) << "pixels of dark glass beside it";
    } else {
        EXPECT_EQ(0, covered + rim + lit);
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, DenoiserFeatures,
                         // The lettering on the door glass: lamps' light, glass, lettering and wood.
                         ::testing::Values(FeatureWindow{"lettering", 1090, 460, Seen::nothing},
                                           // A wall lamp's rim and the wood around it.
                                           FeatureWindow{"lamp", 186, 866, Seen::lamp},
                                           // The right lamp's reflection in the window's dark glass.
                                           FeatureWindow{"reflection", 1480, 720, Seen::reflection}),
                         [](const auto& info) { return std::string(info.param.name); });

// The lamp's light on the wall around its disc is taken out of the filter's input up to 5 pixels
// out, then less a pixel further out up to 10, so that what is left has no step. Above the right
// lamp, where a pixel looks for the lamp's sphere in the middle of the disc, no sphere was found
// there and the light taken out stopped dead some 3 pixels out: 0 beside 0.05 to 0.1, which the
// filter drew as a bright ring with a stepped edge.
TEST_F(Denoiser, TheLampsLightOnTheWallFadesOutWithoutAStep)
{
    const int x = 1745, y = 748, w = 32, h = 32;
    drawFeatures(x, y, w, h);
    std::vector<float> lamp = readWindow(denoiseTextures[textureEmission], x, y, w, h);
    auto light = [&](int i, int j) {
        const float* p = &lamp[((size_t)j * w + i) * 4];
        return p[3] > 0 ? -1.0f : .2126f * p[0] + .7152f * p[1] + .0722f * p[2];
    };
    int lit = 0;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            float here = light(i, j);
            lit += here > .03f;
            for (auto [di, dj] : {std::pair{1, 0}, std::pair{0, 1}}) {
                if (i + di >= w || j + dj >= h)
                    continue;
                float there = light(i + di, j + dj);
                if (here < 0 || there < 0)
                    continue;  // the lamp covers one of them
                if (std::min(here, there) == 0) {
                    EXPECT_LT(std::max(here, there), .02f) << "at " << x + i << "," << y + j;
                }
            }
        }
    EXPECT_GT(lit, 100) << "pixels of the wall lit by the lamp";
}

// Where a pixel's first positions disagree on the albedo (an edge), its features are those of the
// positions of passes 1 to 32, drawn apart from the rest: bit for bit what 32 positions everywhere
// give there, and only there. On the lettering, whose glyphs' edges cross the window.
TEST_F(Denoiser, EdgesAverageThePositionsOf32Passes)
{
    const int x = 1090, y = 460, w = 16, h = 16;
    const int kinds[3] = {textureAlbedo, textureNormalDistance, textureEmission};
    std::vector<float> drawn[2][3];
    for (int run = 0; run < 2; run++) {
        denoiseSettings.positions = run == 0 ? featurePositions : 32;
        drawFeatures(x, y, w, h);
        for (int k = 0; k < 3; k++)
            drawn[run][k] = readWindow(denoiseTextures[kinds[k]], x, y, w, h);
    }
    int same = 0;
    for (int i = 0; i < w * h; i++) {
        bool equal = true;
        for (int k = 0; k < 3; k++)
            equal = equal && memcmp(&drawn[0][k][i * 4], &drawn[1][k][i * 4], 4 * sizeof(float)) == 0;
        same += equal;
    }
    EXPECT_GE(same, 16) << "pixels whose features are those of 32 positions";
    EXPECT_LT(same, w * h / 2) << "pixels whose features are those of 32 positions";
}

}  // namespace
