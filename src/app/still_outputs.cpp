// The one list of lumarq-still's outputs: the option checks, the saves and the stop notes all
// walk it.
#include <sys/stat.h>

#include "app/still.h"

const OutputEntry outputs[outputCount] = {
    {"--out", &StillOptions::out, true, "PNG"},
    {"--raw-out", &StillOptions::rawOut, true, "PNG"},
    {"--float-out", &StillOptions::floatOut, true, "OpenEXR"},
    {"--noise-out", &StillOptions::noiseOut, false, "PNG"},
    {"--atlas-out", &StillOptions::atlasOut, false, "PNG"},
    {"--sum-out", &StillOptions::sumOut, false, "OpenEXR"},
    {"--checkpoint", &StillOptions::checkpoint, false, "OpenEXR"},
    {"--features", &StillOptions::features, false, "OpenEXR"},
    {"--estimate-out", &StillOptions::estimateOut, false, 0},
};

const std::string& outputPath(int which)
{
    return options.*outputs[which].path;
}

bool outputWanted(int which)
{
    // --out has a default name: the picture is written unless only a sum is asked for.
    return which == outputPicture ? pictureWanted() : !outputPath(which).empty();
}

std::string outputName(int which)
{
    return outputPath(which) == "-" ? "standard output" : outputPath(which);
}

// What lay at each output's name when the run began, and after each save what the run left there.
// A file found in its place later is somebody's (a copy made meanwhile, another job's output), and
// a run of hours must not replace it unseen. The checkpoint keeps its own watch, which also reads
// the file; the features file may be replaced by features only.
struct OutputSeen {
    bool there;
    dev_t device;
    ino_t inode;
};
static OutputSeen seen[outputCount];

static OutputSeen lookAt(int which)
{
    struct stat st;
    OutputSeen found = {false, 0, 0};
    if (stat(outputPath(which).c_str(), &st) == 0)
        found = {true, st.st_dev, st.st_ino};
    return found;
}

void noteOutputsAsFound()
{
    for (int w = 0; w < outputCount; w++)
        seen[w] = lookAt(w);
}

void noteOutputWritten(int which)
{
    seen[which] = lookAt(which);
}

int outputAsFound(int which, std::string* why)
{
    if (outputPath(which) == "-" || which == outputCheckpoint || which == outputFeatures)
        return 1;
    OutputSeen now = lookAt(which), before = seen[which];
    if (!now.there || (before.there && now.device == before.device && now.inode == before.inode))
        return 1;
    *why = std::string(outputs[which].option) + " " + outputPath(which) + ": " +
           (before.there ? "another file was put in its place" : "a file appeared there") +
           " while the run drew, which it did not write: not replaced";
    return 0;
}
