// The half sums through lumarq-still and lumarq-merge as users run them: split by the pass number
// wherever the passes are drawn, kept by resume and merge, dropped with a notice where an old sum
// file holds none; and the --noise target, its cap, and a checkpointed job that goes on towards it.
#include <gtest/gtest.h>

#include <math.h>

#include <regex>

#include "image/exr.h"
#include "image/noise.h"
#include "image_measure.h"
#include "regions.h"
#include "still_fixture.h"

namespace {

const std::string small = "900,500,32,32";

Outcome run(const Scratch& s, std::vector<std::string> args)
{
    return runStill(args, s.dir, {}, Limits{180});
}

Outcome merge(const Scratch& s, const std::vector<std::string>& args)
{
    return runStill(args, s.dir, {}, Limits{60}, LUMARQ_MERGE);
}

// A sum file read as lumarq reads it: the sum and, when the file has one, its odd half.
struct Halves {
    SumInfo info{};
    std::vector<float> sum, odd;
};

Halves loadPath(const fs::path& path)
{
    Halves h;
    h.sum.assign((size_t)W * H * 4, 0.0f);
    h.odd.assign((size_t)W * H * 4, 0.0f);
    std::string why;
    EXPECT_TRUE(readSumFile(path.c_str(), &h.info, h.sum.data(), h.odd.data(), &why)) << path << ": " << why;
    size_t values = (size_t)h.info.region.w * h.info.region.h * 4;
    h.sum.resize(values);
    h.odd.resize(values);
    return h;
}

Halves load(const Scratch& s, const std::string& name) { return loadPath(s.dir / name); }

// The colour channels of a and b agree within float rounding of sums of a few terms, the largest
// of which is the whole sum `scale`: a half can be far smaller than the sum it came from.
void expectClose(const std::vector<float>& a, const std::vector<float>& b, const std::vector<float>& scale,
                 const char* what)
{
    ASSERT_EQ(a.size(), b.size()) << what;
    size_t far = 0;
    double worst = 0.0;
    for (size_t i = 0; i < a.size(); i++)
        if (i % 4 != 3) {
            double off = fabs(a[i] - b[i]) / (fabs(scale[i]) + 1e-30);
            worst = std::max(worst, off);
            far += off > 1e-6;
        }
    EXPECT_EQ(far, 0u) << what << ": off by up to " << worst << " of the sum";
}

std::vector<float> plus(const std::vector<float>& a, const std::vector<float>& b, float sign = 1.0f)
{
    std::vector<float> c(a.size());
    for (size_t i = 0; i < a.size(); i++)
        c[i] = i % 4 == 3 ? 0.0f : a[i] + sign * b[i];
    return c;
}

std::vector<float> colours(std::vector<float> v)
{
    for (size_t i = 3; i < v.size(); i += 4)
        v[i] = 0.0f;
    return v;
}

// Passes 1 to 6 of the small region in one run, and drawn apart: pass 1, pass 2, passes 3 to 6.
class HalfSums : public ::testing::Test {
protected:
    static Scratch* s;
    static void SetUpTestSuite()
    {
        s = new Scratch;
        const std::vector<std::vector<std::string>> runs = {
            {"--passes", "6", "--region", small, "--sum-out", "one.exr"},
            {"--passes", "1", "--region", small, "--sum-out", "p1.exr"},
            {"--first-pass", "2", "--passes", "1", "--region", small, "--sum-out", "p2.exr"},
            {"--first-pass", "3", "--passes", "4", "--region", small, "--sum-out", "p3-6.exr"},
            {"--resume", "p1.exr", "--passes", "5", "--sum-out", "resumed.exr"},
        };
        for (const auto& args : runs) {
            Outcome r = run(*s, args);
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }
    static void TearDownTestSuite() { delete s; }
};
Scratch* HalfSums::s;

TEST_F(HalfSums, OddAndEvenPassesAddUpToTheSum)
{
    Halves one = load(*s, "one.exr"), p1 = load(*s, "p1.exr"), p2 = load(*s, "p2.exr"), rest = load(*s, "p3-6.exr");
    for (const Halves* h : {&one, &p1, &p2, &rest})
        ASSERT_TRUE(h->info.hasOdd);
    // One pass: all of it in the odd half when its number is odd, none when even.
    EXPECT_TRUE(colours(p1.odd) == colours(p1.sum));
    EXPECT_TRUE(colours(p2.odd) == std::vector<float>(p2.odd.size(), 0.0f));
    // The odd passes of the run are 1, 3 and 5; its even passes 2, 4 and 6.
    expectClose(one.odd, plus(p1.sum, rest.odd), one.sum, "the odd half against passes 1, 3 and 5 drawn apart");
    expectClose(plus(one.sum, one.odd, -1.0f), plus(p2.sum, plus(rest.sum, rest.odd, -1.0f)), one.sum,
                "the sum less the odd half against passes 2, 4 and 6 drawn apart");
    double lit = 0.0;
    for (size_t i = 0; i < one.odd.size(); i++)
        lit += one.odd[i];
    EXPECT_GT(lit, 0.0) << "an empty half proves nothing";
}

TEST_F(HalfSums, ResumeKeepsTheHalvesBitForBitAndMergeRoundsOnce)
{
    Halves one = load(*s, "one.exr"), resumed = load(*s, "resumed.exr");
    EXPECT_TRUE(resumed.info.hasOdd);
    EXPECT_TRUE(resumed.sum == one.sum) << "the same additions in the same order gave other bits";
    EXPECT_TRUE(resumed.odd == one.odd) << "the same additions in the same order gave other bits";

    Outcome m = merge(*s, {"merged.exr", "p3-6.exr", "p1.exr", "p2.exr"});
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_NE(m.err.find("from 3 files, noise "), std::string::npos) << m.err;
    Halves merged = load(*s, "merged.exr"), p1 = load(*s, "p1.exr"), p2 = load(*s, "p2.exr"), rest = load(*s, "p3-6.exr");
    EXPECT_TRUE(merged.info.hasOdd);
    EXPECT_GE(merged.info.noise, 0.0f);
    for (size_t i = 0; i < merged.odd.size(); i += 4)
        for (int k = 0; k < 3; k++)
            ASSERT_EQ(merged.odd[i + k], (float)((double)p1.odd[i + k] + (double)p2.odd[i + k] + (double)rest.odd[i + k]))
                << "the odd halves added in double and rounded once, value " << i + k;
    expectClose(merged.odd, one.odd, one.sum, "the merged odd half against one run");
    expectClose(merged.sum, one.sum, one.sum, "the merged sum against one run");
}

int count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

TEST_F(HalfSums, AnOldSumFileResumesAndMergesWithoutHalvesAndSaysSoOnce)
{
    Scratch t;
    SumImage p1;
    ASSERT_TRUE(readSum(s->dir / "p1.exr", &p1));
    writeOldSumFile(t.dir / "old.exr", p1);
    fs::copy(s->dir / "p2.exr", t.dir / "p2.exr");
    fs::copy(s->dir / "p3-6.exr", t.dir / "p3-6.exr");
    // Whatever else is said of an older file, what its missing halves mean is said once.
    const std::string stillNotice = "the sum goes on without halves and without a noise estimate";
    const std::string mergeNotice = "has no odd-pass half sum, so the merged file has none either and its noise "
                                    "cannot be estimated";

    Outcome resumed = run(t, {"--resume", "old.exr", "--passes", "5", "--sum-out", "resumed.exr"});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(count(resumed.err, stillNotice), 1) << resumed.err;
    EXPECT_EQ(resumed.err.find(", noise "), std::string::npos) << "an estimate without halves: " << resumed.err;
    Halves r = load(t, "resumed.exr"), one = load(*s, "one.exr");
    EXPECT_FALSE(r.info.hasOdd);
    EXPECT_LT(r.info.noise, 0.0f);
    EXPECT_TRUE(r.sum == one.sum) << "the sum goes on as before";

    Outcome m = merge(t, {"merged.exr", "p2.exr", "old.exr", "p3-6.exr"});
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(count(m.err, mergeNotice), 1) << m.err;
    EXPECT_EQ(m.err.find(", noise "), std::string::npos) << m.err;
    Halves merged = load(t, "merged.exr");
    EXPECT_FALSE(merged.info.hasOdd);
    expectClose(merged.sum, one.sum, one.sum, "the merged sum keeps every pass");

    // A target or a map needs the halves: refused before any pass.
    for (const char* option : {"--noise", "--noise-out"}) {
        std::vector<std::string> args = {"--resume", "old.exr", "--passes", "2", "--sum-out", "more.exr", option,
                                         std::string(option) == "--noise" ? "2" : "map.png"};
        Outcome refused = run(t, args);
        EXPECT_EQ(refused.status, 2) << option;
        EXPECT_NE(refused.err.find(std::string("cannot resume from old.exr with ") + option), std::string::npos)
            << refused.err;
        EXPECT_FALSE(fs::exists(t.dir / "more.exr"));
    }
}

}  // namespace

namespace {

// The estimate is checked every 8 passes from pass 32 on. From sums of 32 and 40 passes, a target
// between their figures must end a run at exactly pass 40, at the first check at or below it.
class NoiseTarget : public ::testing::Test {
protected:
    static Scratch* s;
    static float at32, at40;
    static std::string target;
    static void SetUpTestSuite()
    {
        s = new Scratch;
        Outcome a = run(*s, {"--passes", "32", "--region", small, "--sum-out", "s32.exr"});
        ASSERT_EQ(a.status, 0) << a.err;
        Outcome b = run(*s, {"--resume", "s32.exr", "--passes", "8", "--sum-out", "s40.exr"});
        ASSERT_EQ(b.status, 0) << b.err;
        at32 = load(*s, "s32.exr").info.noise;
        at40 = load(*s, "s40.exr").info.noise;
        ASSERT_GT(at32, at40) << "the region's noise must fall from pass 32 to 40 for the target to fall between";
        char text[32];
        snprintf(text, sizeof text, "%.4f%%", (at32 + at40) / 2);
        target = text;
    }
    static void TearDownTestSuite() { delete s; }
};
Scratch* NoiseTarget::s;
float NoiseTarget::at32, NoiseTarget::at40;
std::string NoiseTarget::target;

TEST_F(NoiseTarget, StopsAtTheFirstCheckAtOrBelowTheTargetAndPassesCapIt)
{
    Scratch t;
    Outcome r = run(t, {"--noise", target, "--passes", "64", "--region", small, "--sum-out", "t.exr"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(passesReported(r.err), 40) << r.err;
    EXPECT_NE(r.err.find(" is met\n"), std::string::npos) << r.err;
    EXPECT_TRUE(load(t, "t.exr").sum == load(*s, "s40.exr").sum);
    EXPECT_EQ(load(t, "t.exr").info.noise, at40) << "the header holds the estimate the run stopped at";

    struct Case { const char* passes; const char* target; int drawn; const char* ending; };
    const Case cases[] = {
        {"36", "0.01", 36, "; --passes ended it before the noise target of 0.01 %\n"},
        {"31", "50", 31, "; --passes ended it before the noise target of 50.0 %\n"},   // no check before pass 32
        {"64", "50", 32, "; the noise target of 50.0 % is met\n"},
    };
    for (const Case& c : cases) {
        Outcome capped = run(t, {"--noise", c.target, "--passes", c.passes, "--region", small, "--sum-out", "c.exr"});
        ASSERT_EQ(capped.status, 0) << capped.err;
        EXPECT_EQ(passesReported(capped.err), c.drawn) << capped.err;
        EXPECT_NE(capped.err.find(c.ending), std::string::npos) << capped.err;
    }
}

// A resume that draws nothing leaves the estimate out only where nothing uses it: a quiet run still
// keeps it in the sum it writes, and a run that is not quiet still prints it.
TEST_F(NoiseTarget, ResumingWithoutPassesKeepsTheEstimateWhereItIsUsed)
{
    struct Case { const char* what; std::vector<std::string> args; const char* sum; bool printed; };
    const std::string from = (s->dir / "s40.exr").string();
    const Case cases[] = {
        {"quiet, a sum written", {"--sum-out", "q.exr", "--quiet"}, "q.exr", false},
        {"quiet, a picture only", {"--out", "q.png", "--quiet"}, nullptr, false},
        {"not quiet, a picture only", {"--out", "p.png"}, nullptr, true},
    };
    for (const Case& c : cases) {
        Scratch t;
        std::vector<std::string> args = {"--resume", from, "--passes", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = run(t, args);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find(", noise ") != std::string::npos, c.printed) << c.what << ": " << r.err;
        if (c.sum) {
            EXPECT_EQ(load(t, c.sum).info.noise, at40) << c.what;
        }
    }
}

TEST_F(NoiseTarget, ACheckpointedJobGoesOnTowardsTheSameTarget)
{
    Scratch t;
    std::vector<std::string> job = {"--noise", target, "--passes", "64", "--region", small, "--checkpoint", "ck.exr"};
    std::vector<std::string> first = job;
    first.insert(first.end(), {"--seconds", "0.001"});
    Outcome a = run(t, first);
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(passesReported(a.err), 1) << a.err;
    EXPECT_NE(a.err.find("the --seconds budget ended it before the noise target"), std::string::npos) << a.err;

    Outcome b = run(t, job);
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_NE(b.err.find("resuming from ck.exr: it holds passes 1; drawing passes 2-64"), std::string::npos) << b.err;
    EXPECT_EQ(passesReported(b.err), 39) << b.err;
    Halves ck = load(t, "ck.exr");
    EXPECT_EQ(formatPassSet(&ck.info.passes), "1-40");
    EXPECT_TRUE(ck.sum == load(*s, "s40.exr").sum);
    EXPECT_TRUE(ck.odd == load(*s, "s40.exr").odd);

    // Started once more, the job has met its target and draws nothing.
    Outcome c = run(t, job);
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.err.find("meets the target of"), std::string::npos) << c.err;
    EXPECT_EQ(passesReported(c.err), -1) << c.err;
    Halves again = load(t, "ck.exr");
    EXPECT_EQ(formatPassSet(&again.info.passes), "1-40");
}

// The estimate against converged references: for each region of the benchmarks' table, its central
// 32 x 32 pixels drawn with passes 50001 to 54096 (bench/references, made by
// `noise_bench --draw-references`), whose numbers no run below shares. At 32 and 128 passes the
// estimate must lie within a factor of 1.3 of the error measured against them, on lettering behind
// glass, fabric, a lamp, a dark floor, a sign and a view through a window alike, and on the
// denoiser's regions where light arrives on rare paths (racks, the dark ceiling and glass, a
// shadowed corner, the wires, the frame's dark corner).
TEST(NoiseEstimate, LiesWithinAFactorOfOnePointThreeOfTheMeasuredErrorOnEveryRegion)
{
    std::vector<NamedRegion> regions = readRegions(LUMARQ_BENCH_DIR "/regions.txt");
    ASSERT_GE(regions.size(), 4u) << LUMARQ_BENCH_DIR "/regions.txt";
    std::vector<NamedRegion> rare = readRegions(LUMARQ_BENCH_DIR "/denoise-regions.txt");
    ASSERT_GE(rare.size(), 4u) << LUMARQ_BENCH_DIR "/denoise-regions.txt";
    regions.insert(regions.end(), rare.begin(), rare.end());
    for (const NamedRegion& region : regions) {
        SCOPED_TRACE(region.name);
        Halves ref = loadPath(fs::path(LUMARQ_BENCH_DIR) / "references" / (region.name + ".exr"));
        std::string centre = referenceBox(region.box);
        const FrameRegion& got = ref.info.region;
        ASSERT_EQ(std::to_string(got.x) + "," + std::to_string(got.y) + "," + std::to_string(got.w) + "," +
                      std::to_string(got.h),
                  centre);
        ASSERT_EQ(passSetSize(&ref.info.passes), 4096);
        ASSERT_GE(ref.info.passes.range[0].first, 50001);

        Scratch s;
        Outcome a = run(s, {"--passes", "32", "--region", centre, "--sum-out", "32.exr"});
        ASSERT_EQ(a.status, 0) << a.err;
        Outcome b = run(s, {"--resume", "32.exr", "--passes", "96", "--sum-out", "128.exr"});
        ASSERT_EQ(b.status, 0) << b.err;
        for (const char* file : {"32.exr", "128.exr"}) {
            Halves r = load(s, file);
            double measured = measuredNoise(r.sum.data(), (double)passSetSize(&r.info.passes), ref.sum.data(),
                                            4096.0, ref.odd.data(), (double)oddPassCount(&ref.info.passes),
                                            32 * 32);
            EXPECT_GE(r.info.noise, measured / 1.3) << file << ": estimate " << r.info.noise << " %, measured " << measured << " %";
            EXPECT_LE(r.info.noise, measured * 1.3) << file << ": estimate " << r.info.noise << " %, measured " << measured << " %";
        }
    }
}

}  // namespace
