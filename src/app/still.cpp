// lumarq-still: renders lumarq's picture with no display and keeps it as image files.
//
//   lumarq-still --passes 64 --out picture.png --float-out picture.exr
//   lumarq-still --passes 512 --share 3/16 --checkpoint part-3.exr
//   lumarq-still --resume merged.exr --passes 0 --out picture.png
//
// The start-up and the frames are lumarq's own (initResources, the frame's passes) on the headless
// EGL context, whose 1920 x 1080 pbuffer stands where the window's back buffer would be. Pass k is
// the pass drawn with the pass number k, and its samples depend on nothing else that changes
// between runs: so a range of passes can be drawn anywhere, kept as a sum file, resumed and merged,
// and the sum of ranges that cover 1..N is the sum of one run of N passes.
//
// The run: plan the passes (still_resume, by the rules of still_plan), start the GPU, draw them with
// the noise checks and the saves along the way (still_save), save every output (still_end) and say
// how it went. The sum held and its estimate are still_held's, the checkpoint still_checkpoint's,
// the features and the denoised picture still_denoise's.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "app/still_run.h"
#include "gpu/denoise.h"
#include "gpu/fingerprint.h"
#include "gpu/gpu.h"
#include "gpu/halves.h"
#include "gpu/readback.h"
#include "gpu/settings.h"
#include "image/noise.h"
#include "image/output.h"
#include "window/headless.h"
#include "window/window.h"

#ifndef LUMARQ_VERSION
#define LUMARQ_VERSION "unknown"
#endif

// A program that did not link would draw black: say so instead of writing a black picture.
static int checkProgram(unsigned program, const char* what)
{
    static char log[4096];
    if (programLinked(program, log, sizeof log))
        return 1;
    fprintf(stderr, "lumarq-still: the %s program did not build; the driver says:\n%s\n", what, log);
    return 0;
}

// The context, the programs and the textures, the fingerprint the sum is drawn with; the seconds
// it took in *startup. 0 with the exit status in *status.
static int startGpu(double* startup, int* status)
{
    *status = exitFailed;
    if (!initWindow(&WindowState)) {
        fprintf(stderr, "lumarq-still: no usable OpenGL: %s\n", headlessError);
        return 0;
    }
    int savedStdout = sendReportsAside();
    double start = secondsNow();
    // The sample fingerprint takes the tracer's text, not its compiled program.
    tracerWanted = plan.job.first <= plan.job.last;
    initResources();
    // The fingerprint before the denoiser's textures are made: the features file it names is read
    // meanwhile.
    SumInfo& kept = held.kept;
    bool fingerprinted = sampleFingerprint(kept.fingerprint);
    if (fingerprinted)
        startReadingFeatures();
    // The half-sum pass reports its compile like the others: never onto a picture on standard output.
    int halvesBuilt = initHalves();
    // The denoiser's programs and textures exist only in a run that asks for them.
    int denoiserBuilt = options.denoise || !options.features.empty() ? initDenoiser() : 1;
    restoreStandardOutput(savedStdout);
    if ((tracerWanted && !checkProgram(accumulationProgram, "path-tracing")) ||
        !checkProgram(presentationProgram, "presentation"))
        return 0;
    if (!halvesBuilt) {
        fprintf(stderr, "lumarq-still: the half-sum pass did not build; the driver says nothing more\n");
        return 0;
    }
    if (!denoiserBuilt) {
        fprintf(stderr, "lumarq-still: the denoiser's programs did not build (the compile reports above say why); "
                        "run without --denoise and --features for the raw picture\n");
        return 0;
    }
    if (!fingerprinted) {
        fprintf(stderr, "lumarq-still: cannot compute the fingerprint of the shader and atlas\n");
        return 0;
    }
    if (plan.resuming && strcmp(kept.fingerprint, plan.source.fingerprint)) {
        fprintf(stderr,
                "lumarq-still: cannot resume from %s: it was drawn by another shader or glyph atlas (fingerprint "
                "%s; this run's is %s)\n",
                plan.sourcePath.c_str(), plan.source.fingerprint, kept.fingerprint);
        *status = exitBadInput;
        return 0;
    }
    fputs(plan.note.c_str(), stderr);
    snprintf(kept.version, sizeof kept.version, "%s", LUMARQ_VERSION);
    snprintf(kept.mapping, sizeof kept.mapping, "%s", passMappingName);
    snprintf(kept.renderer, sizeof kept.renderer, "%s", rendererName());
    finishPasses();
    *startup = secondsNow() - start;
    return options.atlasOut.empty() || writeAtlas();
}

// The resumed sum in the textures, the passes confined to the region, the features made sure of.
// 0 with the exit status in *status when the run ends there.
static int prepareDrawing(int* status)
{
    // Only the passes and the denoiser read the odd half on the GPU.
    if (plan.resuming)
        uploadHeldSum(held.kept.hasOdd && (tracerWanted || options.denoise));
    // Both passes touch only the region; the shader reads its pixel from gl_FragCoord alone, so
    // what is inside comes out as in the full frame.
    confinePasses(held.kept.region);
    // The features are made sure of before the passes: a features program that does not build
    // ends the run before it draws anything. Asked for without --denoise, they are kept for a later
    // denoise, and with --passes 0 and no sum they are the whole run.
    if (options.denoise || !options.features.empty()) {
        *status = exitFailed;
        if (!prepareFeatures())
            return 0;
        // Incomplete features are no use to anyone: the run ends there, and what it started from
        // is on disk as it was.
        if (denoising.featuresStopped) {
            fprintf(stderr, "lumarq-still: stopped by %s while the features were drawn: wrote nothing%s\n",
                    signalName(stopSignal), checkpointKeeps().c_str());
            *status = 128 + stopSignal;
            return 0;
        }
        // For a denoise the features file is a cache: one that cannot be kept is a notice.
        *status = denoising.featuresUnsaved && !options.denoise ? exitFailed : exitDone;
        if (!options.denoise && featuresOnly()) {
            if (stopSignal && !denoising.featuresUnsaved) {
                fprintf(stderr, "lumarq-still: stopped by %s: the features are in %s\n", signalName(stopSignal),
                        options.features.c_str());
                *status = 128 + stopSignal;
            }
            return 0;
        }
    }
    // A job started again after its denoised picture met the target has nothing left to draw.
    if (plan.resuming && options.denoise && options.noiseTarget > 0.0 && heldPasses() >= noiseCheckFrom &&
        plan.job.first <= plan.job.last) {
        readHeldSum();
        denoiseHeld();
        if (noiseTargetMet(options, heldPasses(), denoising.noise)) {
            fprintf(stderr, "lumarq-still: %s holds passes %s, and their denoised noise, %s, meets the target of %s: "
                            "drawing none; writing the outputs\n",
                    plan.sourcePath.c_str(), formatPassSet(&held.kept.passes).c_str(),
                    describeNoise(denoising.noise).c_str(), describeNoise(options.noiseTarget).c_str());
            plan.job = {1, 0};
        }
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
    if (options.denoise && options.noiseTarget > 0.0 && denoising.noise >= 0.0) {
        note += ", denoised " + describeNoise(denoising.noise);
        // The denoised error falls about as the raw one does (the filter's part of it is noise
        // too): the same rule tells the passes still needed.
        noise = denoising.noise;
    }
    if (options.noiseTarget > 0.0) {
        long long passes = heldPasses();
        long long more = passesForNoise(passes, noise, options.noiseTarget) - passes;
        // The next check is the earliest the run can stop.
        long long toCheck = passes < noiseCheckFrom ? noiseCheckFrom - passes
                                                    : (noiseCheckEvery - passes % noiseCheckEvery) % noiseCheckEvery;
        if (more < toCheck)
            more = toCheck;
        // Past the last pass number no run could draw them: a figure that large would only mislead.
        if (passes + more > lastPassNumber)
            note += ", more passes than a sum can hold (to pass " + std::to_string((int)lastPassNumber) + ") to " +
                    describeNoise(options.noiseTarget);
        else
            note += ", about " + std::to_string(more) + " more pass" + (more == 1 ? "" : "es") + " to " +
                    describeNoise(options.noiseTarget);
        // *expected comes in as the most the run may draw: say when that ends it first.
        if (drawn + more < *expected)
            *expected = (int)(drawn + more);
        else
            note += "; --passes ends the run first";
    }
    return note;
}

// At a check pass: the estimate, the note it gives the progress line, and whether the target is
// met. With --denoise the target is the denoised picture's: it is what the run writes.
static bool checkNoise(int drawn, int total, int* expected, std::string* note)
{
    readHeldSum();
    double noise = estimateHeld();
    if (options.denoise && options.noiseTarget > 0.0)
        denoiseHeld();
    bool reached = noiseTargetMet(options, heldPasses(), options.denoise ? denoising.noise : noise);
    *expected = total;
    *note = noiseNote(noise, drawn, expected);
    return reached;
}

// Draws the job's passes until they are done, the time budget is spent, the noise target is met
// or a stop signal came; checkpoints and pictures along the way. The seconds spent drawing.
static double renderPasses(int* drawn, Ending* ending)
{
    const PassRange job = plan.job;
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
        int passDrawn = drawPass(k, elapsed);
        // The odd half takes the pass in from the two sums before the next pass overwrites one.
        if (passDrawn && held.kept.hasOdd && (k & 1))
            addOddPass();
        // The driver queues the passes; only a finished one counts for the time and the budget.
        finishPasses();
        elapsed = (float)(secondsNow() - start);
        if (!passDrawn) {
            // Only a build with the limits enforced closes the gate.
            fprintf(stderr, "%slumarq-still: this build stops drawing at %d passes or %.0f seconds\n",
                    terminal ? "\n" : "", maxFrames, maxPrecalcSeconds);
            *ending = endedOtherwise;
            break;
        }
        addPassRange(&held.kept.passes, k, k);
        ++*drawn;
        bool reached = held.kept.hasOdd && noiseCheckDue(heldPasses()) && checkNoise(*drawn, total, &expected, &note);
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
        bool pictureDue = more && options.writeEvery > 0.0 && now - lastPicture >= options.writeEvery;
        if (more && !options.checkpoint.empty() && now - lastCheckpoint >= options.checkpointEvery) {
            bool kept = saveCheckpointAlongTheWay(terminal);
            lastCheckpoint = secondsNow();
            // Drawing on with nowhere to keep the passes would only waste the job's time.
            if (!kept) {
                *ending = endedOtherwise;
                break;
            }
        }
        if (pictureDue) {
            savePicturesAlongTheWay();
            lastPicture = secondsNow();
        }
    }
    if (stopSignal)
        *ending = endedOtherwise;
    endProgress(terminal);
    return secondsNow() - start;
}

// The end line: the passes, their time and rate, the noise, and what ended the run.
static void report(int drawn, Ending ending, double seconds, double startup)
{
    const SumInfo& kept = held.kept;
    std::string noise = kept.noise >= 0.0f ? ", noise " + describeNoise(kept.noise) : "";
    if (options.denoise && denoising.noise >= 0.0)
        noise += ", denoised " + describeNoise(denoising.noise);
    else if (options.denoise && kept.noise >= 0.0f)
        noise += ", the denoised noise needs " + std::to_string(denoisedNoiseFrom) + " passes in each half";
    // The filter weighs the noise the two half sums tell: with passes in one half only (a single
    // pass) it has nothing to weigh, and the picture written is the raw one.
    long long odd = oddPassCount(&kept.passes);
    if (options.denoise && kept.hasOdd && (odd == 0 || odd == heldPasses()))
        noise += "; the picture is the raw one, not denoised: the filter weighs the noise the odd and even passes' "
                 "half sums tell, and pass" + std::string(heldPasses() == 1 ? " " : "es ") +
                 formatPassSet(&kept.passes) + (heldPasses() == 1 ? " fills" : " fill") + " only the " +
                 (odd ? "odd" : "even") + " half";
    if (options.quiet)
        return;
    if (drawn > 0) {
        // With a target or a time budget, more than one thing could have ended the run: say which.
        std::string why;
        if (options.noiseTarget > 0.0 && ending == endedByTarget)
            // With --denoise the denoised estimate is the one judged: say so, beside the raw figure.
            why = "; the noise target of " + describeNoise(options.noiseTarget) + " is met" +
                  (options.denoise ? " by the denoised estimate" : "");
        else if (ending == endedBySeconds)
            why = "; the --seconds budget ended it" +
                  (options.noiseTarget > 0.0 ? " before the noise target of " + describeNoise(options.noiseTarget)
                                             : std::string());
        else if (options.noiseTarget > 0.0 && ending == endedByPasses)
            why = "; --passes ended it before the noise target of " + describeNoise(options.noiseTarget);
        double samples = (double)drawn * kept.region.w * kept.region.h;
        fprintf(stderr, "lumarq-still: %d pass%s, %.2f s (start-up %.2f s), %.0f samples per second%s%s\n", drawn,
                drawn == 1 ? "" : "es", seconds, startup, samples / seconds, noise.c_str(), why.c_str());
    } else if (!noise.empty()) {
        fprintf(stderr, "lumarq-still: passes %s%s\n", formatPassSet(&kept.passes).c_str(), noise.c_str());
    }
}

// A run with no pass to keep, stopped before its first: 128 + the signal, after saying so.
static int stoppedWithNothing()
{
    fprintf(stderr, "lumarq-still: stopped by %s before the first pass: nothing to write\n", signalName(stopSignal));
    return 128 + stopSignal;
}

static int run()
{
    double startup = 0.0;
    int status = exitDone;
    if (!startGpu(&startup, &status))
        return status;
    // A stop during the start-up (the sum read, the programs built) is heard before any drawing.
    if (stopSignal && heldPasses() == 0 && !featuresOnly())
        return stoppedWithNothing();
    if (!prepareDrawing(&status))
        return status;
    int drawn = 0;
    Ending ending = endedByPasses;
    double seconds = renderPasses(&drawn, &ending);

    if (stopSignal && heldPasses() == 0)
        return stoppedWithNothing();
    std::string written;
    int saved = saveOutputs(&written);
    // A stop that came during the saves let them finish: the run ends as stopped all the same.
    int stop = stopSignal;
    if (stop)
        fprintf(stderr, "lumarq-still: stopped by %s after %d pass%s: kept passes %s in %s\n", signalName(stop), drawn,
                drawn == 1 ? "" : "es", formatPassSet(&held.kept.passes).c_str(),
                written.empty() ? "no file" : written.c_str());
    if (!saved || (denoising.featuresUnsaved && !options.denoise))
        return exitFailed;
    report(drawn, ending, seconds, startup);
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
    // From here on every stop is heard and told: the output checks already make a file in each
    // output's folder, and reading a sum to resume and its estimate take a while on a full frame.
    catchStopSignals(true);
    notePassesInFlight();
    if (!checkOutputs(&status))
        return status;
    if (!planPasses())
        return exitBadInput;
    notePassesInFlight();
    status = run();
    finishReadingFeatures();
    closeWindow(&WindowState);
    return status;
}
