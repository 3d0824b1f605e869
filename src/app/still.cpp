// lumarq-still: renders lumarq's picture with no display and keeps it as image files.
//
//   lumarq-still --passes 64 --out picture.png --float-out picture.exr
//   lumarq-still --passes 512 --share 3/16 --checkpoint part-3.exr
//   lumarq-still --resume merged.exr --passes 0 --out picture.png
//
// The start-up and the frames are lumarq's own (initResources, renderFrame) on the headless EGL
// context, whose 1920 x 1080 pbuffer stands where the window's back buffer would be. Pass k is the
// pass drawn with the pass number k, and its samples depend on nothing else that changes between
// runs: so a range of passes can be drawn anywhere, kept as a sum file, resumed and merged, and
// the sum of ranges that cover 1..N is the sum of one run of N passes.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <errno.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/still.h"
#include "atlas/atlas.h"
#include "gpu/denoise.h"
#include "gpu/fingerprint.h"
#include "gpu/gl.h"
#include "gpu/gpu.h"
#include "gpu/halves.h"
#include "gpu/settings.h"
#include "image/exr.h"
#include "image/noise.h"
#include "image/output.h"
#include "image/png.h"
#include "window/headless.h"
#include "window/window.h"

#ifndef LUMARQ_VERSION
#define LUMARQ_VERSION "unknown"
#endif

// Read-back room for the whole frame at most: the newest sum and its odd-pass half as RGBA floats,
// the noise map, the picture as RGB bytes, and the atlas as RGB bytes.
static float sums[renderWidth * renderHeight * 4];
static float odd[renderWidth * renderHeight * 4];
static float noiseMap[renderWidth * renderHeight];
static unsigned char picture[renderWidth * renderHeight * 3];
static unsigned char atlasPicture[atlasWidth * atlasHeight * 3];
// With --denoise: the denoised average and its estimated squared error, read back as the sums
// are. A run without --denoise never touches it, so it costs no memory there.
static float denoised[renderWidth * renderHeight * 4];
// With --features: the features as their file holds them, three planes of RGBA floats. Only while
// they go between the file and their textures: their pages are given back after, for the peak of
// a full-frame denoise is the filter's, with every texture in use.
alignas(4096) static float features[renderWidth * renderHeight * featureChannels];

static void releaseFeatureBuffer()
{
    madvise(features, sizeof features, MADV_DONTNEED);
}

static SumInfo source;     // the sum this run starts from, when it resumes one
static bool resuming;
static const char* sourcePath;
static SumInfo kept;       // what the sum holds now: its passes grow with every pass drawn
static PassRange job;      // the passes this run draws; job.last < job.first when none
static bool featuresDrawn;         // the denoiser's features of the region, drawn or read once a run
static bool featuresUnsaved;       // the --features file could not be written: the run ends with status 1
static long long denoisedPasses;   // the passes `denoised` was made from; 0 before the first
static double denoisedNoise = -1.0;  // its estimated noise in %, -1 when it cannot be told
// What the run says about the sum it resumes, held until the fingerprint has been compared: a
// sum this build cannot take up is never announced as resumed.
static std::string resumeNote;
// The checkpoint as this run last left it on disk: the passes it holds ("" before it exists), and
// whether another file has been found in its place since.
static bool checkpointOnDisk;
static PassSet checkpointPasses;
static bool checkpointTaken;

// The estimate is looked at every few passes once the halves hold enough for it to be steady:
// with fewer than 16 passes a half, one bright sample more or less swings it by half.
enum { noiseCheckEvery = 8, noiseCheckFrom = 32 };
// Passes each half needs before the denoised picture's noise is told. With fewer, the filter's
// error measured on the halves is lost in their noise, and the figure came out far too hopeful:
// 0.00 % and 2.8 % on an 8 x 8 window of the seat fabric at 2 and 4 passes, where 8 passes gave
// 13.5 %; against converged references, 0.45 of the error measured on the dark floor at 2 passes,
// 0.68 at 4, and 0.92 to 1.47 on every region at 8.
enum { denoisedNoiseFrom = 4 };

// The noise estimate of the sum held in `sums` and `odd`, in %; -1 when the halves are unknown.
// Fills the map too when one is asked for.
static double estimateKept()
{
    if (!kept.hasOdd)
        return -1.0;
    long long held = passSetSize(&kept.passes);
    // With --denoise the map is the denoised picture's, made where the denoiser runs.
    return estimateNoise(&kept.region, sums, odd, held, oddPassCount(&kept.passes),
                         options.noiseOut.empty() || options.denoise ? 0 : noiseMap);
}

static bool targetReached(double noise)
{
    return options.noiseTarget > 0.0 && passSetSize(&kept.passes) >= noiseCheckFrom && noise >= 0.0 &&
           noise <= options.noiseTarget;
}

static std::string describeRange(const PassRange& r)
{
    return r.first == r.last ? std::to_string(r.first) : std::to_string(r.first) + "-" + std::to_string(r.last);
}

// A job started again after it met its noise target has nothing left to draw: 1 after saying so.
// A denoised target is judged once the GL runs, by the denoiser itself.
static int metTarget(const std::string& held)
{
    // Without a target there is nothing to judge, and the estimate is a second of CPU a full frame.
    if (options.denoise || options.noiseTarget <= 0.0)
        return 0;
    double noise = estimateKept();
    if (!targetReached(noise))
        return 0;
    job = {1, 0};
    resumeNote = "lumarq-still: resuming from " + std::string(sourcePath) + ": it holds passes " + held +
                 " and its noise, " + describeNoise(noise) + ", meets the target of " +
                 describeNoise(options.noiseTarget) + "; writing the outputs\n";
    return 1;
}

// A lock on the checkpoint file itself, held while the run lives: two runs given one checkpoint
// would each replace the other's passes with their own. Each save makes a new file, so the lock
// moves to it once it is in place. The lock is on the file the name leads to once locked: a file
// replaced meanwhile is locked afresh. 0 when another run holds it; 1 too when there is no file.
static int checkpointLock = -1;

static int lockCheckpointFile()
{
    const char* path = options.checkpoint.c_str();
    for (int attempt = 0; attempt < 10; attempt++) {
        int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0)
            fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return 1;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            return errno == EWOULDBLOCK ? 0 : 1;
        }
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            if (checkpointLock >= 0)
                close(checkpointLock);
            checkpointLock = fd;
            return 1;
        }
        close(fd);
    }
    return 1;
}

// Before a checkpoint replaces the file on disk: is that file still the one this run left there,
// with the passes it wrote and this run's fingerprint? Another run's file, or one put there by
// hand, is kept, and this run writes no checkpoint from then on. 0 after saying why, once.
static int checkpointStillOurs(std::string* why)
{
    const char* path = options.checkpoint.c_str();
    if (checkpointTaken) {
        *why = "not writing the checkpoint " + options.checkpoint + ": another file is in its place (see above)";
        return 0;
    }
    struct stat st;
    bool there = stat(path, &st) == 0;
    SumInfo found;
    std::string reading;
    std::string problem;
    if (there && !checkpointOnDisk)
        problem = "a file appeared there that this run did not write";
    else if (!there && checkpointOnDisk)
        problem = "the file this run wrote is gone";
    else if (there && !readSumFile(path, &found, 0, 0, &reading))
        problem = "it is no longer a sum file this run wrote (" + reading + ")";
    else if (there && (strcmp(found.fingerprint, kept.fingerprint) ||
                       formatPassSet(&found.passes) != formatPassSet(&checkpointPasses) ||
                       !sameRegion(found.region, kept.region)))
        problem = "it now holds passes " + formatPassSet(&found.passes).substr(0, 60) + " of " +
                  (strcmp(found.fingerprint, kept.fingerprint) ? "another" : "this") +
                  " fingerprint, not the passes " + formatPassSet(&checkpointPasses).substr(0, 60) + " this run left";
    if (problem.empty())
        return 1;
    checkpointTaken = true;
    *why = "the checkpoint " + options.checkpoint + " was replaced by another run or by hand: " + problem +
           "; it is left as it is and this run writes no checkpoint: find which job uses it before starting this "
           "one again";
    return 0;
}

// Settles which passes to draw from the command line and the sum to start from, refusing before
// any GL what would break the sum's meaning. 0 after saying why.
static int planPasses()
{
    PassRange whole = {options.firstPass, options.firstPass + options.passes - 1};
    if (options.shareCount && !shareRange(options.firstPass, options.passes, options.shareIndex, options.shareCount, &whole)) {
        fprintf(stderr, "lumarq-still: share %d/%d of %d passes is empty: %d shares need at least %d passes\n",
                options.shareIndex, options.shareCount, options.passes, options.shareCount, options.shareCount);
        return 0;
    }
    if (!options.checkpoint.empty() && !lockCheckpointFile()) {
        fprintf(stderr, "lumarq-still: another run is drawing into the checkpoint %s: wait for it to end, or give this "
                        "run another --checkpoint\n",
                options.checkpoint.c_str());
        return 0;
    }
    // A checkpoint behind a dangling link does not exist yet: the first write creates it there.
    struct stat st;
    resuming = !options.resume.empty() || (!options.checkpoint.empty() && stat(options.checkpoint.c_str(), &st) == 0);
    sourcePath = !options.resume.empty() ? options.resume.c_str() : options.checkpoint.c_str();
    clearPassSet(&kept.passes);
    kept.region = options.region;
    kept.hasOdd = true;
    kept.noise = -1.0f;
    job = whole;
    if (!resuming)
        return 1;

    std::string why;
    if (!readSumFile(sourcePath, &source, sums, odd, &why)) {
        fprintf(stderr, "lumarq-still: cannot resume from %s: %s\n", sourcePath, why.c_str());
        return 0;
    }
    if (!samplesMatchThisBuild(source.mapping, &source.passes, &why)) {
        fprintf(stderr, "lumarq-still: cannot resume from %s: %s\n", sourcePath, why.c_str());
        return 0;
    }
    // An older file's notice already says it has no halves; what that means for this run follows.
    std::string notice = olderSumFileNotice(sourcePath, &source);
    // A resumed sum brings its own window unless the command line names one; a checkpoint must
    // match the job's, which the same command line gives again after a restart.
    bool regionFixed = options.regionGiven || !options.checkpoint.empty();
    if (regionFixed && !sameRegion(source.region, options.region)) {
        fprintf(stderr, "lumarq-still: cannot resume from %s: it covers the region %s, not %s\n", sourcePath,
                describeRegion(source.region).c_str(), describeRegion(options.region).c_str());
        return 0;
    }
    kept.region = source.region;
    kept.passes = source.passes;
    // Without the odd half of the passes it holds, the halves of what follows mean nothing either.
    kept.hasOdd = source.hasOdd;
    if (!source.hasOdd && options.denoise) {
        fprintf(stderr, "lumarq-still: cannot denoise the sum in %s: it holds no half sums (a file written before "
                        "they were kept, or merged with one), and the denoiser weighs every pixel by the noise they "
                        "tell; draw its passes again with this build and denoise that sum, or leave out --denoise\n",
                sourcePath);
        return 0;
    }
    if (!source.hasOdd) {
        if (options.noiseTarget > 0.0 || !options.noiseOut.empty()) {
            fprintf(stderr, "lumarq-still: cannot resume from %s with %s: it holds no half sums (a file written "
                            "before they were kept, or merged with one), so its noise cannot be told\n",
                    sourcePath, options.noiseTarget > 0.0 ? "--noise" : "--noise-out");
            return 0;
        }
        if (notice.empty())
            fprintf(stderr, "lumarq-still: %s holds no half sums: the sum goes on without them and without a noise "
                            "estimate\n",
                    sourcePath);
        else
            fprintf(stderr, "lumarq-still: %s; the sum goes on without halves and without a noise estimate\n",
                    notice.c_str());
    } else if (!notice.empty()) {
        fprintf(stderr, "lumarq-still: %s\n", notice.c_str());
    }
    std::string held = formatPassSet(&source.passes);
    if (!options.resume.empty()) {
        int first = options.firstPassGiven ? options.firstPass : lastPass(&source.passes) + 1;
        job = {first, first + options.passes - 1};
        PassSet asked;
        clearPassSet(&asked);
        int shared = 0;
        if (job.last > lastPassNumber) {
            fprintf(stderr,
                    "lumarq-still: %s ends at pass %d: %d more %s past pass %d, after which the random "
                    "numbers would repeat those of earlier passes\n",
                    sourcePath, lastPass(&source.passes), options.passes,
                    options.passes == 1 ? "pass reaches" : "passes reach", (int)lastPassNumber);
            return 0;
        }
        if (options.passes > 0 && addPassRange(&asked, job.first, job.last) &&
            passSetsOverlap(&asked, &source.passes, &shared)) {
            fprintf(stderr, "lumarq-still: cannot resume from %s: it already holds pass %d of the passes %s asked for\n",
                    sourcePath, shared, describeRange(job).c_str());
            return 0;
        }
        // The pass list grows by at most one range, with the first pass drawn: a list already as
        // long as a file allows could not record it.
        PassSet grown = source.passes;
        if (options.passes > 0 && !addPassRange(&grown, job.first, job.first)) {
            fprintf(stderr,
                    "lumarq-still: cannot resume from %s: it lists %d pass ranges, the most a sum file holds, and "
                    "pass %d would start another; draw passes that join one of its ranges, such as --first-pass %d "
                    "(after its last), or leave out --first-pass\n",
                    sourcePath, source.passes.count, job.first, lastPass(&source.passes) + 1);
            return 0;
        }
        if (metTarget(held))
            return 1;
        resumeNote = "lumarq-still: resuming from " + std::string(sourcePath) + ": it holds passes " + held + "; " +
                     (options.passes ? "drawing passes " + describeRange(job) : std::string("drawing none")) + "\n";
        return 1;
    }
    // A checkpoint is this job's own: the start of its passes, never anything else.
    const PassRange& have = source.passes.range[0];
    if (source.passes.count != 1 || have.first != whole.first || have.last > whole.last) {
        fprintf(stderr, "lumarq-still: cannot resume from %s: it holds passes %s, not the start of this job's passes %s\n",
                sourcePath, held.c_str(), describeRange(whole).c_str());
        return 0;
    }
    job = {have.last + 1, whole.last};
    checkpointOnDisk = true;
    checkpointPasses = source.passes;
    if (metTarget(held))
        return 1;
    if (job.first > job.last)
        resumeNote = "lumarq-still: resuming from " + std::string(sourcePath) + ": it holds passes " + held +
                     ", all of this job's; writing the outputs\n";
    else
        resumeNote = "lumarq-still: resuming from " + std::string(sourcePath) + ": it holds passes " + held +
                     "; drawing passes " + describeRange(job) + "\n";
    return 1;
}

// A program that did not link would draw black: say so instead of writing a black picture.
static int checkProgram(unsigned program, const char* what)
{
    GLint linked = 0;
    GLFN(PFNGLGETPROGRAMIVPROC, glGetProgramiv)(program, GL_LINK_STATUS, &linked);
    if (linked)
        return 1;
    static char log[4096];
    GLFN(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)(program, sizeof log, 0, log);
    fprintf(stderr, "lumarq-still: the %s program did not build; the driver says:\n%s\n", what, log);
    return 0;
}

static int writeAtlas()
{
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    GLFN(PFNGLGETTEXTUREIMAGEPROC, glGetTextureImage)(textures[2], 0, GL_RGB, GL_UNSIGNED_BYTE,
                                                      sizeof atlasPicture, atlasPicture);
    // The texture's first row is the bottom of the drawing.
    std::string why;
    if (!writePng(options.atlasOut, atlasPicture + (atlasHeight - 1) * atlasWidth * 3, atlasWidth, atlasHeight, 3,
                  -(std::ptrdiff_t)atlasWidth * 3, &why)) {
        fprintf(stderr, "lumarq-still: %s\n", why.c_str());
        return 0;
    }
    return 1;
}

// The newest sum of the region into `sums`, for the sum files and the float average.
static void readNewestSum()
{
    const FrameRegion& r = kept.region;
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    GLFN(PFNGLGETTEXTURESUBIMAGEPROC, glGetTextureSubImage)(textures[1 - pingIndex], 0, r.x, r.y, 0, r.w, r.h, 1,
                                                            GL_RGBA, GL_FLOAT, sizeof sums, sums);
    if (kept.hasOdd)
        GLFN(PFNGLGETTEXTURESUBIMAGEPROC, glGetTextureSubImage)(oddTexture, 0, r.x, r.y, 0, r.w, r.h, 1, GL_RGBA,
                                                                GL_FLOAT, sizeof odd, odd);
}

// lumarq prints its compile reports on standard output; here standard output belongs to nobody's
// picture, so they go with the progress to standard error, or nowhere with --quiet. Returns the
// standard output to give back to restoreStandardOutput.
static int sendReportsAside()
{
    fflush(stdout);
    int savedStdout = dup(1);
    int reports = options.quiet ? open("/dev/null", O_WRONLY) : dup(2);
    dup2(reports, 1);
    close(reports);
    return savedStdout;
}

static void restoreStandardOutput(int savedStdout)
{
    fflush(stdout);
    dup2(savedStdout, 1);
    close(savedStdout);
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

// The denoiser's features of the region in their textures, once a run: from the --features file
// when it holds them, else drawn, and then written there for the next denoise of this region.
// Whatever is wrong with the file (another region, another fingerprint, damage) is said, and the
// features are drawn and the file replaced: features are deterministic, so the file is a cache.
// 1 when the features are in their textures; 0 when they had to be drawn and the features program
// did not build.
static int prepareFeatures()
{
    if (featuresDrawn)
        return 1;
    featuresDrawn = true;
    const FrameRegion& r = kept.region;
    const char* path = options.features.c_str();
    FeatureInfo info;
    info.region = r;
    if (!options.features.empty() && featureFingerprint(kept.fingerprint, denoiseSettings.positions, info.fingerprint)) {
        std::string why;
        if (readFeatureFile(path, &info, features, &why)) {
            loadFeatures(r.x, r.y, r.w, r.h, features);
            releaseFeatureBuffer();
            if (!options.quiet)
                fprintf(stderr, "lumarq-still: features read from %s\n", path);
            return 1;
        }
        if (access(path, F_OK) == 0)
            fprintf(stderr, "lumarq-still: not reading the features from %s: %s; drawing them and writing it again\n",
                    path, why.c_str());
    } else if (!options.features.empty()) {
        fprintf(stderr, "lumarq-still: cannot compute the features' fingerprint: drawing them, %s left as it is\n",
                path);
        if (!buildFeatureProgram())
            return 0;
        drawFeatures(r.x, r.y, r.w, r.h);
        featuresUnsaved = true;
        return 1;
    }
    double start = secondsNow();
    if (!buildFeatureProgram())
        return 0;
    drawFeatures(r.x, r.y, r.w, r.h);
    if (options.features.empty())
        return 1;
    readFeatures(r.x, r.y, r.w, r.h, features);
    std::string why;
    holdStopSignals();
    int written = writeFeatureFile(path, &info, features, &why);
    releaseStopSignals();
    releaseFeatureBuffer();
    if (!written) {
        fprintf(stderr, "lumarq-still: %s; the features are used all the same, and the next run draws them again\n",
                why.c_str());
        featuresUnsaved = true;
    } else if (!options.quiet) {
        fprintf(stderr, "lumarq-still: features drawn in %.2f s and written to %s\n", secondsNow() - start, path);
    }
    return 1;
}

// Denoises the sum held now, read into `sums` already, into `denoised` with its estimate (and the
// noise map, when one is asked for). Once for a set of passes; the features the first time.
static void denoiseHeld()
{
    long long held = passSetSize(&kept.passes), oddHeld = oddPassCount(&kept.passes);
    if (held == denoisedPasses)
        return;
    const FrameRegion& r = kept.region;
    // Made sure of before the passes.
    prepareFeatures();
    denoisePasses(textures[1 - pingIndex], oddTexture, (float)held, (float)oddHeld, r.x, r.y, r.w, r.h);
    // Read back only once the filter's passes have finished, as the sums are after every pass: the
    // benchmark, which drew and read back without one, was seen to get a texture's older contents.
    glFinish();
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    GLFN(PFNGLGETTEXTURESUBIMAGEPROC, glGetTextureSubImage)(denoiseTextures[textureDenoised], 0, r.x, r.y, 0, r.w,
                                                            r.h, 1, GL_RGBA, GL_FLOAT, sizeof denoised, denoised);
    denoisedPasses = held;
    float* map = options.noiseOut.empty() ? 0 : noiseMap;
    if (oddHeld >= denoisedNoiseFrom && held - oddHeld >= denoisedNoiseFrom) {
        denoisedNoise = estimateDenoisedNoise(&r, sums, held, denoised, map);
        return;
    }
    // Too few passes to tell: the map shows no figure anywhere rather than a hopeful one.
    denoisedNoise = -1.0;
    for (size_t i = 0; map && i < (size_t)r.w * r.h; i++)
        map[i] = -1.0f;
}

// The raw picture is what the presentation pass makes of the newest sum: the same average the
// window shows, over the passes the sum holds. The denoised one goes through the same pass, from
// the denoised average.
static int writePicture(const std::string& path, bool denoisedPicture, std::string* why)
{
    const FrameRegion& r = kept.region;
    glBindTexture(GL_TEXTURE_2D, denoisedPicture ? denoiseTextures[textureDenoised] : textures[1 - pingIndex]);
    presentationPass(denoisedPicture ? 1.0f : (float)passSetSize(&kept.passes));
    glFinish();
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(r.x, r.y, r.w, r.h, GL_RGB, GL_UNSIGNED_BYTE, picture);
    // GL rows run bottom-up, an image file's top-down.
    return writePng(path, picture + (r.h - 1) * r.w * 3, r.w, r.h, 3, -(std::ptrdiff_t)r.w * 3, why);
}

// One output's save. A stop signal that arrives meanwhile waits until the file is whole.
enum Output { outputSum, outputCheckpoint, outputFloat, outputNoiseMap, outputPicture, outputRaw, outputCount };

static const std::string& outputPath(int which)
{
    const std::string* paths[outputCount] = {&options.sumOut, &options.checkpoint, &options.floatOut,
                                             &options.noiseOut, &options.out, &options.rawOut};
    return *paths[which];
}

// How the lists of files written name an output: "-" is no file name.
static std::string outputName(int which)
{
    return outputPath(which) == "-" ? "standard output" : outputPath(which);
}

static bool outputWanted(int which)
{
    return which == outputPicture ? pictureWanted() : !outputPath(which).empty();
}

static int saveOutput(int which)
{
    std::string why;
    if (which == outputCheckpoint && !checkpointStillOurs(&why)) {
        fprintf(stderr, "lumarq-still: %s\n", why.c_str());
        return 0;
    }
    holdStopSignals();
    int ok = which == outputPicture    ? writePicture(options.out, options.denoise, &why)
             : which == outputRaw      ? writePicture(options.rawOut, false, &why)
             : which == outputFloat    ? writeAverageFile(options.floatOut.c_str(), &kept.region,
                                                          options.denoise ? denoised : sums,
                                                          options.denoise ? 1.0f : (float)passSetSize(&kept.passes), &why)
             : which == outputNoiseMap ? writeNoiseMap(options.noiseOut.c_str(), &kept.region, noiseMap, &why)
                                       : writeSumFile(outputPath(which).c_str(), &kept, sums, odd, &why);
    if (ok && which == outputCheckpoint) {
        checkpointOnDisk = true;
        checkpointPasses = kept.passes;
        // A run started just now may have taken the new file up already: it is that run's now.
        if (!lockCheckpointFile()) {
            checkpointTaken = true;
            fprintf(stderr, "lumarq-still: another run has taken up the checkpoint %s since this run wrote it: this "
                            "run writes no checkpoint from now on\n",
                    options.checkpoint.c_str());
        }
    }
    releaseStopSignals();
    if (!ok)
        fprintf(stderr, "lumarq-still: %s\n", why.c_str());
    return ok;
}

// The line a second stop signal writes while the passes are drawn: nothing is saved then, and
// only a checkpoint keeps what was drawn before.
static void notePassesInFlight()
{
    std::string kept = checkpointOnDisk && !checkpointTaken
                           ? "; the checkpoint " + options.checkpoint + " keeps passes " +
                                 formatPassSet(&checkpointPasses).substr(0, 200)
                           : "";
    setStopNote("lumarq-still: ended by a second stop signal before saving: wrote nothing" + kept + "\n");
}

// What a run ended now leaves: the outputs written, and those failed or still to come from `next`.
static std::string stopNoteAfter(const std::string& written, const std::string& failed, int next)
{
    std::string left = failed;
    for (int which = next; which < outputCount; which++)
        if (outputWanted(which))
            left += (left.empty() ? "" : ", ") + outputName(which);
    return "lumarq-still: ended by a second stop signal: wrote " + (written.empty() ? "nothing" : written) +
           (left.empty() ? "" : "; did not write " + left) + "\n";
}

// Every output asked for, for the passes held now. The names of those written go in *written,
// and when some could not be, one line tells which were and which were not.
static int saveOutputs(std::string* written)
{
    // A run that drew no pass holds in `sums` and `odd` the very sum it uploaded.
    if (tracerWanted)
        readNewestSum();
    // The estimate takes about a second of CPU over the full frame. A run that neither prints it
    // nor writes a file that carries it (a sum, the average, the noise map) does without it: the
    // picture a farm writes from its merged sum comes that much sooner.
    bool noiseUsed = !options.quiet || !options.sumOut.empty() || !options.checkpoint.empty() ||
                     !options.floatOut.empty() || !options.noiseOut.empty() || options.noiseTarget > 0.0;
    kept.noise = noiseUsed ? (float)estimateKept() : -1.0f;
    if (options.denoise)
        denoiseHeld();
    std::string failed;
    // The line a second stop signal writes if it ends the run changes only while the signals
    // wait, so it tells the files as they are; between two saves, a stop that came during the
    // first takes effect.
    holdStopSignals();
    setStopNote(stopNoteAfter(*written, failed, 0));
    for (int which = 0; which < outputCount; which++) {
        if (!outputWanted(which))
            continue;
        std::string& list = saveOutput(which) ? *written : failed;
        list += (list.empty() ? "" : ", ") + outputName(which);
        setStopNote(stopNoteAfter(*written, failed, which + 1));
        releaseStopSignals();
        holdStopSignals();
    }
    releaseStopSignals();
    setStopNote("");
    if (!failed.empty()) {
        fprintf(stderr, "lumarq-still: wrote %s; did not write %s\n", written->empty() ? "nothing" : written->c_str(),
                failed.c_str());
        return 0;
    }
    return 1;
}

// What ended the drawing, for the end line.
enum Ending { endedByPasses, endedBySeconds, endedByTarget, endedOtherwise };

// The progress line's word on the noise: the estimate, and with a target, the passes it still needs.
// The passes the job is expected to draw in all go in *expected.
static std::string noiseNote(double noise, int drawn, int* expected)
{
    if (noise < 0.0)
        return "";
    std::string note = "noise " + describeNoise(noise);
    if (options.denoise && options.noiseTarget > 0.0 && denoisedNoise >= 0.0) {
        note += ", denoised " + describeNoise(denoisedNoise);
        // The denoised error falls about as the raw one does (the filter's part of it is noise
        // too): the same rule tells the passes still needed.
        noise = denoisedNoise;
    }
    if (options.noiseTarget > 0.0) {
        long long held = passSetSize(&kept.passes);
        long long more = passesForNoise(held, noise, options.noiseTarget) - held;
        // The next check is the earliest the run can stop.
        long long toCheck = held < noiseCheckFrom ? noiseCheckFrom - held : (noiseCheckEvery - held % noiseCheckEvery) % noiseCheckEvery;
        if (more < toCheck)
            more = toCheck;
        note += ", about " + std::to_string(more) + " more pass" + (more == 1 ? "" : "es") + " to " +
                describeNoise(options.noiseTarget);
        if (drawn + more < *expected)
            *expected = (int)(drawn + more);
    }
    return note;
}

// Draws the job's passes until they are done, the time budget is spent, the noise target is met
// or a stop signal came; checkpoints and pictures along the way. The seconds spent drawing.
static double renderPasses(int* drawn, Ending* ending)
{
    bool terminal = !options.quiet && isatty(2);
    double start = secondsNow(), lastCheckpoint = start, lastPicture = start;
    int total = job.last - job.first + 1;
    float elapsed = 0.0f;
    int expected = total;   // the passes the noise target is expected to take, when fewer
    std::string note;
    *drawn = 0;
    *ending = endedByPasses;
    notePassesInFlight();
    for (int k = job.first; k <= job.last && !stopSignal; k++) {
        // Pass k is drawn with the pass number k, wherever the range starts.
        passCount = (float)(k - 1);
        renderFrame(elapsed);
        // The odd half takes the pass in from the two sums before the next pass overwrites one.
        if (passCount != (float)(k - 1) && kept.hasOdd && (k & 1))
            addOddPass();
        // The driver queues the passes; only a finished one counts for the time and the budget.
        glFinish();
        elapsed = (float)(secondsNow() - start);
        if (passCount == (float)(k - 1)) {
            // Only a build with the limits enforced closes the gate.
            fprintf(stderr, "%slumarq-still: this build stops drawing at %d passes or %.0f seconds\n",
                    terminal ? "\n" : "", maxFrames, maxPrecalcSeconds);
            *ending = endedOtherwise;
            break;
        }
        addPassRange(&kept.passes, k, k);
        ++*drawn;
        long long held = passSetSize(&kept.passes);
        bool noiseDue = kept.hasOdd && held >= noiseCheckFrom && held % noiseCheckEvery == 0;
        bool reached = false;
        if (noiseDue) {
            readNewestSum();
            double noise = estimateKept();
            // With --denoise the target is the denoised picture's: it is what the run writes.
            if (options.denoise && options.noiseTarget > 0.0)
                denoiseHeld();
            reached = targetReached(options.denoise ? denoisedNoise : noise);
            expected = total;
            note = noiseNote(noise, *drawn, &expected);
        }
        if (!options.quiet)
            showProgress(*drawn, total, expected, elapsed, terminal, note);
        if (reached) {
            *ending = endedByTarget;
            break;
        }
        if (options.seconds > 0.0 && elapsed >= options.seconds) {
            if (k < job.last)
                *ending = endedBySeconds;
            break;
        }
        double now = secondsNow();
        bool more = k < job.last && !stopSignal;
        bool checkpointDue = more && !options.checkpoint.empty() && now - lastCheckpoint >= options.checkpointEvery;
        bool pictureDue = more && options.writeEvery > 0.0 && now - lastPicture >= options.writeEvery;
        if (!noiseDue && (checkpointDue || (pictureDue && (!options.floatOut.empty() || options.denoise))))
            readNewestSum();
        if (checkpointDue) {
            // The note changes while the stops wait, so a second one tells the checkpoint as it is.
            holdStopSignals();
            if (saveOutput(outputCheckpoint) && !options.quiet)
                fprintf(stderr, "%slumarq-still: checkpoint %s: passes %s\n", terminal ? "\n" : "",
                        options.checkpoint.c_str(), formatPassSet(&kept.passes).c_str());
            notePassesInFlight();
            releaseStopSignals();
            lastCheckpoint = secondsNow();
            // Drawing on with nowhere to keep the passes would only waste the job's time.
            if (checkpointTaken) {
                *ending = endedOtherwise;
                break;
            }
        }
        if (pictureDue) {
            if (options.denoise)
                denoiseHeld();
            if (pictureWanted())
                saveOutput(outputPicture);
            if (!options.rawOut.empty())
                saveOutput(outputRaw);
            if (!options.floatOut.empty())
                saveOutput(outputFloat);
            lastPicture = secondsNow();
        }
    }
    if (stopSignal)
        *ending = endedOtherwise;
    endProgress(terminal);
    return secondsNow() - start;
}

static int run()
{
    if (!initWindow(&WindowState)) {
        fprintf(stderr, "lumarq-still: no usable OpenGL: %s\n", headlessError);
        return exitFailed;
    }
    int savedStdout = sendReportsAside();
    double start = secondsNow();
    // The sample fingerprint takes the tracer's text, not its compiled program.
    tracerWanted = job.first <= job.last;
    initResources();
    // The half-sum pass reports its compile like the others: never onto a picture on standard output.
    int halvesBuilt = initHalves();
    // The denoiser's programs and textures exist only in a run that asks for them.
    int denoiserBuilt = options.denoise || !options.features.empty() ? initDenoiser() : 1;
    restoreStandardOutput(savedStdout);
    if ((tracerWanted && !checkProgram(accumulationProgram, "path-tracing")) ||
        !checkProgram(presentationProgram, "presentation"))
        return exitFailed;
    if (!halvesBuilt) {
        fprintf(stderr, "lumarq-still: the half-sum pass did not build; the driver says nothing more\n");
        return exitFailed;
    }
    if (!denoiserBuilt) {
        fprintf(stderr, "lumarq-still: the denoiser's programs did not build (the compile reports above say why); "
                        "run without --denoise and --features for the raw picture\n");
        return exitFailed;
    }
    if (!sampleFingerprint(kept.fingerprint)) {
        fprintf(stderr, "lumarq-still: cannot compute the fingerprint of the shader and atlas\n");
        return exitFailed;
    }
    if (resuming && strcmp(kept.fingerprint, source.fingerprint)) {
        fprintf(stderr,
                "lumarq-still: cannot resume from %s: it was drawn by another shader or glyph atlas (fingerprint "
                "%s; this run's is %s)\n",
                sourcePath, source.fingerprint, kept.fingerprint);
        return exitBadInput;
    }
    fputs(resumeNote.c_str(), stderr);
    snprintf(kept.version, sizeof kept.version, "%s", LUMARQ_VERSION);
    snprintf(kept.mapping, sizeof kept.mapping, "%s", passMappingName);
    snprintf(kept.renderer, sizeof kept.renderer, "%s", (const char*)glGetString(GL_RENDERER));
    glFinish();
    double startup = secondsNow() - start;
    if (!options.atlasOut.empty() && !writeAtlas())
        return exitFailed;

    const FrameRegion& r = kept.region;
    if (resuming)
        GLFN(PFNGLTEXTURESUBIMAGE2DPROC, glTextureSubImage2D)(textures[1 - pingIndex], 0, r.x, r.y, r.w, r.h, GL_RGBA,
                                                            GL_FLOAT, sums);
    // Only the passes and the denoiser read the odd half on the GPU.
    if (resuming && kept.hasOdd && (tracerWanted || options.denoise))
        GLFN(PFNGLTEXTURESUBIMAGE2DPROC, glTextureSubImage2D)(oddTexture, 0, r.x, r.y, r.w, r.h, GL_RGBA, GL_FLOAT,
                                                            odd);
    // Both passes touch only the region; the shader reads its pixel from gl_FragCoord alone, so
    // what is inside comes out as in the full frame.
    glEnable(GL_SCISSOR_TEST);
    glScissor(r.x, r.y, r.w, r.h);
    // The features are made sure of before the passes: a features program that does not build
    // ends the run before it draws anything. Asked for without --denoise, they are kept for a later
    // denoise, and with --passes 0 and no sum they are the whole run.
    if (options.denoise || !options.features.empty()) {
        if (!prepareFeatures())
            return exitFailed;
        if (!options.denoise && featuresOnly())
            return featuresUnsaved ? exitFailed : exitDone;
    }
    // A job started again after its denoised picture met the target has nothing left to draw.
    if (resuming && options.denoise && options.noiseTarget > 0.0 && passSetSize(&kept.passes) >= noiseCheckFrom &&
        job.first <= job.last) {
        readNewestSum();
        denoiseHeld();
        if (targetReached(denoisedNoise)) {
            fprintf(stderr, "lumarq-still: %s holds passes %s, and their denoised noise, %s, meets the target of %s: "
                            "drawing none; writing the outputs\n",
                    sourcePath, formatPassSet(&kept.passes).c_str(), describeNoise(denoisedNoise).c_str(),
                    describeNoise(options.noiseTarget).c_str());
            job = {1, 0};
        }
    }
    int drawn = 0;
    Ending ending = endedByPasses;
    double seconds = renderPasses(&drawn, &ending);

    int stop = stopSignal;
    if (stop && passSetSize(&kept.passes) == 0) {
        fprintf(stderr, "lumarq-still: stopped by %s before the first pass: nothing to write\n", signalName(stop));
        return 128 + stop;
    }
    std::string written;
    int saved = saveOutputs(&written);
    if (stop)
        fprintf(stderr, "lumarq-still: stopped by %s after %d pass%s: kept passes %s in %s\n", signalName(stop), drawn,
                drawn == 1 ? "" : "es", formatPassSet(&kept.passes).c_str(),
                written.empty() ? "no file" : written.c_str());
    if (!saved || featuresUnsaved)
        return exitFailed;
    std::string noise = kept.noise >= 0.0f ? ", noise " + describeNoise(kept.noise) : "";
    if (options.denoise && denoisedNoise >= 0.0)
        noise += ", denoised " + describeNoise(denoisedNoise);
    else if (options.denoise && kept.noise >= 0.0f)
        noise += ", the denoised noise needs " + std::to_string(denoisedNoiseFrom) + " passes in each half";
    if (!options.quiet && drawn > 0) {
        // With a target or a time budget, more than one thing could have ended the run: say which.
        std::string why;
        if (options.noiseTarget > 0.0 && ending == endedByTarget)
            why = "; the noise target of " + describeNoise(options.noiseTarget) + " is met";
        else if (ending == endedBySeconds)
            why = "; the --seconds budget ended it" +
                  (options.noiseTarget > 0.0 ? " before the noise target of " + describeNoise(options.noiseTarget)
                                             : std::string());
        else if (options.noiseTarget > 0.0 && ending == endedByPasses)
            why = "; --passes ended it before the noise target of " + describeNoise(options.noiseTarget);
        double samples = (double)drawn * r.w * r.h;
        fprintf(stderr, "lumarq-still: %d pass%s, %.2f s (start-up %.2f s), %.0f samples per second%s%s\n", drawn,
                drawn == 1 ? "" : "es", seconds, startup, samples / seconds, noise.c_str(), why.c_str());
    } else if (!options.quiet && !noise.empty()) {
        fprintf(stderr, "lumarq-still: passes %s%s\n", formatPassSet(&kept.passes).c_str(), noise.c_str());
    }
    return stop ? 128 + stop : exitDone;
}

int main(int argc, char** argv)
{
    // A reader that went away is a failed write, told like any other, never a silent death that
    // costs the picture; a file-size limit is one too.
    signal(SIGPIPE, SIG_IGN);
    ignoreFileSizeSignal();
    int status = 0;
    if (!parseOptions(argc, argv, &status))
        return status;
    if (!checkOutputs(&status))
        return status;
    if (!planPasses())
        return exitBadInput;
    catchStopSignals();
    status = run();
    closeWindow(&WindowState);
    return status;
}
