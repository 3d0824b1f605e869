// The squared distance transform of the glyph atlas against what it must give: exact squared
// distances to the nearest exactly-black pixel, clamped at 255, in byte 0 and nowhere else.
#include "atlas/atlas.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr int W = atlasWidth, H = atlasHeight;

// A whole atlas-sized bitmap, white with alpha 0 unless a test says otherwise.
struct Bitmap {
    std::vector<unsigned char> bytes = std::vector<unsigned char>(W * H * 4, 255);
    unsigned char& at(int x, int y, int byte = 0) { return bytes[(y * W + x) * 4 + byte]; }
    void ink(int x, int y) { at(x, y, 0) = at(x, y, 1) = at(x, y, 2) = 0; }
};

// min(255, squared distance to the nearest pixel whose byte 0 is 0), by looking at every seed's
// surroundings: beyond 16 pixels nothing is below 255.
std::vector<int> bruteForce(Bitmap& bitmap)
{
    std::vector<int> best(W * H, 255);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            if (bitmap.at(x, y) != 0)
                continue;
            for (int dy = -16; dy <= 16; dy++)
                for (int dx = -16; dx <= 16; dx++) {
                    int px = x + dx, py = y + dy;
                    if (px < 0 || px >= W || py < 0 || py >= H)
                        continue;
                    int& b = best[py * W + px];
                    b = std::min(b, dx * dx + dy * dy);
                }
        }
    return best;
}

void expectMatchesBruteForce(Bitmap& bitmap)
{
    std::vector<int> expected = bruteForce(bitmap);
    buildGlyphDistanceField(bitmap.bytes.data());
    int wrong = 0;
    for (int y = 0; y < H && wrong < 10; y++)
        for (int x = 0; x < W && wrong < 10; x++)
            if (bitmap.at(x, y) != expected[y * W + x]) {
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") holds " << int(bitmap.at(x, y))
                              << ", brute force says " << expected[y * W + x];
                wrong++;
            }
}

TEST(DistanceTransform, AroundOneSeedAtCentreEdgesAndCorners)
{
    struct Probe { int dx, dy, expected; const char* what; };
    const Probe probes[] = {
        {0, 0, 0, "the seed itself"},
        {1, 0, 1, "direct neighbour right"},   {-1, 0, 1, "direct neighbour left"},
        {0, 1, 1, "direct neighbour above"},   {0, -1, 1, "direct neighbour below"},
        {1, 1, 2, "diagonal neighbour"},       {-1, -1, 2, "diagonal neighbour"},
        {1, -1, 2, "diagonal neighbour"},      {-1, 1, 2, "diagonal neighbour"},
        {2, 0, 4, "two columns away"},         {-2, 0, 4, "two columns away"},
        {3, 4, 25, "a 3-4-5 triangle"},        {15, 0, 225, "last distance below the clamp"},
        {0, -15, 225, "last distance below the clamp, down a column"},
        {11, 11, 242, "largest diagonal below the clamp"},
        {16, 0, 255, "squared distance 256, clamped"}, {12, 11, 255, "265, clamped"},
        {200, 100, 255, "far away"},
    };
    const struct { int x, y; } seeds[] = {{1000, 200}, {0, 0}, {W - 1, H - 1}, {0, H - 1}, {W - 1, 0}};
    for (auto seed : seeds) {
        Bitmap bitmap;
        bitmap.ink(seed.x, seed.y);
        buildGlyphDistanceField(bitmap.bytes.data());
        for (const Probe& p : probes) {
            int x = seed.x + p.dx, y = seed.y + p.dy;
            if (x < 0 || x >= W || y < 0 || y >= H)
                continue;
            EXPECT_EQ(bitmap.at(x, y), p.expected)
                << p.what << ": seed (" << seed.x << ", " << seed.y << "), offset (" << p.dx << ", " << p.dy << ")";
        }
    }
}

TEST(DistanceTransform, GreyIsNotASeed)
{
    // An anti-aliased edge one step from black must measure from the black, not from itself.
    Bitmap bitmap;
    bitmap.ink(500, 300);
    bitmap.at(501, 300) = 1;
    bitmap.at(900, 100) = 1;
    buildGlyphDistanceField(bitmap.bytes.data());
    EXPECT_EQ(bitmap.at(501, 300), 1);
    EXPECT_EQ(bitmap.at(502, 300), 4);
    EXPECT_EQ(bitmap.at(900, 100), 255);
}

TEST(DistanceTransform, NoBlackPixelLeaves255Everywhere)
{
    // Every grey level but black, in every pixel.
    Bitmap bitmap;
    std::mt19937 random(7);
    for (int i = 0; i < W * H; i++)
        bitmap.bytes[i * 4] = (unsigned char)(1 + random() % 255);
    buildGlyphDistanceField(bitmap.bytes.data());
    for (int i = 0; i < W * H; i++)
        ASSERT_EQ(bitmap.bytes[i * 4], 255) << "pixel " << i % W << ", " << i / W;
}

TEST(DistanceTransform, OnlyByteZeroChanges)
{
    Bitmap bitmap;
    std::mt19937 random(11);
    for (auto& b : bitmap.bytes)
        b = (unsigned char)random();
    for (int i = 0; i < W * H; i += 97)
        bitmap.bytes[i * 4] = 0;
    std::vector<unsigned char> before = bitmap.bytes;
    buildGlyphDistanceField(bitmap.bytes.data());
    bool byteZeroChanged = false;
    for (int i = 0; i < W * H * 4; i++) {
        if (i % 4 == 0)
            byteZeroChanged |= bitmap.bytes[i] != before[i];
        else
            ASSERT_EQ(bitmap.bytes[i], before[i]) << "byte " << i % 4 << " of pixel " << i / 4;
    }
    EXPECT_TRUE(byteZeroChanged);
}

TEST(DistanceTransform, RandomPatchesMatchBruteForce)
{
    // Dense random seeds in small patches at the corners, the edges and the middle, where the
    // envelope of each line has many parabolas and the line ends cut it off.
    Bitmap bitmap;
    std::mt19937 random(3);
    const struct { int x, y; } patches[] = {{0, 0}, {W - 40, H - 40}, {0, H - 40}, {W - 40, 0}, {1000, 230}, {700, 0}};
    for (auto patch : patches)
        for (int y = 0; y < 40; y++)
            for (int x = 0; x < 40; x++)
                if (random() % 12 == 0)
                    bitmap.ink(patch.x + x, patch.y + y);
    for (int i = 0; i < 300; i++)
        bitmap.ink(random() % W, random() % H);
    expectMatchesBruteForce(bitmap);
}

TEST(DistanceTransform, GlyphLikeShapesMatchBruteForce)
{
    // Strokes like a letter's: a thick ring, a slanted bar, a hairline, a filled block, solid
    // black inside with a grey rim that must not count.
    Bitmap bitmap;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            double rx = x - 256.5, ry = y - 256.5, r = std::sqrt(rx * rx + ry * ry);
            bool ring = r > 150 && r < 190;
            bool bar = x > 600 && x < 1000 && std::abs((y - 100) - (x - 600) * 0.8) < 12;
            bool hairline = y == 400 && x >= 1100 && x < 1500;
            bool block = x >= 1600 && x < 1700 && y >= 50 && y < 450;
            bool rim = (r >= 190 && r < 191.5) || (x == 1700 && y >= 50 && y < 450);
            if (ring || bar || hairline || block)
                bitmap.ink(x, y);
            else if (rim)
                bitmap.at(x, y) = 128;
        }
    expectMatchesBruteForce(bitmap);
}

TEST(DistanceTransform1D, LowerEnvelopeOfAnyLine)
{
    // The line transform on its own with arbitrary values, not just 0 and 255:
    // output[q] = min over p of (q - p)^2 + f[p].
    std::mt19937 random(5);
    for (int n : {1, 2, 3, 17, 512, 2048}) {
        for (int trial = 0; trial < 4; trial++) {
            std::vector<float> f(n);
            for (float& value : f)
                value = trial == 0 ? (random() % 8 == 0 ? 0.0f : 255.0f) : float(random() % 256);
            std::copy(f.begin(), f.end(), lineInput);
            distanceTransform1D(n);
            for (int q = 0; q < n; q++) {
                float expected = 1e30f;
                for (int p = 0; p < n; p++)
                    expected = std::min(expected, float((q - p) * (q - p)) + f[p]);
                ASSERT_EQ(lineOutput[q], expected) << "n = " << n << ", trial " << trial << ", q = " << q;
            }
        }
    }
}

}  // namespace
