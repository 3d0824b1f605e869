// lumarq-merge's answers to the farm's scripts: see merge_farm.h.
#include "app/merge_farm.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include "image/exr.h"
#include "image/feature_file.h"
#include "image/noise.h"

// The figure of describeNoise without its " %", a word of its own.
static std::string noiseFigure(double noise)
{
    std::string text = describeNoise(noise);
    return text.substr(0, text.find(' '));
}

static std::string rangeText(const PassRange& r)
{
    return std::to_string(r.first) + "-" + std::to_string(r.last);
}

static void describeKeys(const std::string& path, const PassRange* share, float* sums, float* odd, int* allGood)
{
    static const char* held[] = {"all", "start", "other"};
    SumInfo info;
    std::string why;
    struct stat st;
    bool missing = stat(path.c_str(), &st) != 0 && errno == ENOENT;
    bool good = !missing && readSumFile(path.c_str(), &info, sums, odd, &why) &&
                samplesMatchThisBuild(info.mapping, &info.passes, &why);
    // A file that is missing or bad holds nothing of its share.
    std::string shared;
    if (share)
        shared = " share=" + rangeText(*share) + " holds=" + held[good ? shareHeld(&info.passes, share) : shareHoldsOther];
    std::string notFeatures;
    if (missing) {
        printf("kind=none%s\n", shared.c_str());
    } else if (!good && st.st_size > 0 && featureFileReplaceable(path.c_str(), &notFeatures)) {
        // The denoiser's features, which a farm keeps beside its parts: told apart from damage.
        printf("kind=features%s why=the denoiser's features, not a sum file\n", shared.c_str());
        *allGood = 0;
    } else if (!good) {
        printf("kind=bad%s why=%s\n", shared.c_str(), why.c_str());
        *allGood = 0;
    } else {
        std::string passes = formatPassSet(&info.passes);
        printf("kind=sum region=%s passes=%s count=%lld fingerprint=%s halves=%s%s noise=%s\n",
               describeRegion(info.region).c_str(), passes.empty() ? "none" : passes.c_str(),
               passSetSize(&info.passes), info.fingerprint, info.hasOdd ? "yes" : "no", shared.c_str(),
               info.noise >= 0.0f ? noiseFigure(info.noise).c_str() : "none");
    }
}

// One line a file, in the order given. Without `keys`: "sum X,Y,W,H PASSES FINGERPRINT" or "bad
// REASON". With them: kind=sum region= passes= count= fingerprint= halves=yes|no noise=, or
// kind=bad why=, kind=features why= for a features file (whatever its region, or damaged past its
// header: lumarq-still draws those again), or kind=none for a name that leads to no file (a link
// to nowhere among them).
// With `shares` above 0, file I is share I's part of the passes `job`: share=A-B and holds=all,
// start or other come before the noise (before why=). 0 when any file was bad.
static int describeFiles(const std::vector<std::string>& files, bool keys, const PassRange& job, int shares)
{
    // A whole frame of sums and of odd-pass sums: each file is read and checked to its last pixel.
    std::vector<float> sums((size_t)frameWidth * frameHeight * 4), odd(sums.size());
    int allGood = 1;
    for (size_t i = 0; i < files.size(); i++) {
        const std::string& path = files[i];
        if (keys) {
            PassRange share;
            bool shared = shares > 0 && shareRange(job.first, job.last - job.first + 1, (int)i, shares, &share);
            describeKeys(path, shared ? &share : 0, sums.data(), odd.data(), &allGood);
            continue;
        }
        SumInfo info;
        std::string why;
        if (readSumFile(path.c_str(), &info, sums.data(), odd.data(), &why) &&
            samplesMatchThisBuild(info.mapping, &info.passes, &why)) {
            std::string passes = formatPassSet(&info.passes);
            printf("sum %s %s %s\n", describeRegion(info.region).c_str(), passes.empty() ? "none" : passes.c_str(),
                   info.fingerprint);
        } else {
            printf("bad %s\n", why.c_str());
            allGood = 0;
        }
    }
    fflush(stdout);
    return allGood;
}

// "share=I first=A last=B passes=PASSES" (as --passes takes them) for each of `shares` shares of the passes `job`. 0 after saying why when
// one would be empty.
static int printShares(const PassRange& job, int shares)
{
    int total = job.last - job.first + 1;
    if (shares > total) {
        fprintf(stderr, "lumarq-merge: --shares %d: %d passes make no more than %d shares\n", shares, total, total);
        return 0;
    }
    for (int i = 0; i < shares; i++) {
        PassRange share;
        shareRange(job.first, total, i, shares, &share);
        PassSet set;
        clearPassSet(&set);
        addPassRange(&set, share.first, share.last);
        printf("share=%d first=%d last=%d passes=%s\n", i, share.first, share.last, formatPassSet(&set).c_str());
    }
    fflush(stdout);
    return 1;
}

// The estimate a round is judged by: the sum's own raw one, or the denoised picture's that
// lumarq-still --estimate-out wrote from that very sum (its passes= must be the sum's).
struct Judged {
    double noise;       // in %, -1 when not estimated
    const char* which;  // "raw" or "denoised"
};

// The word KEY= of a line of KEY=VALUE words, "" when it has none.
static std::string wordOf(const std::string& line, const std::string& key)
{
    size_t at = 0;
    while (at < line.size()) {
        size_t end = line.find_first_of(" \n", at);
        end = end == std::string::npos ? line.size() : end;
        if (line.compare(at, key.size() + 1, key + "=") == 0)
            return line.substr(at + key.size() + 1, end - at - key.size() - 1);
        at = end + 1;
    }
    return "";
}

static int readEstimates(const std::string& path, const SumInfo& sum, const std::string& sumPath, Judged* judged)
{
    FILE* f = fopen(path.c_str(), "r");
    char text[4096] = "";
    bool read = f && fgets(text, sizeof text, f);
    if (f)
        fclose(f);
    if (!read) {
        fprintf(stderr, "lumarq-merge: --estimates %s: %s\n", path.c_str(),
                f ? "it holds no line" : strerror(errno));
        return 0;
    }
    std::string line = text, passes = wordOf(line, "passes"), figure = wordOf(line, "denoised");
    std::string held = formatPassSet(&sum.passes);
    if (passes != held) {
        fprintf(stderr, "lumarq-merge: --estimates %s tells the estimates of passes %s, and %s holds passes %s: "
                        "they are not of this sum\n",
                path.c_str(), passes.empty() ? "(none)" : passes.c_str(), sumPath.c_str(), held.c_str());
        return 0;
    }
    // Digits and a point, as lumarq-still writes them: a number reader would take hexadecimal,
    // exponents and signs in silence.
    bool plain = !figure.empty() && figure.find_first_not_of("0123456789.") == std::string::npos &&
                 figure.find('.') == figure.rfind('.') && figure != ".";
    double e = figure == "none" ? -1.0 : plain ? strtod(figure.c_str(), 0) : -2.0;
    if (figure != "none" && !(e >= 0.0 && isfinite(e))) {
        fprintf(stderr, "lumarq-merge: --estimates %s: its denoised= is '%s', not a figure in %% or none\n",
                path.c_str(), figure.c_str());
        return 0;
    }
    *judged = {e, "denoised"};
    return 1;
}

// The round after the sum `file` towards a noise target of `target` % with passes 1..cap at most:
// verdict=met|cap|more|unknown held=PASSES noise=FIGURE (as the end lines print it) judged=raw|denoised
// and, for more, more=N passes=A-B. 0 after saying why when a file does not read.
static int printNextRound(const std::string& file, const std::string& estimates, double target, int cap)
{
    SumInfo info;
    std::string why;
    if (!readSumFile(file.c_str(), &info, 0, 0, &why)) {
        fprintf(stderr, "lumarq-merge: %s: %s\n", file.c_str(), why.c_str());
        return 0;
    }
    Judged judged = {info.noise, "raw"};
    if (!estimates.empty() && !readEstimates(estimates, info, file, &judged))
        return 0;
    long long held = passSetSize(&info.passes);
    std::string line = "held=" + formatPassSet(&info.passes);
    std::string which = std::string(" judged=") + judged.which;
    if (judged.noise < 0.0) {
        printf("verdict=unknown %s noise=none%s\n", line.c_str(), which.c_str());
    } else {
        long long more = 0;
        RoundVerdict verdict = nextRound(held, judged.noise, target, cap, &more);
        static const char* words[] = {"met", "cap", "more"};
        line = std::string("verdict=") + words[verdict] + " " + line + " noise=" + noiseFigure(judged.noise) + which;
        if (verdict == roundMorePasses) {
            PassRange next = {lastPass(&info.passes) + 1, lastPass(&info.passes) + (int)more};
            line += " more=" + std::to_string(more) + " passes=" + rangeText(next);
        }
        printf("%s\n", line.c_str());
    }
    fflush(stdout);
    return 1;
}

static int usageError(const std::string& what)
{
    fprintf(stderr, "lumarq-merge: %s\nRun lumarq-merge --help for the usage.\n", what.c_str());
    return exitBadInput;
}

// --describe, --shares and --next-round: a look at files or at a job's passes, nothing merged.
int answerScripts(const MergeCommand& c)
{
    std::vector<std::string> files = c.inputs;
    const std::string &passesText = c.expectedText, &target = c.nextRoundTarget;
    bool describe = c.describe, keys = c.keys;
    int shares = c.shares;
    if (!c.out.empty())
        files.insert(files.begin(), c.out);
    if (keys && !describe)
        return usageError("--keys goes with --describe");
    if (!target.empty() && (describe || shares))
        return usageError("--next-round goes alone, with --passes and the sum file");
    if (!c.estimates.empty() && (target.empty() || files.empty()))
        return usageError("--estimates goes with --next-round, --passes and the sum file");
    // --next-round alone checks the target for a script that takes one, and tells the first pass
    // that a target counts from: "target=FIGURE from=N".
    if (!target.empty() && files.empty() && passesText.empty() && !describe && !shares) {
        double e = 0.0;
        std::string why;
        if (!parseNoiseTarget(target, &e, &why))
            return usageError("--next-round: " + why);
        printf("target=%.15g from=%d\n", e, (int)noiseTargetFrom);
        fflush(stdout);
        return exitDone;
    }
    PassRange job = {0, 0};
    if (shares || !target.empty()) {
        PassSet set;
        std::string why;
        if (!parsePassSet(passesText.c_str(), &set, &why) || set.count != 1)
            return usageError(std::string(shares ? "--shares" : "--next-round") +
                              " needs --passes FIRST-LAST, one range such as 1-512, not '" + passesText + "'");
        job = set.range[0];
    }
    if (!target.empty()) {
        double e = 0.0;
        std::string why;
        if (!parseNoiseTarget(target, &e, &why))
            return usageError("--next-round: " + why);
        if (files.size() != 1)
            return usageError("--next-round needs the one sum file of the passes drawn so far");
        return printNextRound(files[0], c.estimates, e, job.last) ? exitDone : exitBadInput;
    }
    if (describe) {
        if (files.empty())
            return usageError("--describe needs the sum files to look at");
        return describeFiles(files, keys, job, shares) ? exitDone : exitBadInput;
    }
    if (!files.empty())
        return usageError("--shares without --describe looks at no file");
    return printShares(job, shares) ? exitDone : exitBadInput;
}
