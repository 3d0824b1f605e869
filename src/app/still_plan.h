// Which passes a run of lumarq-still draws, and what the sum it starts from must be: settled from
// the command line and the sum file before any GL, by rules that read nothing else.
#pragma once

#include <string>

#include "app/still.h"
#include "image/passes.h"

// The estimate is looked at every few passes once the halves hold enough for it to be steady:
// with fewer than 16 passes a half, one bright sample more or less swings it by half. The farm's
// rounds count a target from the same pass (noiseTargetFrom).
enum { noiseCheckEvery = 8, noiseCheckFrom = noiseTargetFrom };

// Whether a sum of `held` passes with halves is one the noise is checked at.
bool noiseCheckDue(long long held);
// Whether the estimate `noise` of a sum of `held` passes meets the --noise target.
bool noiseTargetMet(const StillOptions& o, long long held, double noise);

struct StillPlan {
    PassRange whole;          // the job's passes: --first-pass and --passes, or the share of them
    PassRange job;            // the passes this run draws; job.last < job.first when none
    bool resuming;            // from --resume, or from the job's checkpoint found on disk
    std::string sourcePath;   // the sum file it resumes
    bool fromCheckpoint;      // that file is the job's checkpoint, which holds the start of its passes
    SumInfo source;           // that sum, as read
    SumInfo kept;             // what the sum holds before the first pass: region, passes, halves
    // What the run says about the sum it resumes, held until the fingerprint has been compared:
    // a sum this build cannot take up is never announced as resumed.
    std::string note;
};

// The job's passes, the share of them when --share asks. 0 with the reason in *why.
int planShare(const StillOptions& o, PassRange* whole, std::string* why);
// Where the run starts: from nothing, or from the sum to resume, which is the checkpoint's when
// that exists already. The job is the whole until planResume says more.
void planStart(const StillOptions& o, const PassRange& whole, bool checkpointExists, StillPlan* plan);
// With the sum to resume read (`source`, and `notice`, what olderSumFileNotice says of its file):
// whether it can be taken up, and the passes left to draw. The lines to print whatever follows go
// in *said; 0 with the reason in *why.
int planResume(const StillOptions& o, const SumInfo& source, const std::string& notice, StillPlan* plan,
               std::string* said, std::string* why);
// Whether the resumed sum's noise is judged before the GL: with a raw target. A denoised target is
// judged once the GL runs, by the denoiser itself.
bool targetJudgedAtStart(const StillOptions& o);
// A job started again after it met its noise target has nothing left to draw: with the estimate
// of the sum resumed, 1 after emptying the job and saying so in the note.
int planMetTarget(const StillOptions& o, double noise, StillPlan* plan);
