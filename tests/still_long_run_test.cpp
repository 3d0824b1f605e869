// Long renders: every pass, whatever its number, adds a sample as good as those of the first
// thousand passes, and passes 1 to 1000 stay exactly what every earlier sum file holds.
#include <gtest/gtest.h>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <math.h>

#include <algorithm>
#include <string>
#include <vector>

#include "still_fixture.h"

namespace {

// Wood and the rim of a wall lamp: diffuse and glossy bounces, light from the lamp and the sky.
const std::string lamp = "1768,742,16,16";

Outcome draw(const Scratch& s, int first, int passes, const std::string& region, const std::string& out)
{
    return runStill({"--first-pass", std::to_string(first), "--passes", std::to_string(passes), "--region", region,
                     "--sum-out", out, "--quiet"},
                    s.dir, {}, Limits{900});
}

SumImage load(const fs::path& path)
{
    SumImage image;
    EXPECT_TRUE(readSum(path, &image));
    return image;
}

// Relative mean squared error of an average against a reference average, over the RGB channels:
// mean of (x - r)^2 / (r^2 + 0.01). The constant keeps the black and the near-black from ruling it.
double relativeError(const SumImage& sum, double passes, const SumImage& reference, double referencePasses)
{
    double total = 0;
    size_t n = 0;
    for (size_t i = 0; i < sum.rgba.size(); i++) {
        if (i % 4 == 3)
            continue;
        double x = sum.rgba[i] / passes, r = reference.rgba[i] / referencePasses;
        total += (x - r) * (x - r) / (r * r + 0.01);
        n++;
    }
    return total / n;
}

// The sum of passes 1 to 1000 of a small region, bit for bit as the build before cycles drew it.
TEST(LongRuns, TheFirstThousandPassesAreWhatTheyWere)
{
    Scratch s;
    Outcome r = draw(s, 1, 1000, "1730,740,16,16", "now.exr");
    ASSERT_EQ(r.status, 0) << r.err;
    SumImage now = load(s.dir / "now.exr"), kept = load(fs::path(LUMARQ_TEST_DATA) / "passes-1-1000-lamp.exr");
    ASSERT_EQ(now.fingerprint, kept.fingerprint)
        << "the kept sum was drawn from another shader text or atlas: the comparison means nothing";
    ASSERT_EQ(now.rgba.size(), kept.rgba.size());
    size_t differ = 0;
    for (size_t i = 0; i < now.rgba.size(); i++)
        differ += i % 4 != 3 && memcmp(&now.rgba[i], &kept.rgba[i], sizeof(float)) != 0;
    EXPECT_EQ(differ, 0u) << "of " << now.rgba.size() / 4 * 3 << " values";
}

// 64 passes have the same error against a converged reference wherever they start: at the first
// pass, in the second cycle, and far into the range where the seeds alone once ran out of bits.
// Blocks from two cycles add up as independent samples do: their sum has half the error.
TEST(LongRuns, LatePassesAreAsGoodAsEarlyOnes)
{
    Scratch s;
    const int referencePasses = 1024, block = 64;
    Outcome r = draw(s, 40001, referencePasses, lamp, "reference.exr");
    ASSERT_EQ(r.status, 0) << r.err;
    SumImage reference = load(s.dir / "reference.exr");

    // Five blocks of the first cycle tell how far the error of 64 passes strays by chance.
    const int early[] = {1, 65, 129, 193, 257};
    const int late[] = {1001, 16385, 65537, 99001};
    std::vector<double> earlyErrors;
    for (int first : early) {
        std::string name = "early-" + std::to_string(first) + ".exr";
        ASSERT_EQ(draw(s, first, block, lamp, name).status, 0);
        earlyErrors.push_back(relativeError(load(s.dir / name), block, reference, referencePasses));
    }
    std::sort(earlyErrors.begin(), earlyErrors.end());
    double typical = earlyErrors[2], lowest = earlyErrors.front(), highest = earlyErrors.back();
    printf("64 passes from the first cycle: relative MSE %.4f to %.4f, median %.4f\n", lowest, highest, typical);
    for (int first : late) {
        std::string name = "late-" + std::to_string(first) + ".exr";
        ASSERT_EQ(draw(s, first, block, lamp, name).status, 0);
        double e = relativeError(load(s.dir / name), block, reference, referencePasses);
        printf("64 passes from pass %d: relative MSE %.4f (%.2f of the first cycle's median)\n", first, e, e / typical);
        // Chance alone moves the error of 64 passes by some tens of percent here; the seeds that
        // ran out of bits gave twice the error by pass 65537 and many times it past 300000.
        EXPECT_LT(e, 1.5 * highest) << "64 passes from pass " << first;
        EXPECT_GT(e, 0.5 * lowest) << "64 passes from pass " << first;
    }

    ASSERT_EQ(runStill({"both.exr", "late-1001.exr", "late-65537.exr"}, s.dir, {}, Limits{60}, LUMARQ_MERGE).status, 0);
    double both = relativeError(load(s.dir / "both.exr"), 2 * block, reference, referencePasses);
    printf("128 passes from two cycles: relative MSE %.4f (%.2f of the first cycle's median)\n", both, both / typical);
    EXPECT_LT(both, 0.8 * typical) << "two cycles' samples do not add up as independent ones";
}

// The error of the average of passes 1 to N falls as 1/N across the cycles: two disjoint blocks
// of N passes differ by twice the variance of one, so N times their squared difference stays the
// same. (The benchmark long_run_bench follows it to 16000 passes and beyond.)
TEST(LongRuns, TheErrorFallsAsOneOverThePasses)
{
    Scratch s;
    const int edges[] = {1, 126, 251, 501, 1001, 2001};
    std::vector<SumImage> parts;
    for (int i = 0; i + 1 < 6; i++) {
        std::string name = "part-" + std::to_string(i) + ".exr";
        ASSERT_EQ(draw(s, edges[i], edges[i + 1] - edges[i], lamp, name).status, 0);
        parts.push_back(load(s.dir / name));
    }
    auto add = [](std::vector<double>* into, const SumImage& part) {
        into->resize(part.rgba.size());
        for (size_t i = 0; i < part.rgba.size(); i++)
            (*into)[i] += part.rgba[i];
    };
    // Blocks: 1-125 against 126-250, 1-500 against 501-1000, 1-1000 against 1001-2000 (the second
    // cycle).
    struct Pair { int n; std::vector<int> a, b; };
    const Pair pairs[] = {{125, {0}, {1}}, {500, {0, 1, 2}, {3}}, {1000, {0, 1, 2, 3}, {4}}};
    std::vector<double> scaled;
    for (const Pair& p : pairs) {
        std::vector<double> a, b;
        for (int i : p.a)
            add(&a, parts[i]);
        for (int i : p.b)
            add(&b, parts[i]);
        double total = 0;
        size_t n = 0;
        for (size_t i = 0; i < a.size(); i++) {
            if (i % 4 == 3)
                continue;
            double x = a[i] / p.n, y = b[i] / p.n, r = (x + y) / 2;
            total += (x - y) * (x - y) / (r * r + 0.01);
            n++;
        }
        scaled.push_back(p.n * total / n);
        printf("blocks of %d passes: N x squared difference %.4f\n", p.n, scaled.back());
    }
    for (size_t i = 1; i < scaled.size(); i++) {
        EXPECT_LT(scaled[i], 1.6 * scaled[0]) << "the error stops falling as 1/N by " << pairs[i].n << " passes";
        EXPECT_GT(scaled[i], scaled[0] / 1.6) << "blocks of " << pairs[i].n << " passes are related";
    }
}

// Passes on both sides of a cycle's end, drawn apart and merged, are the passes of one run.
TEST(LongRuns, AMergeAcrossACycleBoundaryIsOneRun)
{
    Scratch s;
    ASSERT_EQ(draw(s, 991, 20, lamp, "one.exr").status, 0);
    ASSERT_EQ(draw(s, 991, 10, lamp, "before.exr").status, 0);
    ASSERT_EQ(draw(s, 1001, 10, lamp, "after.exr").status, 0);
    ASSERT_EQ(draw(s, 1, 10, lamp, "start.exr").status, 0);
    ASSERT_EQ(runStill({"merged.exr", "before.exr", "after.exr"}, s.dir, {}, Limits{60}, LUMARQ_MERGE).status, 0);
    SumImage one = load(s.dir / "one.exr"), merged = load(s.dir / "merged.exr"), after = load(s.dir / "after.exr"),
             start = load(s.dir / "start.exr");
    EXPECT_EQ(merged.passes, "991-1010");
    ASSERT_EQ(one.rgba.size(), merged.rgba.size());
    size_t far = 0, same = 0;
    for (size_t i = 0; i < one.rgba.size(); i++) {
        if (i % 4 == 3)
            continue;
        far += fabs(one.rgba[i] - merged.rgba[i]) > 1e-5 * std::max(fabs(one.rgba[i]), 1.0f);
        same += after.rgba[i] == start.rgba[i];
    }
    EXPECT_EQ(far, 0u) << "values differ beyond float rounding";
    // Passes 1001 to 1010 draw with the seeds of passes 1 to 10, at another depth.
    EXPECT_LT(same, one.rgba.size() / 8) << "the second cycle repeats the first one's samples";
}

// A sum file as a build from before the cycles wrote it: the same file with no record of how its
// pass numbers became seeds.
void dropPassMapping(const fs::path& from, const fs::path& to)
{
    Imf::InputFile in(from.c_str());
    Imf::Header header = in.header();
    header.erase("lumarqPassMapping");
    Imath::Box2i window = header.dataWindow();
    size_t width = window.max.x - window.min.x + 1, height = window.max.y - window.min.y + 1;
    // Room for eight channels a pixel: the sum, its alpha and the odd half.
    std::vector<float> values(width * height * 8);
    Imf::FrameBuffer buffer;
    int k = 0;
    for (auto c = header.channels().begin(); c != header.channels().end(); ++c, ++k) {
        char* base = (char*)(values.data() + k) - (window.min.y * width + window.min.x) * 8 * sizeof(float);
        buffer.insert(c.name(), Imf::Slice(Imf::FLOAT, base, 8 * sizeof(float), width * 8 * sizeof(float)));
    }
    in.setFrameBuffer(buffer);
    in.readPixels(window.min.y, window.max.y);
    Imf::OutputFile out(to.c_str(), header);
    out.setFrameBuffer(buffer);
    out.writePixels(height);
}

// Sums from before the cycles: their passes up to 1000 are this build's and still merge and resume;
// later ones were drawn from seeds that had run out of bits, and are refused by name.
TEST(LongRuns, OlderSumsPastPass1000AreRefused)
{
    Scratch s;
    const std::string tiny = "1768,742,4,4";
    for (int first : {1, 1001}) {
        std::string name = "drawn-" + std::to_string(first) + ".exr";
        ASSERT_EQ(draw(s, first, 2, tiny, name).status, 0);
        dropPassMapping(s.dir / name, s.dir / ("older-" + std::to_string(first) + ".exr"));
    }
    ASSERT_EQ(draw(s, 3, 2, tiny, "now-3.exr").status, 0);
    ASSERT_EQ(draw(s, 1003, 2, tiny, "now-1003.exr").status, 0);
    const char* older = "its passes past 1000 were drawn by an older lumarq";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* program;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"an older sum of passes 1-2 merges", {"m1.exr", "older-1.exr", "now-3.exr"}, LUMARQ_MERGE, 0, ""},
        {"an older sum of passes 1001-1002 is refused by the merge",
         {"m2.exr", "now-1003.exr", "older-1001.exr"}, LUMARQ_MERGE, 2, "older-1001.exr: "},
        {"an older sum of passes 1-2 resumes", {"--resume", "older-1.exr", "--passes", "1", "--sum-out", "r1.exr"},
         LUMARQ_STILL, 0, ""},
        {"an older sum of passes 1001-1002 does not resume",
         {"--resume", "older-1001.exr", "--passes", "1", "--sum-out", "r2.exr"}, LUMARQ_STILL, 2,
         "cannot resume from older-1001.exr: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome r = runStill(c.args, s.dir, {}, Limits{120}, c.program);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(older), std::string::npos) << r.err;
        }
    }
    SumImage merged = load(s.dir / "m1.exr");
    EXPECT_EQ(merged.passes, "1-4");
    EXPECT_FALSE(fs::exists(s.dir / "m2.exr"));
    EXPECT_FALSE(fs::exists(s.dir / "r2.exr"));
}

}  // namespace
