// lumarq-merge: adds sum files drawn anywhere into one sum file.
//
//   lumarq-merge merged.exr part-0.exr part-1.exr part-2.exr part-3.exr
//   lumarq-merge -o merged.exr group-0.exr group-1.exr   (-o: merged.exr may be a sum already)
//   lumarq-still --resume merged.exr --passes 0 --out picture.png
//
// Sums of disjoint pass sets with the same fingerprint and region add up to the sum of one run of
// all their passes. Every input is opened once, its header and pixels read from that one open
// file and checked before its pixels are added, and whatever would break the sum is refused with
// no output: the files come from other machines, and may be replaced while the merge runs.
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/merge_farm.h"
#include "app/merge_features.h"
#include "app/merge_options.h"
#include "app/stop.h"
#include "gpu/settings.h"
#include "image/exr.h"
#include "image/noise.h"
#include "image/output.h"

#ifndef LUMARQ_VERSION
#define LUMARQ_VERSION "unknown"
#endif


// Each reader thread adds its share of the inputs into running totals of its own in double
// precision; the totals are added and rounded once at the end: the order of the inputs does not
// matter and hundreds of them lose nothing measurable. The odd-pass half sums are added the same
// way, and kept when every input has them. A reader opens a group of its inputs at once and adds
// them a band of rows at a time, every input's rows of a band before the next band: the band of
// its totals stays in the CPU's cache, each file's bytes are read once from the page cache and
// hashed, checked and added in the same sweep, and no frame-sized copy of an input is made. One
// reader a core.
enum { maxReaders = 8, groupInputs = 16, bandRows = 8 };
static float input[maxReaders][frameWidth * frameHeight * 4];
static float inputOdd[maxReaders][frameWidth * frameHeight * 4];
// The totals and results are touched from end to end: in pages of 2 MB where the kernel offers
// them, they cost a thousand times fewer page faults and TLB entries.
enum { hugePage = 2 << 20 };
alignas(hugePage) static double total[maxReaders][frameWidth * frameHeight * 4];
alignas(hugePage) static double totalOdd[maxReaders][frameWidth * frameHeight * 4];
alignas(hugePage) static float result[frameWidth * frameHeight * 4];
alignas(hugePage) static float resultOdd[frameWidth * frameHeight * 4];
static SumInfo first, merged;

static int refuse(const std::string& file, const std::string& why)
{
    fprintf(stderr, "lumarq-merge: %s: %s; nothing written\n", file.c_str(), why.c_str());
    return 0;
}

// Reader r reads inputs r, r + readers, r + 2 readers...: a fixed share added in a fixed order, so
// the same inputs give the same sum to the last bit however the threads run. A reader adds only an
// input that reads whole and matches the first input's region and fingerprint; the verdict on
// each input is left to the checks in command-line order below, which report what a single reader
// would have met first. After a failed read a reader stops, and so do the others past that input.
static struct {
    const std::vector<std::string>* inputs;
    std::vector<SumInfo> infos;
    std::vector<std::string> whys;
    std::vector<char> read;
    std::vector<SumLines> files;
    int count;
    std::atomic<size_t> firstFailed;
} readers;

static void noteFailure(size_t i)
{
    readers.read[i] = 0;
    size_t seen = readers.firstFailed;
    while (i < seen && !readers.firstFailed.compare_exchange_weak(seen, i)) {
    }
}

static bool matchesFirst(const SumInfo& info)
{
    return sameRegion(info.region, first.region) && !strcmp(info.fingerprint, first.fingerprint);
}

// An input not laid out as this build writes sum files, or one that does not match the first: read
// whole through the general reader, and added only when it matches.
static void readWhole(int reader, size_t i)
{
    SumInfo& info = readers.infos[i];
    const std::string& path = (*readers.inputs)[i];
    readers.read[i] = (char)readSumFile(path.c_str(), &info, input[reader], inputOdd[reader], &readers.whys[i]);
    if (!readers.read[i]) {
        noteFailure(i);
        return;
    }
    if (!matchesFirst(info))
        return;
    size_t values = (size_t)info.region.w * info.region.h * 4;
    double* sum = total[reader];
    const float* in = input[reader];
    for (size_t v = 0; v < values; v++)
        sum[v] += in[v];
    if (info.hasOdd) {
        double* sumOdd = totalOdd[reader];
        const float* inOdd = inputOdd[reader];
        for (size_t v = 0; v < values; v++)
            sumOdd[v] += inOdd[v];
    }
}

// Opens input i (input 0 is open already), and reads it whole at once unless it goes band by band.
// True when it is left open for the bands.
static bool openInput(int reader, size_t i)
{
    SumLines& file = readers.files[i];
    // Input 0 was opened first, and read whole then if it had to be.
    if (i == 0 && !file.plain)
        return false;
    if (i > 0 && !openSumLines((*readers.inputs)[i].c_str(), &file, &readers.whys[i])) {
        noteFailure(i);
        return false;
    }
    readers.infos[i] = file.info;
    if (file.plain && matchesFirst(file.info))
        return true;
    closeSumLines(&file, &readers.whys[i]);
    readWhole(reader, i);
    return false;
}

static void readerRun(int reader)
{
    const FrameRegion& r = first.region;
    size_t rowValues = (size_t)r.w * 4;
    size_t step = (size_t)readers.count;
    std::vector<size_t> group;
    for (size_t start = (size_t)reader; start < readers.inputs->size(); start += step * groupInputs) {
        group.clear();
        for (size_t i = start; i < readers.inputs->size() && i < start + step * groupInputs; i += step)
            if (i <= readers.firstFailed && openInput(reader, i))
                group.push_back(i);
        for (int half = 0; half < 2; half++) {
            double* totals = half == 0 ? total[reader] : totalOdd[reader];
            for (int row = 0; row < r.h; row += bandRows) {
                int rows = std::min((int)bandRows, r.h - row);
                for (size_t i : group) {
                    SumLines& file = readers.files[i];
                    if (!file.state || (half == 1 && !file.info.hasOdd))
                        continue;
                    if (i > readers.firstFailed ||
                        !addSumLines(&file, half, row, rows, totals + (size_t)row * rowValues, &readers.whys[i])) {
                        std::string why;
                        closeSumLines(&file, &why);
                        noteFailure(i);
                    }
                }
            }
        }
        for (size_t i : group) {
            SumLines& file = readers.files[i];
            if (!file.state)
                continue;
            readers.read[i] = (char)closeSumLines(&file, &readers.whys[i]);
            if (!readers.read[i])
                noteFailure(i);
        }
        if (start > readers.firstFailed)
            return;
    }
}

// Reads every input once, header and pixels from one open file, one reader thread a core, then
// checks each in order against the first (the same fingerprint and region, and a pass set that
// shares no pass with any other input). Builds the union in merged.passes; merged.hasOdd tells
// whether every input had halves; the rounded sums go to result and resultOdd.
// Every input read by the readers, each band into its reader's totals. The first input sets the
// region and fingerprint the others are held to.
static int readInputs(const std::vector<std::string>& inputs)
{
    unsigned cores = std::thread::hardware_concurrency();
    readers.count = (int)std::min<size_t>({(size_t)maxReaders, inputs.size(), (size_t)(cores ? cores : 1)});
    readers.inputs = &inputs;
    readers.infos.assign(inputs.size(), SumInfo());
    readers.whys.assign(inputs.size(), std::string());
    readers.read.assign(inputs.size(), 0);
    readers.files.assign(inputs.size(), SumLines());
    readers.firstFailed = SIZE_MAX;
    if (!openSumLines(inputs[0].c_str(), &readers.files[0], &readers.whys[0]))
        return refuse(inputs[0], readers.whys[0]);
    first = readers.files[0].info;
    if (!readers.files[0].plain) {
        readWhole(0, 0);
        if (!readers.read[0])
            return refuse(inputs[0], readers.whys[0]);
        first = readers.infos[0];
    }
    size_t totalBytes = sizeof total[0] * readers.count;
    madvise(total, totalBytes, MADV_HUGEPAGE);
    madvise(totalOdd, totalBytes, MADV_HUGEPAGE);
    madvise(result, sizeof result, MADV_HUGEPAGE);
    madvise(resultOdd, sizeof resultOdd, MADV_HUGEPAGE);
    std::vector<std::thread> threads;
    for (int r = 1; r < readers.count; r++)
        threads.emplace_back(readerRun, r);
    readerRun(0);
    for (std::thread& t : threads)
        t.join();
    return 1;
}

// The inputs as read, held to the first: the same build's samples, fingerprint and region, no pass
// twice; their pass sets joined into the merged sum's.
static int checkInputs(const std::vector<std::string>& inputs)
{
    static std::vector<PassSet> seen;
    seen.resize(inputs.size());
    const char* lacking = 0;   // the first input without halves
    bool anyOdd = false;
    merged.hasOdd = true;
    for (size_t i = 0; i < inputs.size(); i++) {
        const SumInfo& info = readers.infos[i];
        if (!readers.read[i])
            return refuse(inputs[i], readers.whys[i]);
        std::string why;
        if (!samplesMatchThisBuild(info.mapping, &info.passes, &why))
            return refuse(inputs[i], why);
        std::string notice = olderSumFileNotice(inputs[i].c_str(), &info);
        if (!notice.empty())
            fprintf(stderr, "lumarq-merge: %s\n", notice.c_str());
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
        if (!info.hasOdd && !lacking)
            lacking = inputs[i].c_str();
        anyOdd = anyOdd || info.hasOdd;
        merged.hasOdd = merged.hasOdd && info.hasOdd;
    }
    // Halves of some inputs alone are no half of the merged sum: say once that they are dropped.
    if (lacking && anyOdd)
        fprintf(stderr,
                "lumarq-merge: %s has no odd-pass half sum, so the merged file has none either and its noise "
                "cannot be estimated\n",
                lacking);
    return 1;
}

// The readers' totals, added and rounded by every core at once: a frame's worth of memory.
static void addTotals()
{
    size_t values = (size_t)first.region.w * first.region.h * 4;
    auto addTotals = [](size_t from, size_t to) {
        for (size_t v = from; v < to; v++) {
            double sum = 0.0, sumOdd = 0.0;
            for (int r = 0; r < readers.count; r++) {
                sum += total[r][v];
                sumOdd += totalOdd[r][v];
            }
            result[v] = (float)sum;
            resultOdd[v] = merged.hasOdd ? (float)sumOdd : 0.0f;
        }
    };
    std::vector<std::thread> threads;
    for (int r = 1; r < readers.count; r++)
        threads.emplace_back(addTotals, values * r / readers.count, values * (r + 1) / readers.count);
    addTotals(0, values / readers.count);
    for (std::thread& t : threads)
        t.join();
}

static int addInputs(const std::vector<std::string>& inputs)
{
    if (!readInputs(inputs) || !checkInputs(inputs))
        return 0;
    addTotals();
    return 1;
}

// The passes in `a` and not in `b`, as a pass list: what one side lacks of the other.
static std::string passesOutside(const PassSet& a, const PassSet& b)
{
    std::string text;
    for (int i = 0; i < a.count; i++) {
        int from = a.range[i].first;
        for (int j = 0; j < b.count && from <= a.range[i].last; j++) {
            const PassRange& cut = b.range[j];
            if (cut.last < from || cut.first > a.range[i].last)
                continue;
            if (cut.first > from)
                text += (text.empty() ? "" : ",") + std::to_string(from) +
                        (cut.first - 1 > from ? "-" + std::to_string(cut.first - 1) : "");
            from = cut.last + 1;
        }
        if (from <= a.range[i].last)
            text += (text.empty() ? "" : ",") + std::to_string(from) +
                    (a.range[i].last > from ? "-" + std::to_string(a.range[i].last) : "");
    }
    return text;
}

static bool several(const std::string& passes)
{
    return passes.find_first_of(",-") != std::string::npos;
}

// With --passes, the inputs must hold exactly the passes asked for: a farm's picture is all of
// its passes or none, never the ones that happened to be there.
static int checkExpected(const PassSet& expected)
{
    std::string missing = passesOutside(expected, merged.passes), extra = passesOutside(merged.passes, expected);
    if (missing.empty() && extra.empty())
        return 1;
    std::string held = formatPassSet(&merged.passes);
    if (held.size() > 200)
        held = held.substr(0, 200) + "...";
    if (missing.size() > 200)
        missing = missing.substr(0, 200) + "...";
    if (extra.size() > 200)
        extra = extra.substr(0, 200) + "...";
    fprintf(stderr, "lumarq-merge: the inputs hold passes %s, not %s as asked: %s%s%s; nothing written\n",
            held.empty() ? "none" : held.c_str(), formatPassSet(&expected).c_str(),
            missing.empty() ? "" : (several(missing) ? "passes " + missing + " are missing" : "pass " + missing + " is missing").c_str(),
            !missing.empty() && !extra.empty() ? " and " : "",
            extra.empty() ? "" : (several(extra) ? "passes " + extra + " were not asked for" : "pass " + extra + " was not asked for").c_str());
    return 0;
}

// The inputs added, checked against the passes asked for, and written to OUT with its estimate.
static int mergeInputs(const MergeCommand& c, const PassSet& expected)
{
    clearPassSet(&merged.passes);
    merged.noise = -1.0f;
    if (!addInputs(c.inputs))
        return exitBadInput;
    if (expected.count && !checkExpected(expected))
        return exitBadInput;
    merged.region = first.region;
    snprintf(merged.fingerprint, sizeof merged.fingerprint, "%s", first.fingerprint);
    snprintf(merged.version, sizeof merged.version, "%s", LUMARQ_VERSION);
    // Every input holds samples this build draws for its passes, whatever scheme it recorded.
    snprintf(merged.mapping, sizeof merged.mapping, "%s", passMappingName);
    if (!merged.renderer[0])
        snprintf(merged.renderer, sizeof merged.renderer, "%s", first.renderer);

    // Finite inputs can add up past the largest float: such a sum would read as infinite.
    const FrameRegion& r = first.region;
    size_t values = (size_t)r.w * r.h * 4;
    for (size_t i = 0; i < values; i++) {
        if (!isfinite(result[i]) || !isfinite(resultOdd[i])) {
            fprintf(stderr,
                    "lumarq-merge: the sums at pixel (%d, %d) add up to more than the largest 32-bit float; "
                    "these inputs cannot be merged: nothing written\n",
                    r.x + (int)(i / 4 % r.w), r.y + (int)(i / 4 / r.w));
            return exitBadInput;
        }
    }
    if (merged.hasOdd)
        merged.noise = (float)estimateNoise(&merged.region, result, resultOdd, passSetSize(&merged.passes),
                                            oddPassCount(&merged.passes), 0);
    std::string why;
    if (!writeSumFile(c.out.c_str(), &merged, result, resultOdd, &why)) {
        fprintf(stderr, "lumarq-merge: %s\n", why.c_str());
        return exitFailed;
    }
    std::string noise = merged.noise >= 0.0f ? ", noise " + describeNoise(merged.noise) : "";
    fprintf(stderr, "lumarq-merge: %s: passes %s (%lld) from %zu file%s%s\n", c.out.c_str(),
            formatPassSet(&merged.passes).c_str(), passSetSize(&merged.passes), c.inputs.size(),
            c.inputs.size() == 1 ? "" : "s", noise.c_str());
    return exitDone;
}

int main(int argc, char** argv)
{
    // A full disk, a file-size limit and a closed pipe are failed writes, told like any other.
    signal(SIGPIPE, SIG_IGN);
    ignoreFileSizeSignal();
    MergeCommand c;
    int status = exitDone;
    if (!parseCommandLine(argc, argv, &c, &status))
        return status;
    // A stop ends the merge at once, wherever it comes (the output's check already makes a file in
    // its folder), with no file half written left behind and one line that says so.
    setStopNoteNamingSignal("lumarq-merge: stopped by ", ": nothing written\n");
    catchStopSignals(false);
    if (c.joinFeatures) {
        if (c.describe || c.keys || c.shares || !c.nextRoundTarget.empty() || !c.estimates.empty() ||
            !c.expectedText.empty()) {
            fprintf(stderr, "lumarq-merge: --join-features goes alone, with the output and the features files\n"
                            "Run lumarq-merge --help for the usage.\n");
            return exitBadInput;
        }
        // Only -o names the joined file: a bare first name is a features file to join, which the
        // join would otherwise replace with the others' rows.
        return joinFeatureFiles(c.output, c.inputs);
    }
    bool answers = c.describe || c.keys || c.shares || !c.nextRoundTarget.empty() || !c.estimates.empty();
    if (answers && !c.output.empty()) {
        fprintf(stderr, "lumarq-merge: -o names a merge's output, and --describe, --shares and --next-round write "
                        "none\nRun lumarq-merge --help for the usage.\n");
        return exitBadInput;
    }
    if (answers)
        return answerScripts(c);
    if (c.out.empty() || c.inputs.empty()) {
        fprintf(stderr, "lumarq-merge: %s is required\nRun lumarq-merge --help for the usage.\n", c.out.empty() ? "OUT" : "IN");
        return exitBadInput;
    }
    PassSet expected;
    if (!checkMerge(c, &expected, &status))
        return status;
    return mergeInputs(c, expected);
}
