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
#include <sys/stat.h>
#include <unistd.h>

#include "app/still.h"
#include "atlas/atlas.h"
#include "gpu/fingerprint.h"
#include "gpu/gl.h"
#include "gpu/gpu.h"
#include "gpu/settings.h"
#include "image/exr.h"
#include "image/output.h"
#include "image/png.h"
#include "window/headless.h"
#include "window/window.h"

#ifndef LUMARQ_VERSION
#define LUMARQ_VERSION "unknown"
#endif

// Read-back room for the whole frame at most: the newest sum as RGBA floats, the picture as RGB
// bytes, and the atlas as RGB bytes.
static float sums[renderWidth * renderHeight * 4];
// The odd-numbered passes' half of a resumed sum, carried to the files written from it while no
// pass is added to it.
static float odd[renderWidth * renderHeight * 4];
static unsigned char picture[renderWidth * renderHeight * 3];
static unsigned char atlasPicture[atlasWidth * atlasHeight * 3];

static SumInfo source;     // the sum this run starts from, when it resumes one
static bool resuming;
static const char* sourcePath;
static SumInfo kept;       // what the sum holds now: its passes grow with every pass drawn
static PassRange job;      // the passes this run draws; job.last < job.first when none

static bool sameRegion(const FrameRegion& a, const FrameRegion& b)
{
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

static std::string describeRegion(const FrameRegion& r)
{
    return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.w) + "," + std::to_string(r.h);
}

static std::string describeRange(const PassRange& r)
{
    return r.first == r.last ? std::to_string(r.first) : std::to_string(r.first) + "-" + std::to_string(r.last);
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
    // A checkpoint behind a dangling link does not exist yet: the first write creates it there.
    struct stat st;
    resuming = !options.resume.empty() || (!options.checkpoint.empty() && stat(options.checkpoint.c_str(), &st) == 0);
    sourcePath = !options.resume.empty() ? options.resume.c_str() : options.checkpoint.c_str();
    clearPassSet(&kept.passes);
    kept.region = options.region;
    kept.noise = -1.0f;
    job = whole;
    if (!resuming)
        return 1;

    std::string why;
    if (!readSumFile(sourcePath, &source, sums, odd, &why)) {
        fprintf(stderr, "lumarq-still: cannot resume from %s: %s\n", sourcePath, why.c_str());
        return 0;
    }
    std::string notice = olderSumFileNotice(sourcePath, &source);
    if (!notice.empty())
        fprintf(stderr, "lumarq-still: %s\n", notice.c_str());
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
    kept.hasOdd = source.hasOdd;
    kept.noise = source.noise;
    std::string held = formatPassSet(&source.passes);
    if (!options.resume.empty()) {
        int first = options.firstPassGiven ? options.firstPass : lastPass(&source.passes) + 1;
        job = {first, first + options.passes - 1};
        PassSet asked;
        clearPassSet(&asked);
        int shared = 0;
        if (job.last > lastPassNumber) {
            fprintf(stderr,
                    "lumarq-still: %s ends at pass %d: %d more passes reach past pass %d, after which the random "
                    "numbers would repeat those of earlier passes\n",
                    sourcePath, lastPass(&source.passes), options.passes, (int)lastPassNumber);
            return 0;
        }
        if (options.passes > 0 && addPassRange(&asked, job.first, job.last) &&
            passSetsOverlap(&asked, &source.passes, &shared)) {
            fprintf(stderr, "lumarq-still: cannot resume from %s: it already holds pass %d of the passes %s asked for\n",
                    sourcePath, shared, describeRange(job).c_str());
            return 0;
        }
        fprintf(stderr, "lumarq-still: resuming from %s: it holds passes %s; %s\n", sourcePath, held.c_str(),
                options.passes ? ("drawing passes " + describeRange(job)).c_str() : "drawing none");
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
    if (job.first > job.last)
        fprintf(stderr, "lumarq-still: resuming from %s: it holds passes %s, all of this job's; writing the outputs\n",
                sourcePath, held.c_str());
    else
        fprintf(stderr, "lumarq-still: resuming from %s: it holds passes %s; drawing passes %s\n", sourcePath,
                held.c_str(), describeRange(job).c_str());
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
}

// The picture is what the presentation pass makes of the newest sum: the same average the window
// shows, over the passes the sum holds.
static int writePicture(std::string* why)
{
    const FrameRegion& r = kept.region;
    glBindTexture(GL_TEXTURE_2D, textures[1 - pingIndex]);
    presentationPass((float)passSetSize(&kept.passes));
    glFinish();
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(r.x, r.y, r.w, r.h, GL_RGB, GL_UNSIGNED_BYTE, picture);
    // GL rows run bottom-up, an image file's top-down.
    return writePng(options.out, picture + (r.h - 1) * r.w * 3, r.w, r.h, 3, -(std::ptrdiff_t)r.w * 3, why);
}

// One output's save. A stop signal that arrives meanwhile waits until the file is whole.
enum Output { outputSum, outputCheckpoint, outputFloat, outputPicture, outputCount };

static const std::string& outputPath(int which)
{
    const std::string* paths[outputCount] = {&options.sumOut, &options.checkpoint, &options.floatOut, &options.out};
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
    holdStopSignals();
    int ok = which == outputPicture ? writePicture(&why)
             : which == outputFloat ? writeAverageFile(options.floatOut.c_str(), &kept.region, sums,
                                                       (float)passSetSize(&kept.passes), &why)
                                    : writeSumFile(outputPath(which).c_str(), &kept, sums, odd, &why);
    releaseStopSignals();
    if (!ok)
        fprintf(stderr, "lumarq-still: %s\n", why.c_str());
    return ok;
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
    readNewestSum();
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

// Draws the job's passes until they are done, the time budget is spent or a stop signal came;
// checkpoints and pictures along the way. The seconds spent drawing.
static double renderPasses(int* drawn)
{
    bool terminal = !options.quiet && isatty(2);
    double start = secondsNow(), lastCheckpoint = start, lastPicture = start;
    int total = job.last - job.first + 1;
    float elapsed = 0.0f;
    *drawn = 0;
    for (int k = job.first; k <= job.last && !stopSignal; k++) {
        // Pass k is drawn with the pass number k, wherever the range starts.
        passCount = (float)(k - 1);
        renderFrame(elapsed);
        // The driver queues the passes; only a finished one counts for the time and the budget.
        glFinish();
        elapsed = (float)(secondsNow() - start);
        if (passCount == (float)(k - 1)) {
            // Only a build with the limits enforced closes the gate.
            fprintf(stderr, "%slumarq-still: this build stops drawing at %d passes or %.0f seconds\n",
                    terminal ? "\n" : "", maxFrames, maxPrecalcSeconds);
            break;
        }
        addPassRange(&kept.passes, k, k);
        // The passes drawn here are in no half yet: the halves and their noise no longer describe the sum.
        kept.hasOdd = false;
        kept.noise = -1.0f;
        ++*drawn;
        if (!options.quiet)
            showProgress(*drawn, total, elapsed, terminal);
        if (options.seconds > 0.0 && elapsed >= options.seconds)
            break;
        double now = secondsNow();
        bool more = k < job.last && !stopSignal;
        bool checkpointDue = more && !options.checkpoint.empty() && now - lastCheckpoint >= options.checkpointEvery;
        bool pictureDue = more && options.writeEvery > 0.0 && now - lastPicture >= options.writeEvery;
        if (checkpointDue || (pictureDue && !options.floatOut.empty()))
            readNewestSum();
        if (checkpointDue) {
            if (saveOutput(outputCheckpoint) && !options.quiet)
                fprintf(stderr, "%slumarq-still: checkpoint %s: passes %s\n", terminal ? "\n" : "",
                        options.checkpoint.c_str(), formatPassSet(&kept.passes).c_str());
            lastCheckpoint = secondsNow();
        }
        if (pictureDue) {
            if (pictureWanted())
                saveOutput(outputPicture);
            if (!options.floatOut.empty())
                saveOutput(outputFloat);
            lastPicture = secondsNow();
        }
    }
    endProgress(terminal);
    return secondsNow() - start;
}

static int run()
{
    if (!initWindow(&WindowState)) {
        fprintf(stderr, "lumarq-still: no usable OpenGL: %s\n", headlessError);
        return exitFailed;
    }
    // lumarq prints its compile reports on standard output; here standard output belongs to
    // nobody's picture, so they go with the progress to standard error, or nowhere with --quiet.
    fflush(stdout);
    int savedStdout = dup(1);
    int reports = options.quiet ? open("/dev/null", O_WRONLY) : dup(2);
    dup2(reports, 1);
    close(reports);
    double start = secondsNow();
    initResources();
    fflush(stdout);
    dup2(savedStdout, 1);
    close(savedStdout);
    if (!checkProgram(accumulationProgram, "path-tracing") || !checkProgram(presentationProgram, "presentation"))
        return exitFailed;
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
    snprintf(kept.version, sizeof kept.version, "%s", LUMARQ_VERSION);
    snprintf(kept.renderer, sizeof kept.renderer, "%s", (const char*)glGetString(GL_RENDERER));
    glFinish();
    double startup = secondsNow() - start;
    if (!options.atlasOut.empty() && !writeAtlas())
        return exitFailed;

    const FrameRegion& r = kept.region;
    if (resuming)
        GLFN(PFNGLTEXTURESUBIMAGE2DPROC, glTextureSubImage2D)(textures[1 - pingIndex], 0, r.x, r.y, r.w, r.h, GL_RGBA,
                                                            GL_FLOAT, sums);
    // Both passes touch only the region; the shader reads its pixel from gl_FragCoord alone, so
    // what is inside comes out as in the full frame.
    glEnable(GL_SCISSOR_TEST);
    glScissor(r.x, r.y, r.w, r.h);
    int drawn = 0;
    double seconds = renderPasses(&drawn);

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
    if (!saved)
        return exitFailed;
    if (!options.quiet && drawn > 0) {
        double samples = (double)drawn * r.w * r.h;
        fprintf(stderr, "lumarq-still: %d pass%s, %.2f s (start-up %.2f s), %.0f samples per second\n", drawn,
                drawn == 1 ? "" : "es", seconds, startup, samples / seconds);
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
