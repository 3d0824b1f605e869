/*
 * Turns the options and a previously read sum into a range of passes to draw, with no file access
 * of its own: paths are only copied and quoted in messages. The order is planShare for the whole
 * range, planStart to fill the plan from it, then, when that set `resuming`, planResume, and last
 * planMetTarget, which can still empty the range. They hand results on through StillPlan:
 * planResume picks its branch by `fromCheckpoint`, and planMetTarget counts the passes planResume
 * stored in `kept`. An empty range is written with its last pass one below its first.
 */
#include "app/still_plan.h"

#include "image/noise.h"

bool noiseCheckDue(long long held)
{
    // The count is that of the passes held, not of those drawn by this run, so a resumed run keeps
    // the same rhythm: a sum of 44 is passed over, since 44 % 8 is 4, and 48 is the next multiple.
    return held >= noiseCheckFrom && held % noiseCheckEvery == 0;
}

bool noiseTargetMet(const StillOptions& o, long long held, double noise)
{
    // A negative noise means there is no estimate, as with the -1 planStart sets, and must not
    // pass for a very low one. No multiple of noiseCheckEvery is asked for here, so a resumed sum
    // can be judged at whatever count it stopped.
    return o.noiseTarget > 0.0 && held >= noiseCheckFrom && noise >= 0.0 && noise <= o.noiseTarget;
}

static std::string describeRange(const PassRange& r)
{
    // Passes 5 to 5 read "5", passes 5 to 12 read "5-12". An empty range would read backwards, so
    // callers describe only ranges that hold a pass.
    return r.first == r.last ? std::to_string(r.first) : std::to_string(r.first) + "-" + std::to_string(r.last);
}

int planShare(const StillOptions& o, PassRange* whole, std::string* why)
{
    *whole = {o.firstPass, o.firstPass + o.passes - 1};
    // A shareCount of 0 means no share was asked for, and the range set above stands: first pass 1
    // with 64 passes gives 1 to 64.
    if (o.shareCount && !shareRange(o.firstPass, o.passes, o.shareIndex, o.shareCount, whole)) {
        *why = "share " + std::to_string(o.shareIndex) + "/" + std::to_string(o.shareCount) + " of " +
               std::to_string(o.passes) + " passes is empty: " + std::to_string(o.shareCount) +
               " shares need at least " + std::to_string(o.shareCount) + " passes";
        return 0;
    }
    return 1;
}

void planStart(const StillOptions& o, const PassRange& whole, bool checkpointExists, StillPlan* plan)
{
    plan->whole = whole;
    plan->job = whole;
    // An existing checkpoint counts only when --checkpoint names one. --resume needs no such test
    // here and wins when both are given, which also leaves fromCheckpoint false.
    plan->resuming = !o.resume.empty() || (!o.checkpoint.empty() && checkpointExists);
    // Without --resume this is the checkpoint's path even when the run starts from nothing, so
    // `resuming`, not a filled path, tells whether there is a sum to read.
    plan->sourcePath = !o.resume.empty() ? o.resume : o.checkpoint;
    plan->fromCheckpoint = plan->resuming && o.resume.empty();
    clearPassSet(&plan->kept.passes);
    plan->kept.region = o.region;
    // A sum with no passes lacks no half; planResume lowers this when the file it takes up has
    // none.
    plan->kept.hasOdd = true;
    plan->kept.noise = -1.0f;
    plan->note.clear();
}

// A sum without halves goes on without a noise estimate, unless the run needs one.
static int checkHalves(const StillOptions& o, const SumInfo& source, const std::string& notice, const char* path,
                       std::string* said, std::string* why)
{
    // Tested before the noise options, so a run that asks for both is told about the denoiser.
    if (!source.hasOdd && o.denoise) {
        *why = "cannot denoise the sum in " + std::string(path) +
               ": it holds no half sums (a file written before they were kept, or merged with one), and the "
               "denoiser weighs every pixel by the noise they tell; draw its passes again with this build and "
               "denoise that sum, or leave out --denoise";
        return 0;
    }
    if (!source.hasOdd) {
        if (o.noiseTarget > 0.0 || !o.noiseOut.empty()) {
            *why = "cannot resume from " + std::string(path) + " with " +
                   (o.noiseTarget > 0.0 ? "--noise" : "--noise-out") +
                   ": it holds no half sums (a file written before they were kept, or merged with one), so its "
                   "noise cannot be told";
            return 0;
        }
        // The notice, when there is one, takes the place of the general line, so the missing
        // halves are reported once.
        if (notice.empty())
            *said += "lumarq-still: " + std::string(path) +
                     " holds no half sums: the sum goes on without them and without a noise estimate\n";
        else
            *said += "lumarq-still: " + notice + "; the sum goes on without halves and without a noise estimate\n";
    } else if (!notice.empty()) {
        *said += "lumarq-still: " + notice + "\n";
    }
    return 1;
}

// --resume: the passes after the last one the sum holds, or from --first-pass.
static int planAfterSum(const StillOptions& o, const SumInfo& source, StillPlan* plan, std::string* why)
{
    const char* path = plan->sourcePath.c_str();
    // A sum of passes 1-10 and 21-30 goes on at 31 by default: the gap is filled only when
    // --first-pass points into it. With 32 passes asked for, the job is then 31 to 62; with 0 it
    // is 31 to 30, which is empty.
    int first = o.firstPassGiven ? o.firstPass : lastPass(&source.passes) + 1;
    plan->job = {first, first + o.passes - 1};
    const PassRange& job = plan->job;
    if (job.last > lastPassNumber) {
        *why = std::string(path) + " ends at pass " + std::to_string(lastPass(&source.passes)) + ": " +
               std::to_string(o.passes) + " more " + (o.passes == 1 ? "pass reaches" : "passes reach") +
               " past pass " + std::to_string((int)lastPassNumber) +
               ", after which the random numbers would repeat those of earlier passes";
        return 0;
    }
    PassSet asked;
    clearPassSet(&asked);
    int shared = 0;
    // With no passes asked for the range runs backwards and there is nothing to compare, so the
    // count is tested first. `shared` receives the pass that the message names.
    if (o.passes > 0 && addPassRange(&asked, job.first, job.last) && passSetsOverlap(&asked, &source.passes, &shared)) {
        *why = "cannot resume from " + std::string(path) + ": it already holds pass " + std::to_string(shared) +
               " of the passes " + describeRange(job) + " asked for";
        return 0;
    }
    // The pass list grows by at most one range, with the first pass drawn: a list already as
    // long as a file allows could not record it.
    PassSet grown = source.passes;
    // The trial is made on a copy, so the sum's own list stays as read. One pass is enough to try,
    // because those after it only lengthen the range it joined or began.
    if (o.passes > 0 && !addPassRange(&grown, job.first, job.first)) {
        *why = "cannot resume from " + std::string(path) + ": it lists " + std::to_string(source.passes.count) +
               " pass ranges, the most a sum file holds, and pass " + std::to_string(job.first) +
               " would start another; draw passes that join one of its ranges, such as --first-pass " +
               std::to_string(lastPass(&source.passes) + 1) + " (after its last), or leave out --first-pass";
        return 0;
    }
    std::string held = formatPassSet(&source.passes);
    plan->note = "lumarq-still: resuming from " + plan->sourcePath + ": it holds passes " + held + "; " +
                 (o.passes ? "drawing passes " + describeRange(job) : std::string("drawing none")) + "\n";
    return 1;
}

// A checkpoint is this job's own: the start of its passes, never anything else.
static int planAfterCheckpoint(const SumInfo& source, StillPlan* plan, std::string* why)
{
    std::string held = formatPassSet(&source.passes);
    const PassRange& have = source.passes.range[0];
    const PassRange& whole = plan->whole;
    // One unbroken range from the job's first pass is required, as the remainder is worked out
    // from its end alone. For a job of 1-100, a checkpoint of 1-40 passes; 1-120, 2-40 or 1-10
    // with 21-40 are refused.
    if (source.passes.count != 1 || have.first != whole.first || have.last > whole.last) {
        *why = "cannot resume from " + plan->sourcePath + ": it holds passes " + held +
               ", not the start of this job's passes " + describeRange(whole);
        return 0;
    }
    // Holding 1-40 of 1-100 leaves 41 to 100. Holding all of them leaves 101 to 100, the empty job
    // tested for next, which still succeeds so that the outputs get written.
    plan->job = {have.last + 1, whole.last};
    if (plan->job.first > plan->job.last)
        plan->note = "lumarq-still: resuming from " + plan->sourcePath + ": it holds passes " + held +
                     ", all of this job's; writing the outputs\n";
    else
        plan->note = "lumarq-still: resuming from " + plan->sourcePath + ": it holds passes " + held +
                     "; drawing passes " + describeRange(plan->job) + "\n";
    return 1;
}

int planResume(const StillOptions& o, const SumInfo& source, const std::string& notice, StillPlan* plan,
               std::string* said, std::string* why)
{
    const char* path = plan->sourcePath.c_str();
    // A resumed sum brings its own window unless the command line names one; a checkpoint must
    // match the job's, which the same command line gives again after a restart.
    bool regionFixed = o.regionGiven || !o.checkpoint.empty();
    if (regionFixed && !sameRegion(source.region, o.region)) {
        *why = "cannot resume from " + std::string(path) + ": it covers the region " + describeRegion(source.region) +
               ", not " + describeRegion(o.region);
        return 0;
    }
    plan->kept.region = source.region;
    plan->kept.passes = source.passes;
    // Without the odd half of the passes it holds, the halves of what follows mean nothing either.
    plan->kept.hasOdd = source.hasOdd;
    // This may add lines to *said and the planning after it may still fail, so *said can hold text
    // even when the result is 0.
    if (!checkHalves(o, source, notice, path, said, why))
        return 0;
    return plan->fromCheckpoint ? planAfterCheckpoint(source, plan, why) : planAfterSum(o, source, plan, why);
}

bool targetJudgedAtStart(const StillOptions& o)
{
    // Without a target there is nothing to judge, and the estimate is a second of CPU a full frame.
    return !o.denoise && o.noiseTarget > 0.0;
}

int planMetTarget(const StillOptions& o, double noise, StillPlan* plan)
{
    // Reads kept.passes, so planResume must have succeeded first. On a 0 from here the job and the
    // note stay as it left them.
    if (!targetJudgedAtStart(o) || !noiseTargetMet(o, passSetSize(&plan->kept.passes), noise))
        return 0;
    // Any last below first would do for an empty job. The passes still planned are dropped, and
    // the note that announced them is replaced below.
    plan->job = {1, 0};
    plan->note = "lumarq-still: resuming from " + plan->sourcePath + ": it holds passes " +
                 formatPassSet(&plan->kept.passes) + " and its noise, " + describeNoise(noise) +
                 ", meets the target of " + describeNoise(o.noiseTarget) + "; writing the outputs\n";
    return 1;
}
