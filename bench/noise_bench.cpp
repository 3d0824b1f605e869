// How honest the noise estimate is, and what the half sums cost.
//
//   build/noise_bench [--regions bench/regions.txt] [--references bench/references] [--draw-references]
//                     [--targets 8,4] [--cost-runs 3] [--only NAME,...]
//
// For each region of the table, on its central 32 x 32 pixels: the converged reference (kept in
// bench/references, drawn with --draw-references when it is missing: 4096 passes from pass 50001,
// apart from the passes judged, as 4 shares merged), then runs of passes 1-32, 1-128 and 1-512; for
// each, the measured error against the reference and the estimate, both as the relative RMS error in
// % over the channels that count, and whether the estimate lies within a factor of 1.3 of the
// measured error. The reference still carries noise of its own, which adds to every measured error
// (for independent noise, E[(x - r)^2] = E[(x - truth)^2] + var(r)); its own estimate, from its
// halves, is taken off, and the uncorrected figure is printed beside. Then the passes that --noise
// chose for each target and the error measured there. Last, the cost of the halves: a full-frame
// pass against the odd-pass half's own pass, and the size of a full-frame sum file with and without
// the half.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "gpu/gl.h"
#include "gpu/gpu.h"
#include "gpu/halves.h"
#include "gpu/settings.h"
#include "image/exr.h"
#include "image/noise.h"
#include "image_measure.h"
#include "window/headless.h"
#include "window/window.h"
#include "regions.h"

namespace fs = std::filesystem;

namespace {

const int referenceFirst = 50001, referencePasses = 4096, referenceShares = 4;
// How far the estimate may lie from the measured error, either way.
const double honestFactor = 1.3;

int sh(const std::string& command)
{
    int status = system((command + " 2>/dev/null").c_str());
    if (status != 0)
        fprintf(stderr, "noise_bench: failed (%d): %s\n", status, command.c_str());
    return status == 0;
}

struct Sum {
    SumInfo info{};
    std::vector<float> sum, odd;
};

int load(const std::string& path, Sum* s)
{
    s->sum.assign((size_t)frameWidth * frameHeight * 4, 0.0f);
    s->odd.assign(s->sum.size(), 0.0f);
    std::string why;
    if (!readSumFile(path.c_str(), &s->info, s->sum.data(), s->odd.data(), &why)) {
        fprintf(stderr, "noise_bench: %s: %s\n", path.c_str(), why.c_str());
        return 0;
    }
    return 1;
}

// The relative RMS error of a run's average against the reference's, in %, over the channels the
// estimate counts, judged by the reference: above 0 and at most 1.
double measuredError(const Sum& run, const Sum& ref, bool less)
{
    double m = (double)passSetSize(&ref.info.passes);
    return measuredNoise(run.sum.data(), (double)passSetSize(&run.info.passes), ref.sum.data(), m,
                         less ? ref.odd.data() : nullptr, (double)oddPassCount(&ref.info.passes),
                         (size_t)run.info.region.w * run.info.region.h);
}

double seconds(const std::function<void()>& f)
{
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"The noise estimate against converged references, and the cost of the half sums", "noise_bench"};
    std::string regionsPath = "bench/regions.txt", references = "bench/references", still = LUMARQ_STILL,
                merge = LUMARQ_MERGE;
    std::string targetList = "8,4", only;
    bool draw = false;
    int costRuns = 3;
    app.add_option("--regions", regionsPath, "the table of regions")->capture_default_str();
    app.add_option("--references", references, "the folder of reference sums, NAME.exr")->capture_default_str();
    app.add_flag("--draw-references", draw, "draw the references that are missing");
    app.add_option("--targets", targetList, "noise targets in %, comma-separated")->capture_default_str();
    app.add_option("--only", only, "only the regions of these names, comma-separated");
    app.add_option("--cost-runs", costRuns, "full-frame passes timed for the cost of the halves (0: none)")
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    std::vector<double> targets;
    std::stringstream list(targetList);
    for (std::string t; std::getline(list, t, ',');)
        targets.push_back(atof(t.c_str()));

    fs::path work = fs::temp_directory_path() / ("noise_bench-" + std::to_string(getpid()));
    fs::create_directories(work);
    fs::create_directories(references);
    std::string w = work.string() + "/";
    printf("%-11s %6s %11s %12s %11s %7s %s\n", "region", "passes", "measured %", "uncorrected", "estimate %",
           "ratio", "within 1.3x");
    int dishonest = 0;
    std::vector<std::string> chosen;
    for (NamedRegion r : readRegions(regionsPath)) {
        if (!only.empty() && ("," + only + ",").find("," + r.name + ",") == std::string::npos)
            continue;
        r.box = referenceBox(r.box);
        std::string refPath = references + "/" + r.name + ".exr";
        if (!fs::exists(refPath)) {
            if (!draw) {
                fprintf(stderr, "noise_bench: no reference %s (--draw-references draws it)\n", refPath.c_str());
                continue;
            }
            std::string parts;
            for (int i = 0; i < referenceShares; i++) {
                std::string part = w + "ref-" + std::to_string(i) + ".exr";
                if (!sh(still + " --quiet --first-pass " + std::to_string(referenceFirst) + " --passes " +
                        std::to_string(referencePasses) + " --share " + std::to_string(i) + "/" +
                        std::to_string(referenceShares) + " --region " + r.box + " --sum-out " + part))
                    return 1;
                parts += " " + part;
            }
            if (!sh(merge + " " + refPath + parts))
                return 1;
        }
        Sum ref, run;
        if (!load(refPath, &ref))
            return 1;
        const int steps[3][2] = {{32, 0}, {128, 96}, {512, 384}};
        std::string previous;
        for (const auto& step : steps) {
            std::string out = w + r.name + "-" + std::to_string(step[0]) + ".exr";
            std::string command = previous.empty()
                                      ? still + " --quiet --passes 32 --region " + r.box + " --sum-out " + out
                                      : still + " --quiet --resume " + previous + " --passes " + std::to_string(step[1]) +
                                            " --sum-out " + out;
            if (!sh(command) || !load(out, &run))
                return 1;
            double measured = measuredError(run, ref, true), ratio = measured > 0.0 ? run.info.noise / measured : 0.0;
            bool honest = ratio >= 1.0 / honestFactor && ratio <= honestFactor;
            dishonest += !honest;
            printf("%-11s %6d %11.2f %12.2f %11.2f %7.2f %s\n", r.name.c_str(), step[0], measured,
                   measuredError(run, ref, false), run.info.noise, ratio, honest ? "yes" : "NO");
            fflush(stdout);
            previous = out;
        }
        for (double target : targets) {
            char text[32];
            snprintf(text, sizeof text, "%g", target);
            std::string out = w + r.name + "-target.exr";
            if (!sh(still + " --quiet --noise " + text + " --passes 4096 --region " + r.box + " --sum-out " + out) ||
                !load(out, &run))
                return 1;
            char line[160];
            snprintf(line, sizeof line, "%-11s --noise %-5s stopped at %5lld passes: estimate %.2f %%, measured %.2f %%",
                     r.name.c_str(), text, passSetSize(&run.info.passes), run.info.noise,
                     measuredError(run, ref, true));
            chosen.push_back(line);
        }
    }
    printf("estimates outside a factor of %.1f of the measured error: %d\n", honestFactor, dishonest);
    for (const std::string& line : chosen)
        printf("%s\n", line.c_str());

    // A full-frame sum file with and without the odd half.
    {
        static float zeros[frameWidth * frameHeight * 4];
        SumInfo info{};
        info.region = {0, 0, (int)frameWidth, (int)frameHeight};
        clearPassSet(&info.passes);
        addPassRange(&info.passes, 1, 64);
        snprintf(info.fingerprint, sizeof info.fingerprint, "%064d", 0);
        info.noise = -1.0f;
        std::string why;
        for (bool odd : {false, true}) {
            info.hasOdd = odd;
            std::string path = w + (odd ? "with.exr" : "without.exr");
            if (!writeSumFile(path.c_str(), &info, zeros, zeros, &why)) {
                fprintf(stderr, "noise_bench: %s\n", why.c_str());
                return 1;
            }
            printf("full-frame sum file %s the odd half: %.1f MB\n", odd ? "with" : "without",
                   fs::file_size(path) / 1e6);
        }
    }
    fs::remove_all(work);

    if (costRuns > 0) {
        if (!initWindow(&WindowState)) {
            fprintf(stderr, "noise_bench: no usable OpenGL: %s\n", headlessError);
            return 1;
        }
        initResources();
        if (!initHalves())
            return 1;
        std::vector<double> full, half;
        for (int i = 0; i < costRuns; i++) {
            full.push_back(seconds([] {
                renderFrame(0.0f);
                glFinish();
            }));
            half.push_back(seconds([] {
                addOddPass();
                glFinish();
            }));
        }
        printf("full-frame pass %.2f s; the odd half's pass after it %.4f s: %.2f %% more (medians of %d)\n",
               median(full), median(half), 100.0 * median(half) / median(full), costRuns);
        closeWindow(&WindowState);
    }
    return 0;
}
