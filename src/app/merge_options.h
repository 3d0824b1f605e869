// lumarq-merge's command line: parsed with CLI11, and a merge's names checked before any input is
// read.
#pragma once

#include <string>
#include <vector>

#include "image/passes.h"

// The command line as given.
struct MergeCommand {
    std::string out;
    std::string output;   // -o/--output: the output named as such, every name after it an input
    std::vector<std::string> inputs;
    std::string expectedText;
    bool describe = false, keys = false;
    bool joinFeatures = false;   // --join-features: OUT and IN are the denoiser's features files
    int shares = 0;
    std::string nextRoundTarget;
    std::string estimates;   // with --next-round: lumarq-still --estimate-out's file, whose denoised figure is judged
};

// 1 to go on, 0 to end with *status: 0 after --help or --version, exitBadInput after a bad option.
int parseCommandLine(int argc, char** argv, MergeCommand* c, int* status);
// A merge's command line checked before any input is read: the passes asked for, the output neither
// an input nor standard output, and what lies at its name. 0 with *status after saying why.
int checkMerge(const MergeCommand& c, PassSet* expected, int* status);
