// lumarq-still's parts: the command line, the progress display and the stop signals.
#pragma once

#include <string>

#include "image/exr.h"


struct StillOptions {
    int passes = 64;
    int firstPass = 1;
    bool firstPassGiven = false;
    int shareIndex = -1, shareCount = 0;   // --share I/N, I from 0
    double seconds = 0.0;                  // 0: no time budget
    std::string out = "lumarq.png";
    bool outGiven = false;
    std::string floatOut, atlasOut, sumOut, resume, checkpoint;
    double checkpointEvery = 600.0;
    double writeEvery = 0.0;               // 0: the picture only at the end
    FrameRegion region = wholeFrame;
    bool regionGiven = false;
    bool quiet = false;
    double noiseTarget = 0.0;              // --noise, in %; 0: none
    std::string noiseOut;
    bool denoise = false;                  // the picture, the float file and the map are denoised
    std::string rawOut;                    // with --denoise, the raw picture as well
    std::string features;                  // the denoiser's features: read when they fit, else drawn and kept
};
extern StillOptions options;

// 1 to go on, 0 to end with *status: 0 after --help or --version, exitBadInput after a bad option.
int parseOptions(int argc, char** argv, int* status);
// Checks every output file name before anything is drawn; 0 after saying why, with the exit
// status in *status: exitBadInput for names that contradict each other, exitFailed for a file
// that cannot be written, as when a write fails after the passes.
int checkOutputs(int* status);
// Whether the PNG is written: when asked, or when no sum is, since a part of a picture is a sum.
bool pictureWanted();
// Whether the run draws nothing but the features into their file: --passes 0 with --features and
// no sum to take up.
bool featuresOnly();

double secondsNow();
// Progress on standard error: a bar on a terminal, a line at most every ten seconds elsewhere.
// `expected` is the passes the run is expected to draw (fewer than `total` when a noise target is
// near), `note` what the noise estimate says, "" before it says anything.
void showProgress(int done, int total, int expected, double elapsed, bool terminal, const std::string& note);
void endProgress(bool terminal);

// SIGINT, SIGTERM and SIGHUP set stopSignal and let the pass in flight finish; a second one
// ends the process at once.
extern volatile int stopSignal;
void catchStopSignals();
// Around a file's save: a stop that arrives meanwhile takes effect once the file is whole. Holds
// nest; the outermost release lets the stops through.
void holdStopSignals();
void releaseStopSignals();
// The line a second stop signal writes before it ends the process (empty: none), so a run ended
// between two saves still tells which files it wrote.
void setStopNote(const std::string& line);
const char* signalName(int signal);
