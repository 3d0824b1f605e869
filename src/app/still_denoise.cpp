// The denoiser's step: the features of the region, from their file or drawn, and the denoised
// picture with its noise estimate, made once for each set of passes the run holds.
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "app/still_run.h"
#include "gpu/denoise.h"
#include "gpu/fingerprint.h"
#include "gpu/gpu.h"
#include "gpu/halves.h"
#include "gpu/readback.h"
#include "image/noise.h"

Denoising denoising;
// With --denoise: the denoised average and its estimated squared error. A run without --denoise
// never touches it, so it costs no memory there.
float denoised[frameWidth * frameHeight * 4];
// With --features: the features as their file holds them, three planes of RGBA floats. Only while
// they go between the file and their textures: their pages are given back after, for the peak of
// a full-frame denoise is the filter's, with every texture in use.
alignas(4096) static float features[frameWidth * frameHeight * featureChannels];

static void releaseFeatureBuffer()
{
    madvise(features, sizeof features, MADV_DONTNEED);
}

// The features file, read on a thread of its own while the GPU starts: the denoiser's textures
// take the main thread about 0.16 s to make, a full frame's features 0.05 s to read, and neither
// needs the other. What it wants is what prepareFeatures will want: this region, this fingerprint.
static struct {
    std::thread reader;
    FeatureInfo info;
    int read;
    std::string why;
} ahead;

void startReadingFeatures()
{
    if (options.features.empty() ||
        !featureFingerprint(held.kept.fingerprint, denoiseSettings.positions, ahead.info.fingerprint))
        return;
    ahead.info.region = held.kept.region;
    ahead.reader = std::thread([] {
        ahead.read = readFeatureFile(options.features.c_str(), &ahead.info, features, &ahead.why);
    });
}

void finishReadingFeatures()
{
    if (ahead.reader.joinable())
        ahead.reader.join();
}

// readFeatureFile for `want`, by the thread that read ahead when it read the same.
static int readFeaturesOnce(const char* path, const FeatureInfo* want, std::string* why)
{
    bool started = ahead.reader.joinable();
    finishReadingFeatures();
    if (!started || !sameRegion(ahead.info.region, want->region) || strcmp(ahead.info.fingerprint, want->fingerprint))
        return readFeatureFile(path, want, features, why);
    *why = ahead.why;
    return ahead.read;
}

// The features program, built the first time features are drawn, its compile report going where
// the others' went: standard error, or nowhere with --quiet. 0, said, when it did not build.
static int buildFeatureProgram()
{
    int savedStdout = sendReportsAside();
    int built = initFeatureProgram();
    restoreStandardOutput(savedStdout);
    if (!built)
        fprintf(stderr, "lumarq-still: the features program did not build (the compile report above says why); "
                        "run without --denoise and --features for the raw picture\n");
    return built;
}

// The features from the file when it holds this region's, drawn by this build: 1 when they are
// in their textures; 0 after saying why it does not, when there is a file.
static int featuresFromFile(const char* path, FeatureInfo* info)
{
    const FrameRegion& r = held.kept.region;
    std::string why;
    if (readFeaturesOnce(path, info, &why)) {
        loadFeatures(r.x, r.y, r.w, r.h, features);
        releaseFeatureBuffer();
        if (!options.quiet)
            fprintf(stderr, "lumarq-still: features read from %s\n", path);
        return 1;
    }
    if (access(path, F_OK) == 0)
        fprintf(stderr, "lumarq-still: not reading the features from %s: %s; drawing them and writing it again\n", path,
                why.c_str());
    return 0;
}

// The features drawn in bands of rows, each finished before the next, so that a stop is heard
// between two: a full frame's take about a pass and a half, and a batch system's grace is about
// one pass. A band's features equal the same rows of the whole region's (drawFeatures draws the
// margin they read). false when a stop came first; the features are then incomplete.
static bool drawFeaturesInBands(const FrameRegion& r)
{
    int rows = featureBandRows(r.w);
    for (int y = r.y; y < r.y + r.h; y += rows) {
        if (stopSignal) {
            denoising.featuresStopped = true;
            return false;
        }
        drawFeatures(r.x, y, r.w, std::min(rows, r.y + r.h - y), y > r.y);
        finishPasses();
    }
    return true;
}

// A file put at the --features name while they were drawn is looked at again before it is
// replaced: only features may be. 1 when the file may be written.
static int featuresNameStillFree(const char* path)
{
    std::string what;
    if (featureFileReplaceable(path, &what))
        return 1;
    fprintf(stderr, "lumarq-still: --features %s: %s, put there while the features were drawn: not replaced; the "
                    "features are used all the same\n",
            path, what.c_str());
    return 0;
}

// From the --features file when it holds them, else drawn, and then written there for the next
// denoise of this region. Whatever is wrong with the file (another region, another fingerprint,
// damage) is said, and the features are drawn and the file replaced: features are deterministic,
// so the file is a cache.
int prepareFeatures()
{
    if (denoising.featuresDrawn)
        return 1;
    denoising.featuresDrawn = true;
    const FrameRegion& r = held.kept.region;
    const char* path = options.features.c_str();
    FeatureInfo info;
    info.region = r;
    if (!options.features.empty() &&
        featureFingerprint(held.kept.fingerprint, denoiseSettings.positions, info.fingerprint)) {
        if (featuresFromFile(path, &info))
            return 1;
    } else if (!options.features.empty()) {
        fprintf(stderr, "lumarq-still: cannot compute the features' fingerprint: drawing them, %s left as it is\n",
                path);
        if (!buildFeatureProgram())
            return 0;
        drawFeaturesInBands(r);
        denoising.featuresUnsaved = true;
        return 1;
    }
    double start = secondsNow();
    if (!buildFeatureProgram())
        return 0;
    // A full frame's take seconds: say what the run is doing meanwhile.
    if (!options.quiet)
        fprintf(stderr, "lumarq-still: drawing the features of %s\n", describeRegion(r).c_str());
    if (!drawFeaturesInBands(r) || options.features.empty())
        return 1;
    readFeatures(r.x, r.y, r.w, r.h, features);
    if (!featuresNameStillFree(path)) {
        releaseFeatureBuffer();
        denoising.featuresUnsaved = true;
        return 1;
    }
    std::string why;
    holdStopSignals();
    int written = writeFeatureFile(path, &info, features, &why);
    if (written) {
        denoising.featuresWritten = true;
        // A second stop from here on tells the features kept.
        notePassesInFlight();
    }
    releaseStopSignals();
    releaseFeatureBuffer();
    if (!written) {
        fprintf(stderr, "lumarq-still: %s; the features are used all the same, and the next run draws them again\n",
                why.c_str());
        denoising.featuresUnsaved = true;
    } else if (!options.quiet) {
        fprintf(stderr, "lumarq-still: features drawn in %.2f s and written to %s\n", secondsNow() - start, path);
    }
    return 1;
}

void denoiseHeld(std::thread* beside)
{
    long long passes = heldPasses(), oddPasses = oddPassCount(&held.kept.passes);
    if (passes == denoising.passes)
        return;
    const FrameRegion& r = held.kept.region;
    // Made sure of before the passes.
    prepareFeatures();
    denoisePasses(textures[1 - pingIndex], oddTexture, (float)passes, (float)oddPasses, r.x, r.y, r.w, r.h);
    readDenoised(r, denoised, sizeof denoised);
    if (beside && beside->joinable())
        beside->join();
    denoising.passes = passes;
    float* map = options.noiseOut.empty() ? 0 : noiseMap;
    if (oddPasses >= denoisedNoiseFrom && passes - oddPasses >= denoisedNoiseFrom) {
        denoising.noise = estimateDenoisedNoise(&r, heldSums, passes, denoised, map);
        return;
    }
    // Too few passes to tell: the map shows no figure anywhere rather than a hopeful one.
    denoising.noise = -1.0;
    for (size_t i = 0; map && i < (size_t)r.w * r.h; i++)
        map[i] = -1.0f;
}
