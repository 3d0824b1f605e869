// lumarq-merge's command line, and the checks of a merge's names made before any input is read.
#include "app/merge_options.h"

#include <stdio.h>

#include <CLI/CLI.hpp>

#include "app/command_line.h"
#include "base/frame.h"
#include "image/exr.h"
#include "image/output.h"

#ifndef LUMARQ_VERSION
#define LUMARQ_VERSION "unknown"
#endif

int parseCommandLine(int argc, char** argv, MergeCommand* c, int* status)
{
    CLI::App app{"Adds lumarq sum files whose pass sets are disjoint and whose fingerprint and region agree, "
                 "and writes a sum file holding all their passes. Turn it into a picture with "
                 "lumarq-still --resume OUT --passes 0.",
                 "lumarq-merge"};
    app.set_version_flag("--version", "lumarq-merge " LUMARQ_VERSION);
    app.add_option("OUT", c->out,
                   "the merged sum file; when it is a sum file already, it is replaced only when named by -o");
    app.add_option("IN", c->inputs, "the sum files to add");
    app.add_option("-o,--output", c->output,
                   "the merged sum file, replaced whatever it holds; every name on the command line is then an "
                   "input")
        ->type_name("FILE");
    app.add_option("--passes", c->expectedText,
                   "refuse, writing nothing, unless the inputs hold exactly these passes, as 1-512 or 1-8,17-24; "
                   "with --shares, the passes to share out, and with --next-round, those the picture may hold, "
                   "as one range FIRST-LAST")
        ->type_name("PASSES");
    app.add_flag("--describe", c->describe,
                 "merge nothing: check each file named and print one line for it, \"sum X,Y,W,H PASSES "
                 "FINGERPRINT\" or \"bad REASON\"; exit 2 when any is bad");
    app.add_flag("--keys", c->keys,
                 "with --describe, print KEY=VALUE words for scripts: kind=sum region= passes= count= fingerprint= "
                 "halves= noise=, kind=bad why=REASON, or kind=none for a name that leads to no file");
    app.add_option("--shares", c->shares,
                   "merge nothing: print \"share=I first=A last=B passes=A-B\" for each of N near-equal shares of the --passes "
                   "range, as lumarq-still --share I/N draws them; with --describe --keys, file I is taken as "
                   "share I's part and its line tells share=A-B and holds=all, start or other")
        ->type_name("N")
        ->check(CLI::Range(1, 1000000).description(""));
    app.add_option("--next-round", c->nextRoundTarget,
                   "merge nothing: tell the round after the sum file OUT towards a noise target of E %: "
                   "verdict=met, cap (the last of --passes is held), more (with more=N passes=A-B) or unknown "
                   "(no estimate), with held= and noise=; alone, check E and print target=E from=N, the pass a "
                   "target counts from")
        ->type_name("E");
    app.add_flag("--join-features", c->joinFeatures,
                 "join the denoiser's features files IN, of adjacent regions drawn by one build (a farm's bands of "
                 "rows), into the features file OUT of the region they tile: each read whole and checked, "
                 "refused when their regions leave a gap or overlap or their fingerprints differ; OUT may hold "
                 "features already, nothing else");
    app.add_option("--estimates", c->estimates,
                   "with --next-round: judge the denoised picture's estimate that lumarq-still --estimate-out wrote "
                   "to FILE from the same sum, rather than the sum's raw one (the line then says judged=denoised, "
                   "else judged=raw); refused when FILE tells other passes than the sum holds")
        ->type_name("FILE");
    app.footer("OUT is replaced all or nothing, keeps its mode and follows a symlink; a device, FIFO, socket "
               "or folder there is refused before any input is read. A name ending in another extension than .exr "
               "(in any case) is refused; one with no extension is taken as it is.\n"
               "Exit status: 0 merged; 1 the output cannot be written, found before reading the inputs or "
               "after; 2 bad command line (an input named as the output among them) or an input refused "
               "(overlapping passes, another fingerprint or region, not a sum file, damaged, not finite, not the "
               "passes of --passes), "
               "with nothing written.");
    if (!parseCommandLineInWords(app, argc, argv, "lumarq-merge", "Run lumarq-merge --help for the usage.", status))
        return 0;
    if (!c->output.empty()) {
        if (!c->out.empty())
            c->inputs.insert(c->inputs.begin(), c->out);
        c->out = c->output;
    }
    return 1;
}

// A sum file at OUT is most often an input whose output name was forgotten (lumarq-merge a.exr
// b.exr): replacing it would lose its passes. Only -o names an output clearly enough for that.
static int outputNamedClearly(const MergeCommand& c)
{
    SumInfo info;
    std::string why;
    if (!c.output.empty() || !readSumFile(c.out.c_str(), &info, 0, 0, &why))
        return 1;
    fprintf(stderr,
            "lumarq-merge: %s is a sum file already (passes %s), and OUT would replace it: if it is an input, name "
            "the output first; to replace it, name it with -o %s; nothing written\n",
            c.out.c_str(), formatPassSet(&info.passes).c_str(), c.out.c_str());
    return 0;
}

// A merge's command line checked before any input is read: the passes asked for, the output neither
// an input nor standard output, and what lies at its name. 0 with *status after saying why.
int checkMerge(const MergeCommand& c, PassSet* expected, int* status)
{
    std::string why;
    clearPassSet(expected);
    if (!c.expectedText.empty() && (!parsePassSet(c.expectedText.c_str(), expected, &why) || expected->count == 0)) {
        fprintf(stderr, "lumarq-merge: --passes takes a pass list such as 1-512 or 1-8,17-24, not '%s'\n",
                c.expectedText.c_str());
        *status = exitBadInput;
        return 0;
    }
    // However it is spelled, an input named as the output is a mistake in the command line.
    for (const std::string& in : c.inputs)
        if (sameOutputFile(in.c_str(), c.out.c_str())) {
            fprintf(stderr, "lumarq-merge: %s is both an input and the output; nothing written: name another output\n", c.out.c_str());
            *status = exitBadInput;
            return 0;
        }
    if (!nameFitsFormat("lumarq-merge", c.output.empty() ? "OUT" : "-o", c.out, "OpenEXR")) {
        *status = exitBadInput;
        return 0;
    }
    if (!outputNamedClearly(c)) {
        *status = exitBadInput;
        return 0;
    }
    if (c.out == "-") {
        fprintf(stderr, "lumarq-merge: the output must be a file: an OpenEXR file is written with seeks\n");
        *status = exitBadInput;
        return 0;
    }
    // What is at the output's name is looked at before any input is read, and a problem with it
    // is a failed write, as it would be at the end.
    if (!checkOutputTarget("OUT", c.out.c_str(), &why)) {
        fprintf(stderr, "lumarq-merge: %s\n", why.c_str());
        *status = exitFailed;
        return 0;
    }
    return 1;
}

