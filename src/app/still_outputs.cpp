// The one list of lumarq-still's outputs: the option checks, the saves and the stop notes all
// walk it.
#include "app/still.h"

const OutputEntry outputs[outputCount] = {
    {"--out", &StillOptions::out, true},
    {"--raw-out", &StillOptions::rawOut, true},
    {"--float-out", &StillOptions::floatOut, true},
    {"--noise-out", &StillOptions::noiseOut, false},
    {"--atlas-out", &StillOptions::atlasOut, false},
    {"--sum-out", &StillOptions::sumOut, false},
    {"--checkpoint", &StillOptions::checkpoint, false},
    {"--features", &StillOptions::features, false},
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
