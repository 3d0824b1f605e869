// The start of a run: the checkpoint's lock taken, the sum to resume read into memory, and the
// passes settled by still_plan's rules.
#include <stdio.h>
#include <sys/stat.h>

#include "app/still_run.h"

StillPlan plan;

// The sum to resume, read into memory, and the passes left after it. 0 after saying why.
static int resume()
{
    const char* path = plan.sourcePath.c_str();
    SumInfo& source = plan.source;
    std::string why, said;
    if (!readSumFile(path, &source, heldSums, heldOdd, &why) ||
        !samplesMatchThisBuild(source.mapping, &source.passes, &why)) {
        fprintf(stderr, "lumarq-still: cannot resume from %s: %s\n", path, why.c_str());
        return 0;
    }
    held.inMemory = passSetSize(&source.passes);
    // An older file's notice already says it has no halves; what that means for this run follows.
    int ok = planResume(options, source, olderSumFileNotice(path, &source), &plan, &said, &why);
    fputs(said.c_str(), stderr);
    if (!ok) {
        fprintf(stderr, "lumarq-still: %s\n", why.c_str());
        return 0;
    }
    held.kept = plan.kept;
    if (plan.fromCheckpoint) {
        checkpoint.onDisk = true;
        checkpoint.passes = source.passes;
    }
    if (targetJudgedAtStart(options))
        planMetTarget(options, estimateHeld(), &plan);
    return 1;
}

// Settles which passes to draw from the command line and the sum to start from, refusing before
// any GL what would break the sum's meaning. 0 after saying why.
int planPasses()
{
    PassRange whole;
    std::string why;
    if (!planShare(options, &whole, &why)) {
        fprintf(stderr, "lumarq-still: %s\n", why.c_str());
        return 0;
    }
    checkpoint.path = options.checkpoint;
    if (!options.checkpoint.empty() && !lockCheckpoint()) {
        fprintf(stderr, "lumarq-still: another run is drawing into the checkpoint %s: wait for it to end, or give this "
                        "run another --checkpoint\n",
                options.checkpoint.c_str());
        return 0;
    }
    // A checkpoint behind a dangling link does not exist yet: the first write creates it there.
    struct stat st;
    planStart(options, whole, stat(options.checkpoint.c_str(), &st) == 0, &plan);
    held.kept = plan.kept;
    return plan.resuming ? resume() : 1;
}

