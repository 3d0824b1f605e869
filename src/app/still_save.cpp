// One output's save, and the saves along the way: the checkpoint and the pictures while the
// passes are drawn.
#include <stdio.h>

#include "app/still_run.h"
#include "atlas/atlas.h"
#include "gpu/readback.h"
#include "image/noise.h"
#include "image/output.h"
#include "image/png.h"

// Read-back room for the whole frame at most: the picture and the atlas as RGB bytes.
static unsigned char picture[frameWidth * frameHeight * 3];
static unsigned char atlasPicture[atlasWidth * atlasHeight * 3];

int writeAtlas()
{
    readAtlas(atlasPicture, sizeof atlasPicture);
    // The texture's first row is the bottom of the drawing.
    std::string why;
    if (!outputAsFound(outputAtlas, &why)) {
        fprintf(stderr, "lumarq-still: %s\n", why.c_str());
        return 0;
    }
    if (!writePng(options.atlasOut, atlasPicture + (atlasHeight - 1) * atlasWidth * 3, atlasWidth, atlasHeight, 3,
                  -(std::ptrdiff_t)atlasWidth * 3, &why)) {
        fprintf(stderr, "lumarq-still: %s\n", why.c_str());
        return 0;
    }
    return 1;
}

// The raw picture is what the presentation pass makes of the newest sum: the same average the
// window shows, over the passes the sum holds. The denoised one goes through the same pass, from
// the denoised average.
static int writePicture(const std::string& path, bool denoisedPicture, std::string* why)
{
    const FrameRegion& r = held.kept.region;
    readPicture(r, denoisedPicture, denoisedPicture ? 1.0f : (float)heldPasses(), picture);
    // GL rows run bottom-up, an image file's top-down.
    return writePng(path, picture + (r.h - 1) * r.w * 3, r.w, r.h, 3, -(std::ptrdiff_t)r.w * 3, why);
}

// A figure as the run judged it, plain decimals to past the last digit a double holds, so that a
// script comparing it with a target decides as the run would; "none" when it was not estimated.
static std::string estimateWord(double percent)
{
    char text[64];
    snprintf(text, sizeof text, "%.17f", percent);
    return percent >= 0.0 ? text : "none";
}

// One line, written whole: a script reads it only after the run has ended well.
static int writeEstimates(std::string* why)
{
    std::string passes = formatPassSet(&held.kept.passes);
    std::string line = "passes=" + (passes.empty() ? std::string("none") : passes) + " noise=" +
                       estimateWord(held.kept.noise) +
                       " denoised=" + estimateWord(options.denoise ? denoising.noise : -1.0) + "\n";
    OutputFile file;
    if (!openOutput(&file, options.estimateOut.c_str(), why))
        return 0;
    if (!writeOutput(&file, line.data(), line.size(), why)) {
        abandonOutput(&file);
        return 0;
    }
    return commitOutput(&file, why);
}

static int writeFile(int which, std::string* why)
{
    const FrameRegion* r = &held.kept.region;
    switch (which) {
    case outputPicture: return writePicture(options.out, options.denoise, why);
    case outputRaw: return writePicture(options.rawOut, false, why);
    case outputFloat:
        return writeAverageFile(options.floatOut.c_str(), r, options.denoise ? denoised : heldSums,
                                options.denoise ? 1.0f : (float)heldPasses(), why);
    case outputNoiseMap: return writeNoiseMap(options.noiseOut.c_str(), r, noiseMap, why);
    case outputEstimate: return writeEstimates(why);
    case outputSum:
    case outputCheckpoint: return writeSumFile(outputPath(which).c_str(), &held.kept, heldSums, heldOdd, why);
    }
    *why = std::string(outputs[which].option) + " is not written after the passes";
    return 0;
}

int saveOutput(int which)
{
    std::string why;
    if ((which == outputCheckpoint && !checkpointStillOurs(&why)) || !outputAsFound(which, &why)) {
        fprintf(stderr, "lumarq-still: %s\n", why.c_str());
        return 0;
    }
    holdStopSignals();
    int ok = writeFile(which, &why);
    if (ok)
        noteOutputWritten(which);
    if (ok && which == outputCheckpoint)
        checkpointWritten(held.kept.passes);
    releaseStopSignals();
    if (!ok)
        fprintf(stderr, "lumarq-still: %s\n", why.c_str());
    return ok;
}

// Nothing is saved while the passes are drawn, and only a checkpoint keeps what was drawn before.
void notePassesInFlight()
{
    std::string wrote = denoising.featuresWritten ? options.features : "nothing";
    setStopNote("lumarq-still: ended by a second stop signal before saving: wrote " + wrote + checkpointKeeps() + "\n");
}

int saveCheckpointAlongTheWay(bool terminal)
{
    readHeldSum();
    // The note changes while the stops wait, so a second one tells the checkpoint as it is.
    holdStopSignals();
    if (saveOutput(outputCheckpoint) && !options.quiet)
        fprintf(stderr, "%slumarq-still: checkpoint %s: passes %s\n", terminal ? "\n" : "", checkpoint.path.c_str(),
                formatPassSet(&held.kept.passes).c_str());
    notePassesInFlight();
    releaseStopSignals();
    return !checkpoint.taken;
}

void savePicturesAlongTheWay()
{
    // The picture comes from the GPU; the float file and the denoiser take the sum from memory.
    if (!options.floatOut.empty() || options.denoise)
        readHeldSum();
    if (options.denoise)
        denoiseHeld();
    for (int w = 0; w < outputCount; w++)
        if (outputs[w].alongTheWay && outputWanted(w))
            saveOutput(w);
}
