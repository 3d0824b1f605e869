// The noise estimate from two half sums, on synthetic sums of known variance: where it lands, how
// it falls with more passes, which channels count, and the passes a target needs.
#include <gtest/gtest.h>
#include <math.h>

#include <random>
#include <vector>

#include "image/noise.h"

namespace {

// A region whose every channel draws its samples from a normal distribution with a known mean and
// deviation; the sums of passes 1..n and of the odd ones among them, as lumarq-still keeps them.
struct Synthetic {
    FrameRegion region{0, 0, 64, 64};
    std::vector<float> sums, odd;
    double expected = 0.0;   // the relative RMS error of the average, in %, from the true variance
};

Synthetic draw(int passes, unsigned seed, double mean, double deviation)
{
    Synthetic s;
    size_t pixels = (size_t)s.region.w * s.region.h;
    s.sums.assign(pixels * 4, 0.0f);
    s.odd.assign(pixels * 4, 0.0f);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> level(0.2 * mean, 1.8 * mean);
    double total = 0.0;
    for (size_t p = 0; p < pixels; p++)
        for (int c = 0; c < 3; c++) {
            double m = level(random), d = deviation * m / mean;
            std::normal_distribution<double> sample(m, d);
            for (int k = 1; k <= passes; k++) {
                float v = (float)sample(random);
                s.sums[p * 4 + c] += v;
                if (k & 1)
                    s.odd[p * 4 + c] += v;
            }
            total += d * d / passes / (m * m + 0.01);
        }
    s.expected = 100.0 * sqrt(total / (pixels * 3.0));
    return s;
}

double estimate(const Synthetic& s, int passes)
{
    return estimateNoise(&s.region, s.sums.data(), s.odd.data(), passes, (passes + 1) / 2, nullptr);
}

TEST(NoiseEstimate, LandsOnTheKnownNoiseAndFallsByRootTwoPerDoubling)
{
    // 12288 channels: the estimate's own spread is under 1 %, so 4 % is many deviations wide. At 32
    // passes of samples as noisy as their mean, the average in the divisor is itself 18 % off, and
    // the divisor's noise lifts the figure by about 5 %: the tolerance makes room for it.
    struct Case { int passes; double mean, deviation, tolerance; };
    const Case cases[] = {{32, 0.3, 0.3, 0.08}, {64, 0.3, 0.3, 0.04}, {128, 0.3, 0.3, 0.04}, {65, 0.05, 0.2, 0.04},
                          {512, 0.5, 1.0, 0.04}};
    for (const Case& c : cases) {
        Synthetic s = draw(c.passes, 7 + c.passes, c.mean, c.deviation);
        EXPECT_NEAR(estimate(s, c.passes) / s.expected, 1.0, c.tolerance) << c.passes << " passes, mean " << c.mean;
    }
    for (int passes : {32, 128}) {
        double fewer = estimate(draw(passes, 11, 0.3, 0.3), passes);
        double more = estimate(draw(2 * passes, 13, 0.3, 0.3), 2 * passes);
        EXPECT_NEAR(fewer / more, sqrt(2.0), 0.06) << passes << " against " << 2 * passes << " passes";
    }
}

TEST(NoiseEstimate, DarkAndClippedChannelsNeitherHideNorInflateTheRest)
{
    Synthetic s = draw(64, 3, 0.3, 0.3);
    double alone = estimate(s, 64);
    // The left half: never lit, then lit past full (the sky), then wildly noisy past full.
    struct Case { const char* what; float sum, oddSum; };
    const Case cases[] = {{"black", 0.0f, 0.0f}, {"an emitter", 64 * 4.0f, 32 * 4.0f}, {"a noisy emitter", 64 * 3.0f, 64 * 2.5f}};
    for (const Case& c : cases) {
        Synthetic mixed = s;
        for (int y = 0; y < s.region.h; y++)
            for (int x = 0; x < s.region.w / 2; x++)
                for (int k = 0; k < 3; k++) {
                    mixed.sums[(y * s.region.w + x) * 4 + k] = c.sum;
                    mixed.odd[(y * s.region.w + x) * 4 + k] = c.oddSum;
                }
        Synthetic right = s;
        right.region.w = s.region.w / 2;
        right.sums.clear();
        right.odd.clear();
        for (int y = 0; y < s.region.h; y++)
            for (int x = s.region.w / 2; x < s.region.w; x++)
                for (int k = 0; k < 4; k++) {
                    right.sums.push_back(s.sums[(y * s.region.w + x) * 4 + k]);
                    right.odd.push_back(s.odd[(y * s.region.w + x) * 4 + k]);
                }
        // The same within 1 %: the right half's edge pixels look at their neighbours' median, which
        // the left half now moves a little. Counted as zeros, the left half's channels would
        // lower the figure by 29 %; counted with their noise, an emitter's would swamp it.
        EXPECT_NEAR(estimate(mixed, 64) / estimate(right, 64), 1.0, 0.01) << c.what;
        EXPECT_NEAR(estimate(right, 64) / alone, 1.0, 0.06) << c.what;
    }
}

TEST(NoiseEstimate, MapAndUnknownHalves)
{
    Synthetic s = draw(64, 5, 0.3, 0.3);
    std::vector<float> map((size_t)s.region.w * s.region.h);
    double whole = estimateNoise(&s.region, s.sums.data(), s.odd.data(), 64, 32, map.data());
    double mean = 0.0;
    for (float v : map)
        mean += (double)v * v;
    // Each figure is a 5 x 5 mean; the root of their mean square stays near the whole's.
    EXPECT_NEAR(sqrt(mean / map.size()) / whole, 1.0, 0.05);
    // A half with no pass in it tells nothing.
    EXPECT_LT(estimateNoise(&s.region, s.sums.data(), s.odd.data(), 1, 1, nullptr), 0.0);
    EXPECT_LT(estimateNoise(&s.region, s.sums.data(), s.odd.data(), 4, 0, nullptr), 0.0);
    // Nothing that counts: black everywhere is no noise at all, and the map greys out.
    std::vector<float> black(s.sums.size(), 0.0f);
    EXPECT_EQ(estimateNoise(&s.region, black.data(), black.data(), 64, 32, map.data()), 0.0);
    EXPECT_LT(map[0], 0.0f);
}

TEST(NoiseEstimate, OddPassesByNumberAndPassesForATarget)
{
    struct Sets { const char* text; long long odd; };
    const Sets sets[] = {{"1", 1}, {"2", 0}, {"1-8", 4}, {"2-9", 4}, {"3-3,6-11", 4}, {"1-1000,1002-1002", 500}};
    for (const Sets& c : sets) {
        PassSet set;
        std::string why;
        ASSERT_TRUE(parsePassSet(c.text, &set, &why)) << why;
        EXPECT_EQ(oddPassCount(&set), c.odd) << c.text;
    }
    struct Target { long long passes; double noise, target; long long needed; };
    const Target targets[] = {{64, 4.0, 2.0, 256}, {64, 2.0, 2.0, 64}, {64, 1.0, 2.0, 64}, {100, 3.0, 1.0, 900}};
    for (const Target& t : targets)
        EXPECT_EQ(passesForNoise(t.passes, t.noise, t.target), t.needed) << t.noise << " to " << t.target;
}

TEST(NoiseEstimate, HeatMapScale)
{
    struct Case { float percent; unsigned char rgb[3]; };
    const Case cases[] = {{0.0f, {0, 0, 0}},        {1.0f, {30, 60, 210}},  {5.0f, {240, 215, 0}},
                          {7.5f, {232, 125, 0}},    {20.0f, {255, 255, 255}}, {80.0f, {255, 255, 255}},
                          {-1.0f, {128, 128, 128}}};
    for (const Case& c : cases) {
        unsigned char rgb[3];
        noiseMapColour(c.percent, rgb);
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(rgb[k], c.rgb[k]) << c.percent << " %, channel " << k;
    }
    EXPECT_EQ(describeNoise(2.345), "2.3 %");
    EXPECT_EQ(describeNoise(0.456), "0.46 %");
}

}  // namespace
