// lumarq-merge: adds sum files drawn anywhere into one sum file.
//
//   lumarq-merge merged.exr part-0.exr part-1.exr part-2.exr part-3.exr
//   lumarq-still --resume merged.exr --passes 0 --out picture.png
//
// Sums of disjoint pass sets with the same fingerprint and region add up to the sum of one run of
// all their passes. Every input is checked, header first, before a single pixel is added, and
// whatever would break that is refused with no output: the files come from other machines.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <CLI/CLI.hpp>
#include <vector>

#include "gpu/settings.h"
#include "image/exr.h"
#include "image/output.h"

#ifndef LUMARQ_VERSION
#define LUMARQ_VERSION "unknown"
#endif

enum { exitDone = 0, exitFailed = 1, exitRefused = 2 };

// One input's pixels at a time, the running total in double precision, rounded once at the end:
// the order of the inputs does not matter and 64 of them lose nothing measurable.
static float input[renderWidth * renderHeight * 4];
static double total[renderWidth * renderHeight * 4];
static float result[renderWidth * renderHeight * 4];
static SumInfo first, next, merged;

static bool sameRegion(const FrameRegion& a, const FrameRegion& b)
{
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

static std::string describeRegion(const FrameRegion& r)
{
    return std::to_string(r.w) + " x " + std::to_string(r.h) + " at " + std::to_string(r.x) + "," + std::to_string(r.y);
}

static int refuse(const std::string& file, const std::string& why)
{
    fprintf(stderr, "lumarq-merge: %s: %s; nothing written\n", file.c_str(), why.c_str());
    return 0;
}

// Every header against the first: the same fingerprint and region, and pass sets that share no
// pass with any other input. Builds the union in merged.passes.
static int checkInputs(const std::vector<std::string>& inputs)
{
    static std::vector<PassSet> seen;
    seen.resize(inputs.size());
    std::string why;
    for (size_t i = 0; i < inputs.size(); i++) {
        SumInfo& info = i == 0 ? first : next;
        if (!readSumFile(inputs[i].c_str(), &info, 0, &why))
            return refuse(inputs[i], why);
        if (i > 0 && strcmp(info.fingerprint, first.fingerprint))
            return refuse(inputs[i], std::string("drawn by another shader or glyph atlas: its fingerprint is ") +
                                         info.fingerprint + ", " + inputs[0] + "'s is " + first.fingerprint);
        if (i > 0 && !sameRegion(info.region, first.region))
            return refuse(inputs[i], "it covers the region " + describeRegion(info.region) + ", " + inputs[0] +
                                         " covers " + describeRegion(first.region));
        for (size_t j = 0; j < i; j++) {
            int shared = 0;
            if (passSetsOverlap(&info.passes, &seen[j], &shared))
                return refuse(inputs[i], "it and " + inputs[j] + " both hold pass " + std::to_string(shared));
        }
        seen[i] = info.passes;
        if (!addPassSet(&merged.passes, &info.passes))
            return refuse(inputs[i], "the merged pass list would need more than " +
                                         std::to_string((int)maxPassRanges) + " ranges");
        // The renderers are for information: keep the first, and say when they differ.
        if (i > 0 && strcmp(info.renderer, first.renderer) && !merged.renderer[0]) {
            std::string several = std::string("several: ") + first.renderer + "; " + info.renderer;
            snprintf(merged.renderer, sizeof merged.renderer, "%s", several.c_str());
        }
    }
    return 1;
}

// A stop ends the merge at once, with no file half written left behind.
static void onStop(int signal)
{
    removeTemporaryOutputs();
    ::signal(signal, SIG_DFL);
    raise(signal);
}

static void catchStopSignals()
{
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action;
        sigaction(s, 0, &action);
        // A signal that was ignored at start (nohup, a background job) stays ignored.
        if (action.sa_handler == SIG_IGN)
            continue;
        memset(&action, 0, sizeof action);
        action.sa_handler = onStop;
        sigaction(s, &action, 0);
    }
}

int main(int argc, char** argv)
{
    // A full disk, a file-size limit and a closed pipe are failed writes, told like any other.
    signal(SIGPIPE, SIG_IGN);
    ignoreFileSizeSignal();
    CLI::App app{"Adds lumarq sum files whose pass sets are disjoint and whose fingerprint and region agree, "
                 "and writes a sum file holding all their passes. Turn it into a picture with "
                 "lumarq-still --resume OUT --passes 0.",
                 "lumarq-merge"};
    app.set_version_flag("--version", "lumarq-merge " LUMARQ_VERSION);
    std::string out;
    std::vector<std::string> inputs;
    app.add_option("OUT", out, "the merged sum file")->required();
    app.add_option("IN", inputs, "the sum files to add")->required();
    app.footer("OUT is replaced all or nothing, keeps its mode and follows a symlink; a device, FIFO, socket "
               "or folder there is refused before any input is read.\n"
               "Exit status: 0 merged; 1 the output cannot be written, found before reading the inputs or "
               "after; 2 bad command line (an input named as the output among them) or an input refused "
               "(overlapping passes, another fingerprint or region, not a sum file, damaged, not finite), "
               "with nothing written.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);
        fprintf(stderr, "lumarq-merge: %s\nRun lumarq-merge --help for the usage.\n", e.what());
        return exitRefused;
    }
    // However it is spelled, an input named as the output is a mistake in the command line.
    for (const std::string& in : inputs)
        if (sameOutputFile(in.c_str(), out.c_str())) {
            fprintf(stderr, "lumarq-merge: %s is both an input and the output\n", out.c_str());
            return exitRefused;
        }
    if (out == "-") {
        fprintf(stderr, "lumarq-merge: the output must be a file: an OpenEXR file is written with seeks\n");
        return exitRefused;
    }
    // What is at the output's name is looked at before any input is read, and a problem with it
    // is a failed write, as it would be at the end.
    std::string why;
    if (!checkOutputTarget("OUT", out.c_str(), &why)) {
        fprintf(stderr, "lumarq-merge: %s\n", why.c_str());
        return exitFailed;
    }
    catchStopSignals();

    clearPassSet(&merged.passes);
    if (!checkInputs(inputs))
        return exitRefused;
    merged.region = first.region;
    snprintf(merged.fingerprint, sizeof merged.fingerprint, "%s", first.fingerprint);
    snprintf(merged.version, sizeof merged.version, "%s", LUMARQ_VERSION);
    if (!merged.renderer[0])
        snprintf(merged.renderer, sizeof merged.renderer, "%s", first.renderer);

    size_t values = (size_t)first.region.w * first.region.h * 4;
    for (const std::string& in : inputs) {
        // Read again with its pixels: the file may have changed since its header was checked.
        if (!readSumFile(in.c_str(), &next, input, &why))
            return refuse(in, why), exitRefused;
        if (!sameRegion(next.region, first.region) || strcmp(next.fingerprint, first.fingerprint))
            return refuse(in, "it changed while being merged"), exitRefused;
        for (size_t i = 0; i < values; i++)
            total[i] += input[i];
    }
    for (size_t i = 0; i < values; i++)
        result[i] = (float)total[i];
    if (!writeSumFile(out.c_str(), &merged, result, &why)) {
        fprintf(stderr, "lumarq-merge: %s\n", why.c_str());
        return exitFailed;
    }
    fprintf(stderr, "lumarq-merge: %s: passes %s (%lld) from %zu files\n", out.c_str(),
            formatPassSet(&merged.passes).c_str(), passSetSize(&merged.passes), inputs.size());
    return exitDone;
}
