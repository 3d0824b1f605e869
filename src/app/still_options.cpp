// lumarq-still's command line: parsed with CLI11, every value checked before the GL starts.
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <string.h>

#include <CLI/CLI.hpp>
#include <charconv>

#include "app/command_line.h"
#include "app/still.h"
#include "gpu/settings.h"
#include "image/exr.h"
#include "image/noise.h"
#include "image/output.h"

#ifndef LUMARQ_VERSION
// Any value the build defines for this must be a string literal too, because --version joins it to
// the text "lumarq-still " by literal concatenation.
#define LUMARQ_VERSION "unknown"
#endif

// The one set of options for the whole run. parseOptions fills it, partly through CLI11's bound
// variables and partly inside the check functions below, so the other functions here give
// meaningful answers only after parseOptions has returned 1.
StillOptions options;
// Tells an explicit --passes 64 from the default 64. Only a run without --passes has its count
// raised when a noise target is set.
static bool passesGiven;
// How far a noise target may take a run when --passes does not say.
static const int noiseTargetCap = 4096;

// Past the last pass number the shader's random numbers would repeat another pass's samples.
static const int maxPasses = enforceLimits ? maxFrames : lastPassNumber;

// Returns 1 only when the whole text is one int. from_chars takes a minus sign but no leading
// blank or plus, and reports a number too big for int as an error. Comparing r.ptr with the end
// refuses "12x", although *value is already 12 by then, so callers must not use *value after a 0.
static int wholeNumber(const std::string& text, int* value)
{
    std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), *value);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && !text.empty();
}

// "X,Y,W,H" into options.region; the reason in words when it is not a window of the frame.
static std::string parseRegion(const std::string& text)
{
    int values[4];
    const char* p = text.c_str();
    const char* end = p + text.size();
    for (int i = 0; i < 4; i++) {
        std::from_chars_result r = std::from_chars(p, end, values[i]);
        bool separatorOk = i < 3 ? r.ptr < end && *r.ptr == ',' : r.ptr == end;
        if (r.ec != std::errc() || !separatorOk)
            return "\"" + text + "\" is not X,Y,W,H: four whole numbers separated by commas";
        p = r.ptr + 1;
    }
    long long x = values[0], y = values[1], w = values[2], h = values[3];
    if (w < 1 || h < 1)
        return "\"" + text + "\" is empty: the width and height must be at least 1";
    if (x < 0 || y < 0 || x + w > frameWidth || y + h > frameHeight)
        return "\"" + text + "\" reaches outside the 1920 x 1080 frame: X and Y from 0, X + W up to 1920, "
               "Y + H up to 1080";
    options.region = {values[0], values[1], values[2], values[3]};
    options.regionGiven = true;
    return "";
}

// "I/N": share I of N, counted from 0 as batch systems number their tasks.
static std::string parseShare(const std::string& text)
{
    // The npos test comes first, so slash is a real position by the time substr uses it. Only the
    // first slash splits the text: "1/2/3" leaves "2/3" as the count, which wholeNumber refuses.
    size_t slash = text.find('/');
    int index = 0, count = 0;
    if (slash == std::string::npos || !wholeNumber(text.substr(0, slash), &index) ||
        !wholeNumber(text.substr(slash + 1), &count))
        return "\"" + text + "\" is not I/N: two whole numbers such as 0/4";
    // For N = 4 the shares 0/4 to 3/4 pass and 4/4 is refused. A stored count is therefore at
    // least 1, and the conflict tests in parseOptions rely on this when they read a nonzero
    // shareCount as "--share was given".
    if (count < 1 || index < 0 || index >= count)
        return "\"" + text + "\": the share I runs from 0 to N - 1 and N is at least 1";
    options.shareIndex = index;
    options.shareCount = count;
    return "";
}

// Only judges the text; CLI11 converts it again into the bound variable. An empty return means
// accepted, the convention of CLI11 checks that all the parsers here follow.
static std::string secondsAboveZero(const std::string& text)
{
    double s = 0.0;
    // The conversion can accept "inf" and "nan", so isfinite is needed to keep them out. Zero is
    // refused because the fields for --seconds and --write-every use 0 to mean that the option is
    // off.
    if (!CLI::detail::lexical_cast(text, s) || !isfinite(s) || s <= 0.0)
        return "\"" + text + "\" is not a number of seconds above 0";
    return "";
}

// Why no pass may come after maxPasses.
static std::string pastTheLastPass()
{
    // A phrase and not a sentence: both callers put it after the words "reach past" or "reaches
    // past", so it has to start with the pass it names.
    return "pass " + std::to_string(maxPasses) +
           (enforceLimits ? ", where this build stops drawing"
                          : ": later passes would repeat the random numbers of earlier ones");
}

// "1.5" or "1.5%": a noise target in per cent, as the end line prints the estimate.
static std::string noiseTargetOption(const std::string& text)
{
    std::string why;
    return parseNoiseTarget(text, &options.noiseTarget, &why) ? "" : why;
}

// `lowest` is 0 for --passes, where 0 can be a valid request, and 1 for --first-pass, since passes
// count from 1. A number within int but past maxPasses gets its own reason; one too big for int
// fails in wholeNumber and gets the message with the range.
static std::string passNumber(const std::string& text, int lowest)
{
    int n = 0;
    bool whole = wholeNumber(text, &n);
    if (whole && n > maxPasses)
        return "\"" + text + "\" reaches past " + pastTheLastPass();
    if (!whole || n < lowest)
        return "\"" + text + "\" is not a whole number from " + std::to_string(lowest) + " to " +
               std::to_string(maxPasses);
    return "";
}

// --run-file: a note that a run is under way, for a batch system's next run of the same job to
// read. Written once the command line holds, removed as the run ends by itself (done, failed or
// stopped: every way out of main); one left behind tells a run killed outright (SIGKILL, a memory
// limit, its node's end), which said no last word.
static std::string runFile;

static void removeRunFile() { unlink(runFile.c_str()); }

static int writeRunFile()
{
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    FILE* f = fopen(runFile.c_str(), "w");
    bool written = f && fprintf(f, "state=running pid=%d host=%s\n", (int)getpid(), host) > 0;
    if (f && fclose(f) != 0)
        written = false;
    if (!written) {
        fprintf(stderr, "lumarq-still: cannot write the run file %s: %s\n", runFile.c_str(), strerror(errno));
        return 0;
    }
    atexit(removeRunFile);
    return 1;
}

// The passes: how many, which, and what may end them sooner.
static void addPassOptions(CLI::App& app)
{
    app.add_option("--passes", options.passes,
                   "passes to draw, one sample per pixel each; with --resume, passes to add, and 0 "
                   "only turns the sum into the outputs; with --share, the whole job's total")
        ->type_name("N")
        ->capture_default_str()
        ->check([](const std::string& text) { return passNumber(text, 0); })
        ->each([](const std::string&) { passesGiven = true; });
    app.add_option("--first-pass", options.firstPass, "the number of the first pass to draw")
        ->type_name("K")
        ->capture_default_str()
        ->check([](const std::string& text) { return passNumber(text, 1); })
        ->each([](const std::string&) { options.firstPassGiven = true; });
    app.add_option("--share", "draw share I of N near-equal contiguous ranges of the --passes total; I "
                              "counts from 0 (a Slurm array task id or an indexed job's index as it is)")
        ->type_name("I/N")
        ->check(parseShare);
    app.add_option("--seconds", options.seconds,
                   "stop after the pass that reaches this many seconds of rendering, if it comes before "
                   "--passes (at least one pass is always drawn)")
        ->type_name("S")
        ->check(secondsAboveZero);
    app.add_option("--noise", "stop after the pass at which the estimated noise falls to E % or below (checked "
                              "every 8 passes from pass 32 on; with --denoise, the denoised picture's estimate); --passes stays "
                              "the cap, 4096 when not given")
        ->type_name("E")
        ->check(noiseTargetOption);
}

// The files written, the denoiser, the region and the talk.
static void addOutputOptions(CLI::App& app)
{
    app.add_option("--noise-out", options.noiseOut,
                   "the estimated noise of every pixel as a heat-map PNG: black 0 %, blue 1 %, green 2 %, yellow "
                   "5 %, red 10 %, white 20 % and more, grey where nothing counts")
        ->type_name("FILE");
    app.add_option("--estimate-out", options.estimateOut,
                   "the noise estimates of the sum written, as one line of KEY=VALUE words for a script: "
                   "passes=PASSES noise=E denoised=E, each E in % or none where the run did not estimate it "
                   "(--quiet spares the raw one, the denoised one needs --denoise)")
        ->type_name("FILE");
    app.add_option("--out", options.out,
                   "the picture as an 8-bit RGB PNG (written unless only a sum or checkpoint is asked for)")
        ->type_name("FILE")
        ->capture_default_str()
        ->each([](const std::string&) { options.outGiven = true; });
    app.add_option("--float-out", options.floatOut, "the linear average (sum / passes) as 32-bit float RGB OpenEXR")
        ->type_name("FILE");
    app.add_option("--sum-out", options.sumOut,
                   "the raw sum of every pass held, as an OpenEXR sum file for --resume and lumarq-merge")
        ->type_name("FILE");
    app.add_option("--resume", options.resume,
                   "start from this sum file and draw the passes after the last one it holds")
        ->type_name("FILE");
    app.add_option("--checkpoint", options.checkpoint,
                   "keep the job's sum in this file: resume from it when it exists, write it every "
                   "--checkpoint-every seconds, on a stop signal and at the end")
        ->type_name("FILE");
    app.add_option("--checkpoint-every", options.checkpointEvery, "seconds between checkpoints")
        ->type_name("S")
        ->capture_default_str()
        ->check(secondsAboveZero);
    app.add_option("--write-every", options.writeEvery,
                   "also write the picture (and the float file) every S seconds while drawing")
        ->type_name("S")
        ->check(secondsAboveZero);
    app.add_flag("--denoise", options.denoise,
                 "write the picture and the float file denoised (a filter guided by the first surface's albedo, "
                 "normal and distance, weighted by the noise the half sums tell); sum files and checkpoints stay "
                 "raw. With --noise, the target applies to the denoised picture's estimate");
    app.add_option("--raw-out", options.rawOut, "with --denoise, also the raw picture as an 8-bit RGB PNG")
        ->type_name("FILE");
    app.add_option("--features", options.features,
                   "keep the denoiser's features (first surface's albedo, normal, distance and the lamps' light) "
                   "in this file: read them from it when it holds this region's, drawn by this shader, atlas and "
                   "features program; otherwise draw them and write it (replacing only a features file, never "
                   "another file). Without --denoise the run only makes sure the file holds them, before its passes; "
                   "with --passes 0 and no sum to resume it draws nothing else")
        ->type_name("FILE");
    app.add_option("--region", "draw only this window of the 1920 x 1080 frame, X and Y counted from its "
                               "bottom-left pixel; its pixels are those of the full picture")
        ->type_name("X,Y,W,H")
        ->check(parseRegion);
    app.add_option("--atlas-out", options.atlasOut,
                   "the glyph atlas as the shader samples it, as a PNG (red: squared distance, green: coverage)")
        ->type_name("FILE");
    app.add_option("--run-file", runFile,
                   "write \"state=running\" to this file as the run starts and remove it as the run ends, however "
                   "it ends but killed outright: a batch job's next run tells a killed one by the file left behind")
        ->type_name("FILE");
    app.add_flag("--quiet", options.quiet,
                 "no progress and no compile reports; errors, resumes and stops are still told");
    app.add_flag("--verbose", options.verbose,
                 "also report each shader compile (\"Shader prog N: OK\"); a failed compile's log is shown "
                 "without it");
}

// llvmpipe reads LP_NUM_THREADS as it creates its screen: set here, before the GL starts, it holds for
// this run alone, and wins over a value the run inherited.
static void addThreadsOption(CLI::App& app)
{
    app.add_option("--threads", "the cores the run may use: llvmpipe's drawing threads (LP_NUM_THREADS does the "
                                "same when --threads is not given; without either, every core)")
        ->type_name("N")
        ->check([](const std::string& text) {
            int n = 0;
            if (!wholeNumber(text, &n) || n < 1)
                return "\"" + text + "\" is not a whole number of threads from 1";
            setenv("LP_NUM_THREADS", std::to_string(n).c_str(), 1);
            return std::string();
        });
}

// Options that contradict each other, or a run with nothing to do: the reason, or "" when none.
static std::string conflictingOptions()
{
    if (options.noiseTarget > 0.0 && options.shareCount)
        return "--noise and --share do not go together: a share's noise says little of the whole picture's; "
               "merge the shares and judge the sum (lumarq-slurm --noise does this in rounds)";
    if (!options.resume.empty() && options.shareCount)
        return "--resume and --share do not go together: a share's job keeps its sum with --checkpoint";
    if (!options.resume.empty() && !options.checkpoint.empty())
        return "--resume and --checkpoint do not go together: --checkpoint resumes from its own file";
    if (featuresOnly() && (options.outGiven || !options.floatOut.empty() || !options.sumOut.empty() ||
                           !options.noiseOut.empty() || options.denoise || options.noiseTarget > 0.0))
        return "--passes 0 with --features and no sum to resume draws the features alone, and has no picture "
               "or sum to write: give --resume FILE to write them from a sum, or leave those outputs out";
    if (options.passes == 0 && options.resume.empty() && options.checkpoint.empty() && !featuresOnly())
        return "--passes 0 draws nothing: it needs a sum to start from (--resume), or --features FILE to draw "
               "the denoiser's features alone";
    if (!options.rawOut.empty() && !options.denoise)
        return "--raw-out needs --denoise: without it, --out is the raw picture already";
    if (options.denoise && !pictureWanted() && options.floatOut.empty())
        return "--denoise changes only the picture and the float file, and this run writes neither (sum files "
               "and checkpoints stay raw): add --out FILE or --float-out FILE, or denoise the sum later with "
               "--resume FILE --passes 0 --denoise";
    if (options.passes == 0 && options.shareCount)
        return "--passes 0 leaves nothing to share";
    if (options.passes == 0 && !options.checkpoint.empty() && access(options.checkpoint.c_str(), F_OK) != 0)
        return "--passes 0 draws nothing, and the --checkpoint file does not exist yet: give the job's "
               "--passes N to start it";
    // A share lies inside the job's passes: the job's last pass is what must exist.
    if ((long long)options.firstPass + options.passes - 1 > maxPasses)
        return "--first-pass and --passes reach past " + pastTheLastPass();
    return "";
}

int parseOptions(int argc, char** argv, int* status)
{
    CLI::App app{"Renders lumarq's picture with no display: the same shaders, atlas and passes as "
                 "lumarq, drawn on a headless OpenGL context and written as a PNG (what the window "
                 "shows, gamma-encoded), and on request as an OpenEXR file of the linear average or "
                 "as a sum file: the raw sum of the passes, which can be resumed, checkpointed and "
                 "merged with sums drawn elsewhere (lumarq-merge).",
                 "lumarq-still"};
    app.set_version_flag("--version", "lumarq-still " LUMARQ_VERSION);
    addPassOptions(app);
    addOutputOptions(app);
    addThreadsOption(app);
    app.footer("Progress, compile reports and messages go to standard error; standard output carries "
               "nothing but the picture of --out -. Outputs replace their files all or nothing, keep "
               "their mode and follow symlinks; a device, FIFO, socket or folder at an output's name is "
               "refused before any pass is drawn.\n"
               "A name whose extension says another format than its option writes is refused (.png for the PNGs, "
               ".exr for the OpenEXR files, in any case); a name with no extension is taken as it is.\n"
               "Exit status: 0 done; 1 no usable OpenGL, or an output that cannot be written, whether "
               "that is found before the passes (a missing or read-only folder, not a regular file) or "
               "after them (a full disk, a file-size limit, a closed pipe); 2 bad command line (two "
               "outputs naming one file among them), or an input sum file refused; 128 + the signal's "
               "number after a stop by SIGINT (130), SIGTERM (143) or SIGHUP (129), once the pass in "
               "flight and every output are written (a stop while the features are drawn ends the run there, "
               "writing nothing: they would be incomplete). Empty values and options given twice are refused.");
    if (!parseCommandLineInWords(app, argc, argv, "lumarq-still", "Run lumarq-still --help for the options.", status))
        return 0;

    if (options.noiseTarget > 0.0 && !passesGiven)
        options.passes = enforceLimits ? maxFrames : noiseTargetCap;
    std::string conflict = conflictingOptions();
    if (!conflict.empty()) {
        fprintf(stderr, "lumarq-still: %s\nRun lumarq-still --help for the options.\n", conflict.c_str());
        *status = exitBadInput;
        return 0;
    }
    if (!runFile.empty() && !writeRunFile()) {
        *status = exitFailed;
        return 0;
    }
    return 1;
}

// A --resume or --checkpoint name makes this false even with 0 passes, because there is then a sum
// to turn into outputs. The test goes by the name alone; whether the checkpoint exists is looked
// at separately in parseOptions.
bool featuresOnly()
{
    return options.passes == 0 && options.resume.empty() && options.checkpoint.empty() && !options.features.empty();
}

// With --sum-out alone this is false, and with --sum-out and --out it is true. --float-out or
// --resume alone does not suppress the picture, which then goes to the default name.
bool pictureWanted()
{
    return options.outGiven || (options.sumOut.empty() && options.checkpoint.empty() && !featuresOnly());
}

// An output the run writes, under the name it was given.
static bool named(int which)
{
    return outputWanted(which) && !outputPath(which).empty();
}

// Every output's name before anything is drawn, so a long render never ends on a file it cannot
// write. What is at each name (a folder that cannot be written, a device, a FIFO) is a problem of
// the file, the status it gets after the passes too; names that contradict each other are a bad
// command line.
int checkOutputs(int* status)
{
    *status = exitBadInput;
    for (int w = 0; w < outputCount; w++) {
        if (!outputWanted(w))
            continue;
        if (outputPath(w).empty()) {
            fprintf(stderr, "lumarq-still: %s needs a file name\n", outputs[w].option);
            return 0;
        }
        // The picture alone can go to a pipe: the others seek back as they are written.
        if (outputPath(w) == "-" && w != outputPicture) {
            fprintf(stderr, "lumarq-still: %s -: only --out can be standard output\n", outputs[w].option);
            return 0;
        }
    }
    // Several pictures one after the other would reach the pipe as one stream.
    if (pictureWanted() && options.out == "-" && options.writeEvery > 0.0) {
        fprintf(stderr, "lumarq-still: --out - and --write-every do not go together: standard output takes one "
                        "picture\n");
        return 0;
    }
    // The sum a run starts from is lost if an output replaces it, however the two are spelled.
    for (int w = 0; w < outputCount; w++)
        if (!options.resume.empty() && named(w) && sameOutputFile(options.resume.c_str(), outputPath(w).c_str())) {
            fprintf(stderr, "lumarq-still: --resume %s and %s %s name one file: the output would replace the sum "
                            "it starts from; name another output\n",
                    options.resume.c_str(), outputs[w].option, outputPath(w).c_str());
            return 0;
        }
    // However they are spelled, two outputs naming one file would silently replace each other.
    for (int i = 0; i < outputCount; i++)
        for (int j = i + 1; j < outputCount; j++)
            if (named(i) && named(j) && sameOutputFile(outputPath(i).c_str(), outputPath(j).c_str())) {
                fprintf(stderr, "lumarq-still: %s %s and %s %s name one file\n", outputs[i].option,
                        outputPath(i).c_str(), outputs[j].option, outputPath(j).c_str());
                return 0;
            }
    // A stale or damaged features file is drawn again and replaced; anything else at that name is
    // somebody's data (a mistyped --features merged.exr would cost a farm's sum).
    std::string what;
    if (!options.features.empty() && !featureFileReplaceable(options.features.c_str(), &what)) {
        fprintf(stderr, "lumarq-still: --features %s: %s, and the features written there would replace it; name a "
                        "features file or a new one\n",
                options.features.c_str(), what.c_str());
        return 0;
    }
    // After the names that collide, which say more of a mistyped name than its extension does.
    for (int w = 0; w < outputCount; w++)
        if (named(w) && outputs[w].format &&
            !nameFitsFormat("lumarq-still", outputs[w].option, outputPath(w), outputs[w].format))
            return 0;
    *status = exitFailed;
    for (int w = 0; w < outputCount; w++) {
        std::string why;
        if (named(w) && !checkOutputTarget(outputs[w].option, outputPath(w).c_str(), &why)) {
            fprintf(stderr, "lumarq-still: %s\n", why.c_str());
            return 0;
        }
    }
    noteOutputsAsFound();
    return 1;
}
