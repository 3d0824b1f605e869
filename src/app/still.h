// lumarq-still's parts: the command line, its outputs and the progress display.
#pragma once

#include <string>

#include "app/stop.h"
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
    bool verbose = false;
    double noiseTarget = 0.0;              // --noise, in %; 0: none
    std::string noiseOut;
    bool denoise = false;                  // the picture, the float file and the map are denoised
    std::string rawOut;                    // with --denoise, the raw picture as well
    std::string features;                  // the denoiser's features: read when they fit, else drawn and kept
    std::string estimateOut;               // the estimates as KEY=VALUE words, for a script that judges them
};
extern StillOptions options;

// Every file lumarq-still writes, in the order the option checks look at them and name them.
enum Output {
    outputPicture,
    outputRaw,
    outputFloat,
    outputNoiseMap,
    outputAtlas,
    outputSum,
    outputCheckpoint,
    outputFeatures,
    outputEstimate,
    outputCount
};
struct OutputEntry {
    const char* option;
    std::string StillOptions::*path;
    bool alongTheWay;   // written again every --write-every seconds
    const char* format;  // "PNG" or "OpenEXR", as nameFitsFormat judges its name; 0 for any name
};
extern const OutputEntry outputs[outputCount];
const std::string& outputPath(int which);
// Whether the run writes it: the picture when pictureWanted, the others when they are named.
bool outputWanted(int which);
// How the lists of files written name an output: "-" is no file name.
std::string outputName(int which);

// What lies at the outputs' names as the run begins, and after each save; before a save, whether
// the file there is still the one seen (or none): 0 with the reason in *why when another file was
// put there meanwhile, which is not replaced.
void noteOutputsAsFound();
void noteOutputWritten(int which);
int outputAsFound(int which, std::string* why);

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
// lumarq prints its compile reports on standard output; here standard output belongs to nobody's
// picture, so they go with the progress to standard error, or nowhere with --quiet; a clean
// compile is reported only with --verbose, a compile log always. Returns the
// standard output to give back to restoreStandardOutput.
int sendReportsAside();
void restoreStandardOutput(int savedStdout);
