// The sum a run holds, in memory once per set of passes: the loop's noise check, the saves along
// the way and the final saves all want it, often for the same passes (the last pass of a run is
// often a check pass), and a full frame's read-back and estimate cost about a second each.
#include "app/still_run.h"
#include "gpu/readback.h"
#include "image/noise.h"

HeldSum held;
float heldSums[frameWidth * frameHeight * 4];
float heldOdd[frameWidth * frameHeight * 4];
float noiseMap[frameWidth * frameHeight];

long long heldPasses()
{
    return passSetSize(&held.kept.passes);
}

void readHeldSum()
{
    if (held.inMemory == heldPasses())
        return;
    readSums(held.kept.region, heldSums, held.kept.hasOdd ? heldOdd : 0, sizeof heldSums);
    held.inMemory = heldPasses();
}

void uploadHeldSum(bool withOdd)
{
    uploadSums(held.kept.region, heldSums, withOdd ? heldOdd : 0);
}

double estimateHeld()
{
    if (!held.kept.hasOdd)
        return -1.0;
    long long passes = heldPasses();
    if (held.estimated == passes)
        return held.estimate;
    // With --denoise the map is the denoised picture's, made where the denoiser runs.
    held.estimate = estimateNoise(&held.kept.region, heldSums, heldOdd, passes, oddPassCount(&held.kept.passes),
                                  options.noiseOut.empty() || options.denoise ? 0 : noiseMap);
    held.estimated = passes;
    return held.estimate;
}
