// lumarq-still's planning rules without GL or files: the passes a run draws from its command line
// and the sum it resumes, every refusal, and the noise checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/still_plan.h"

namespace {

// Ranges are inclusive at both ends and may leave gaps: {1, 8} and {17, 24} make sixteen passes,
// which the planner prints as 1-8,17-24.
PassSet passesOf(std::vector<PassRange> ranges)
{
    PassSet set;
    clearPassSet(&set);
    for (const PassRange& r : ranges)
        addPassRange(&set, r.first, r.last);
    return set;
}

// The default region is the one optionsFor gives, so a case that isn't about regions can't be
// refused over a mismatch. Halves are present by default too, because a noise target, a noise map
// or denoising is refused without them.
SumInfo sumOf(std::vector<PassRange> ranges, bool hasOdd = true, FrameRegion region = {168, 448, 32, 32})
{
    SumInfo sum{};
    sum.region = region;
    sum.passes = passesOf(ranges);
    sum.hasOdd = hasOdd;
    // A negative noise stands for no estimate. The noise tests hand their figure to planMetTarget
    // directly instead of putting it here.
    sum.noise = -1.0f;
    return sum;
}

// A command line as lumarq-still's parser leaves it; --region as the sums below have it.
StillOptions optionsFor(const std::string& resume, const std::string& checkpoint, int passes)
{
    // firstPass, firstPassGiven and regionGiven keep their defaults: the job starts at pass 1, and
    // neither the first pass nor the region counts as named by the user. Cases that need them
    // named set the flags themselves.
    StillOptions o;
    o.resume = resume;
    o.checkpoint = checkpoint;
    o.passes = passes;
    o.region = {168, 448, 32, 32};
    return o;
}

struct ResumeCase {
    const char* name;
    StillOptions options;
    SumInfo source;
    std::string notice;     // what the file's format says of it
    // Inclusive. A job that draws nothing has first one above last, as {41, 40} after a sum of
    // passes 1-40. Refused cases leave it {} and it is not compared.
    PassRange job;          // when planned
    // Being empty or not also decides which half of the checks a case gets.
    std::string refusal;    // a part of the reason, "" when it is planned
    // Compared in full for refused cases too, since planResume can fill it before it refuses.
    std::string said;       // the lines printed whatever follows
    std::string note;       // the line printed once the fingerprint matches
};

// Works on a copy, so the base options shared by the table's rows stay as they are. The plain
// function pointer accepts only lambdas that capture nothing.
StillOptions with(StillOptions o, void (*change)(StillOptions&))
{
    change(o);
    return o;
}

// Takes odd passes only, so no two ranges touch and could be joined into one: a count of 3 gives
// passes 1, 3 and 5.
std::vector<PassRange> manyRanges(int count)
{
    std::vector<PassRange> ranges;
    for (int i = 0; i < count; i++)
        ranges.push_back({1 + 2 * i, 1 + 2 * i});
    return ranges;
}

TEST(StillPlan, ResumesOrRefuses)
{
    // The two count passes differently. With --resume, 8 means eight more after those held; with a
    // checkpoint, 40 is the whole job, so a checkpoint holding 1-16 leaves 17-40.
    const StillOptions resume8 = optionsFor("s.exr", "", 8), checkpoint40 = optionsFor("", "cp.exr", 40);
    // Without --first-pass a resumed run goes on after the highest pass held, not in the first
    // gap: 1-8,17-24 is followed by 25-32. Near the limit, a sum ending at 99996 would need passes
    // up to 100004, past 100000. In the full-list case the 1024 ranges end at pass 2047, so pass
    // 5000 overlaps none and would need a range of its own.
    const ResumeCase cases[] = {
        {"after the last pass held", resume8, sumOf({{1, 40}}), "", {41, 48}, "", "",
         "lumarq-still: resuming from s.exr: it holds passes 1-40; drawing passes 41-48\n"},
        {"after the last of several ranges", resume8, sumOf({{1, 8}, {17, 24}}), "", {25, 32}, "", "",
         "lumarq-still: resuming from s.exr: it holds passes 1-8,17-24; drawing passes 25-32\n"},
        {"no passes: the sum turned into outputs", optionsFor("s.exr", "", 0), sumOf({{1, 40}}), "", {41, 40}, "", "",
         "lumarq-still: resuming from s.exr: it holds passes 1-40; drawing none\n"},
        {"into a gap with --first-pass",
         with(resume8, [](StillOptions& o) { o.firstPass = 9; o.firstPassGiven = true; }),
         sumOf({{1, 8}, {17, 24}}), "", {9, 16}, "", "",
         "lumarq-still: resuming from s.exr: it holds passes 1-8,17-24; drawing passes 9-16\n"},
        {"a pass held already", with(resume8, [](StillOptions& o) { o.firstPass = 33; o.firstPassGiven = true; }),
         sumOf({{1, 40}}), "", {}, "it already holds pass 33 of the passes 33-40 asked for", "", ""},
        {"past the last pass number", resume8, sumOf({{1, lastPassNumber - 4}}), "", {},
         "ends at pass 99996: 8 more passes reach past pass 100000", "", ""},
        {"a range more than a file holds",
         with(optionsFor("s.exr", "", 1), [](StillOptions& o) { o.firstPass = 5000; o.firstPassGiven = true; }),
         sumOf(manyRanges(maxPassRanges)), "", {}, "it lists 1024 pass ranges, the most a sum file holds", "", ""},
        {"another region named", with(resume8, [](StillOptions& o) { o.regionGiven = true; }),
         sumOf({{1, 40}}, true, {0, 0, 8, 8}), "", {}, "it covers the region 0,0,8,8, not 168,448,32,32", "", ""},
        {"its own region when none is named", resume8, sumOf({{1, 40}}, true, {0, 0, 8, 8}), "", {41, 48}, "", "",
         "lumarq-still: resuming from s.exr: it holds passes 1-40; drawing passes 41-48\n"},
        {"no halves: goes on without an estimate", resume8, sumOf({{1, 40}}, false), "", {41, 48}, "",
         "lumarq-still: s.exr holds no half sums: the sum goes on without them and without a noise estimate\n",
         "lumarq-still: resuming from s.exr: it holds passes 1-40; drawing passes 41-48\n"},
        {"an older file's notice, and a refusal after it",
         with(resume8, [](StillOptions& o) { o.firstPass = 1; o.firstPassGiven = true; }), sumOf({{1, 40}}, false),
         "s.exr is an older sum file", {}, "it already holds pass 1",
         "lumarq-still: s.exr is an older sum file; the sum goes on without halves and without a noise estimate\n", ""},
        {"no halves to denoise with", with(resume8, [](StillOptions& o) { o.denoise = true; }),
         sumOf({{1, 40}}, false), "", {}, "cannot denoise the sum in s.exr: it holds no half sums", "", ""},
        {"no halves for a noise target", with(resume8, [](StillOptions& o) { o.noiseTarget = 2.0; }),
         sumOf({{1, 40}}, false), "", {}, "cannot resume from s.exr with --noise", "", ""},
        {"no halves for a noise map", with(resume8, [](StillOptions& o) { o.noiseOut = "n.png"; }),
         sumOf({{1, 40}}, false), "", {}, "cannot resume from s.exr with --noise-out", "", ""},
        {"the checkpoint's start of the job", checkpoint40, sumOf({{1, 16}}), "", {17, 40}, "", "",
         "lumarq-still: resuming from cp.exr: it holds passes 1-16; drawing passes 17-40\n"},
        {"the checkpoint holding the whole job", checkpoint40, sumOf({{1, 40}}), "", {41, 40}, "", "",
         "lumarq-still: resuming from cp.exr: it holds passes 1-40, all of this job's; writing the outputs\n"},
        {"a checkpoint not from the job's first pass", checkpoint40, sumOf({{5, 16}}), "", {},
         "it holds passes 5-16, not the start of this job's passes 1-40", "", ""},
        {"a checkpoint past the job's end", checkpoint40, sumOf({{1, 48}}), "", {},
         "not the start of this job's passes 1-40", "", ""},
        {"a checkpoint with a gap", checkpoint40, sumOf({{1, 8}, {17, 24}}), "", {},
         "not the start of this job's passes 1-40", "", ""},
        {"a checkpoint of another region, even when none is named", checkpoint40,
         sumOf({{1, 16}}, true, {0, 0, 8, 8}), "", {}, "it covers the region 0,0,8,8", "", ""},
    };
    for (const ResumeCase& c : cases) {
        SCOPED_TRACE(c.name);
        PassRange whole;
        std::string why, said;
        // For a --resume case this is only the provisional range, such as 1-8; planResume moves it
        // behind the passes held.
        ASSERT_TRUE(planShare(c.options, &whole, &why));
        StillPlan plan;
        // The true says that the checkpoint exists, without which the checkpoint cases would start
        // afresh instead of resuming.
        planStart(c.options, whole, true, &plan);
        ASSERT_TRUE(plan.resuming);
        int planned = planResume(c.options, c.source, c.notice, &plan, &said, &why);
        EXPECT_EQ(said, c.said);
        if (!c.refusal.empty()) {
            EXPECT_FALSE(planned);
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
            continue;
        }
        ASSERT_TRUE(planned) << why;
        EXPECT_EQ(plan.job.first, c.job.first);
        EXPECT_EQ(plan.job.last, c.job.last);
        EXPECT_EQ(plan.note, c.note);
        // What is kept must describe the source and not the command line: in the case with no
        // region named, the file's 0,0,8,8 wins over the options' region.
        EXPECT_EQ(formatPassSet(&plan.kept.passes), formatPassSet(&c.source.passes));
        EXPECT_TRUE(sameRegion(plan.kept.region, c.source.region));
        EXPECT_EQ(plan.kept.hasOdd, c.source.hasOdd);
    }
}

// planStart only settles where to start from. Even when it resumes, the job is still the whole
// range and nothing is kept, because the source's contents come in with planResume. The
// checkpoint's path is recorded even if the file isn't there yet.
TEST(StillPlan, StartsFromNothingOrTheSum)
{
    struct Case {
        const char* name;
        StillOptions options;
        bool checkpointExists;
        bool resuming, fromCheckpoint;
        std::string source;
    } cases[] = {
        {"a fresh job", optionsFor("", "", 40), false, false, false, ""},
        {"a checkpoint not written yet", optionsFor("", "cp.exr", 40), false, false, false, "cp.exr"},
        {"a checkpoint on disk", optionsFor("", "cp.exr", 40), true, true, true, "cp.exr"},
        {"a sum to resume", optionsFor("s.exr", "", 8), false, true, false, "s.exr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PassRange whole;
        std::string why;
        ASSERT_TRUE(planShare(c.options, &whole, &why));
        StillPlan plan;
        planStart(c.options, whole, c.checkpointExists, &plan);
        EXPECT_EQ(plan.resuming, c.resuming);
        EXPECT_EQ(plan.fromCheckpoint, c.fromCheckpoint);
        EXPECT_EQ(plan.sourcePath, c.source);
        EXPECT_EQ(plan.job.first, 1);
        EXPECT_EQ(plan.job.last, c.options.passes);
        EXPECT_EQ(passSetSize(&plan.kept.passes), 0);
        EXPECT_TRUE(sameRegion(plan.kept.region, c.options.region));
    }
}

// Share indexes count from 0, and -1 of 0 means the job is not shared. Passes left over go to the
// first shares: 10 passes in 4 shares are 1-3, 4-6, 7-8 and 9-10, and a job starting at 101 shifts
// them by 100, so share 1 is 104-106. With 3 passes in 4 shares the last gets none and is refused.
TEST(StillPlan, SharesOfTheJob)
{
    struct Case {
        int firstPass, passes, index, count;
        PassRange range;     // first > last: the share is refused
    } cases[] = {
        {1, 40, -1, 0, {1, 40}}, {17, 8, -1, 0, {17, 24}}, {1, 30, 0, 3, {1, 10}},  {1, 30, 2, 3, {21, 30}},
        {1, 10, 0, 4, {1, 3}},   {1, 10, 3, 4, {9, 10}},   {101, 10, 1, 4, {104, 106}}, {1, 3, 3, 4, {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + "/" + std::to_string(c.count) + " of " + std::to_string(c.passes));
        StillOptions o = optionsFor("", "", c.passes);
        o.firstPass = c.firstPass;
        o.shareIndex = c.index;
        o.shareCount = c.count;
        PassRange whole;
        std::string why;
        int planned = planShare(o, &whole, &why);
        if (c.range.first > c.range.last) {
            EXPECT_FALSE(planned);
            // The text carries the numbers of the table's single refused row; another refused row
            // would need its own message.
            EXPECT_EQ(why, "share 3/4 of 3 passes is empty: 4 shares need at least 4 passes");
            continue;
        }
        ASSERT_TRUE(planned) << why;
        EXPECT_EQ(whole.first, c.range.first);
        EXPECT_EQ(whole.last, c.range.last);
    }
}

// The noise is checked every 8 passes from 32 on; a resumed job whose raw estimate meets its
// target draws nothing, while a denoised target waits for the denoiser.
TEST(StillPlan, NoiseChecksAndTargets)
{
    // 0, 8 and 24 are multiples of 8 but below 32; 33, 39 and 41 are past 32 but between checks.
    for (long long held : {0, 8, 24, 31, 33, 39, 41})
        EXPECT_FALSE(noiseCheckDue(held)) << held;
    for (long long held : {32, 40, 48, 1000})
        EXPECT_TRUE(noiseCheckDue(held)) << held;

    // Reaching the target exactly counts as met. An estimate of -1 is below any target as a
    // number, yet must not count, and 31 passes are too few however low the noise.
    struct Case {
        const char* name;
        double target;
        bool denoise;
        int held;
        double noise;
        bool met;
    } cases[] = {
        {"below the target", 5.0, false, 40, 4.0, true},
        {"at the target", 5.0, false, 40, 5.0, true},
        {"above the target", 5.0, false, 40, 5.1, false},
        {"too few passes to judge", 5.0, false, 31, 1.0, false},
        {"no estimate", 5.0, false, 40, -1.0, false},
        {"no target", 0.0, false, 40, 1.0, false},
        {"a denoised target, judged later", 5.0, true, 40, 1.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StillOptions o = optionsFor("s.exr", "", 8);
        o.noiseTarget = c.target;
        o.denoise = c.denoise;
        PassRange whole;
        std::string why, said;
        planShare(o, &whole, &why);
        StillPlan plan;
        planStart(o, whole, false, &plan);
        // The sum needs its half sums here, which sumOf gives by default: with a noise target set,
        // planResume would refuse a sum without them.
        ASSERT_TRUE(planResume(o, sumOf({{1, c.held}}), "", &plan, &said, &why)) << why;
        // This call changes the plan, so it comes before the checks of job and note. With 40
        // passes held the job is 41-48 beforehand; a met target leaves it empty, an unmet one
        // leaves passes to draw.
        EXPECT_EQ(planMetTarget(o, c.noise, &plan), c.met);
        EXPECT_EQ(plan.job.first <= plan.job.last, !c.met);
        if (c.met) {
            EXPECT_NE(plan.note.find("meets the target of 5.0 %; writing the outputs"), std::string::npos) << plan.note;
        }
    }
}

}  // namespace
