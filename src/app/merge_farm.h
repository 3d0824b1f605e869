// lumarq-merge's answers to scripts that plan work over sum files (lumarq-slurm's jobs): what a
// file holds, the shares of a job, the next round towards a noise target. Each answer is one line
// of KEY=VALUE words on standard output, the keys stable; only a last `why=` holds spaces.
#pragma once

#include <string>
#include <vector>

#include "app/merge_options.h"

// --describe, --shares and --next-round of lumarq-merge's command line: OUT and IN as the
// files, --passes as the job's passes. The exit status.
int answerScripts(const MergeCommand& c);
