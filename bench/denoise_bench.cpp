// The denoiser measured against references, on small regions of different character.
//
// For each region it draws passes 1 to --reference-last with the frame's own renderFrame, keeping
// the sum and its odd-numbered half at 16, 32, 64, 128 and 512 passes. The reference is the sum of
// passes 513 to --reference-last: pass numbers apart from the runs it judges, so its noise is not
// theirs. Its own remaining noise, estimated from its two halves, is taken off every error (for
// independent noise, E[(x - r)^2] = E[(x - truth)^2] + var(r)), and printed beside it.
//
// Error: relative MSE, mean over pixels and R, G, B of (x - r)^2 / (r^2 + 0.01), linear values.
// Structure: SSIM of the tone-mapped luminance, 7 x 7 windows (not corrected for the reference).
// Equivalent raw passes of a denoised N: N x relMSE(raw N) / relMSE(denoised N), as raw error
// falls as 1/N.
// relMSE with its constant 0.01 barely counts a dark region, so beside it: the mean luminance (and
// R, G, B) over the reference's, which a filter that drops rare bright samples pulls below 1; the
// worst 8 x 8 block's error over raw N's in the same block (each less the reference's noise there),
// above 1 where denoising made part of the region worse; and the denoised noise estimate over the
// error it estimates, measured against the reference in the same form (relative RMS in %).
// A summary of the denoised figures at 16, 32 and 64 passes ends the table. Standard output holds
// nothing that changes from run to run (times go to standard error).
//
//   build/denoise_bench [--reference-last 1000] [--crops DIR] [--full 3] [--only NAME]
//   build/denoise_bench --references bench/references [--regions bench/regions.txt,bench/denoise-regions.txt]
//                       [--cache DIR] [--crops DIR --crop-scale 4] [--maps DIR]
//
// With --references, the regions are those of the tables and each reference is its converged sum
// file there (NAME.exr, 4096 passes from pass 50001, drawn by noise_bench --draw-references), so
// only passes 1 to 512 are drawn here. --cache keeps each region's drawn sums (named by what
// decides the samples) and its features (named by the features program's fingerprint), so after a
// change to the filter alone the table comes back in seconds, and after one to the features
// program only the features are drawn again. From the source folder, after each change:
//
//   cmake --build build --target denoise_bench && build/denoise_bench --references bench/references --cache /tmp/denoise-cache
//
// (about a minute for every region the first time, seconds after; a change to the filter's
// C++ outside the features program's text that alters the features needs the cache folder emptied).
#include "denoiser_start.h"
#include "gpu/denoise.h"
#include "gpu/fingerprint.h"
#include "gpu/gl.h"
#include "gpu/gpu.h"
#include "gpu/settings.h"
#include "image/exr.h"
#include "image/noise.h"
#include "image/png.h"
#include "image_measure.h"
#include "quiet.h"
#include "regions.h"
#include "window/window.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

int size = 64;  // the regions' side

struct Region {
    std::string name;
    int x, y;
};

// Windows of the 1920 x 1080 frame, counted from its bottom-left pixel.
std::vector<Region> builtIn = {
    {"lettering", 1078, 444},     {"no-smoking sign", 1044, 502}, {"seat fabric", 168, 448},
    {"lamp and wood", 176, 844},  {"floor corner", 1240, 40},     {"window view", 1088, 748},
};
const int snapshots[] = {16, 32, 64, 128, 512};
// Runs of a few passes, for the noise estimates' honesty alone.
const std::vector<int> fewSnapshots = {2, 4, 8};

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU seconds of every thread of the process: the driver's threads' work, which other programs on a
// shared machine slow far less than they slow the wall clock.
double cpuNow()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

using Pixels = std::vector<float>;

Pixels readRegion(unsigned texture, int x, int y)
{
    Pixels p((size_t)size * size * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    GLFN(PFNGLGETTEXTURESUBIMAGEPROC, glGetTextureSubImage)(texture, 0, x, y, 0, size, size, 1, GL_RGBA, GL_FLOAT,
                                                            (GLsizei)(p.size() * sizeof(float)), p.data());
    return p;
}

void upload(unsigned texture, int x, int y, const Pixels& p)
{
    GLFN(PFNGLTEXTURESUBIMAGE2DPROC, glTextureSubImage2D)(texture, 0, x, y, size, size, GL_RGBA, GL_FLOAT, p.data());
}

Pixels scaled(const Pixels& p, double by)
{
    Pixels out(p.size());
    for (size_t i = 0; i < p.size(); i++)
        out[i] = (float)(p[i] * by);
    return out;
}

struct Run {
    Pixels sum, odd;
    int passes, oddPasses;
};

// Sum and odd half of passes first..last from the sums after each pass (CPU differences).
Run passesBetween(const Run& upTo, const Run& from)
{
    Run r{Pixels(upTo.sum.size()), Pixels(upTo.sum.size()), upTo.passes - from.passes, upTo.oddPasses - from.oddPasses};
    for (size_t i = 0; i < r.sum.size(); i++) {
        r.sum[i] = upTo.sum[i] - from.sum[i];
        r.odd[i] = upTo.odd[i] - from.odd[i];
    }
    return r;
}

// The reference's own noise term: mean over pixels and R, G, B of var(r) / (r^2 + 0.01).
double referenceNoise(const Run& ref)
{
    double total = 0;
    size_t n = 0;
    double a = ref.oddPasses, b = ref.passes - ref.oddPasses, all = ref.passes;
    for (size_t i = 0; i < ref.sum.size(); i += 4)
        for (int c = 0; c < 3; c++, n++) {
            double odd = ref.odd[i + c], even = ref.sum[i + c] - odd;
            double d = odd / a - even / b, r = ref.sum[i + c] / all;
            total += d * d * a * b / (all * all) / (r * r + 0.01);
        }
    return total / n;
}

// Gamma-encoded 8-bit crop, scaled up `scale` times, into a strip of `count` tiles at `slot`.
void putTile(std::vector<unsigned char>& strip, int count, int slot, const Pixels& average, int scale)
{
    int side = size * scale, stripWidth = count * side;
    for (int y = 0; y < side; y++)
        for (int x = 0; x < side; x++)
            for (int c = 0; c < 3; c++) {
                float v = average[((size_t)(y / scale) * size + x / scale) * 4 + c];
                strip[((size_t)y * stripWidth + slot * side + x) * 3 + c] =
                    (unsigned char)std::lround(255.0 * std::pow(std::clamp(v, 0.0f, 1.0f), 1 / 2.2));
            }
}

// The runs kept for a region, as raw floats, in the order given.
bool loadRuns(const std::string& path, const std::vector<Run*>& runs)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    bool ok = true;
    for (Run* r : runs) {
        r->sum.resize((size_t)size * size * 4);
        r->odd.resize(r->sum.size());
        ok = ok && fread(&r->passes, sizeof(int), 1, f) == 1 && fread(&r->oddPasses, sizeof(int), 1, f) == 1 &&
             fread(r->sum.data(), sizeof(float), r->sum.size(), f) == r->sum.size() &&
             fread(r->odd.data(), sizeof(float), r->odd.size(), f) == r->odd.size();
    }
    ok = ok && fgetc(f) == EOF;
    fclose(f);
    return ok;
}

void saveRuns(const std::string& path, const std::vector<Run*>& runs)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return;
    for (const Run* r : runs) {
        fwrite(&r->passes, sizeof(int), 1, f);
        fwrite(&r->oddPasses, sizeof(int), 1, f);
        fwrite(r->sum.data(), sizeof(float), r->sum.size(), f);
        fwrite(r->odd.data(), sizeof(float), r->odd.size(), f);
    }
    fclose(f);
}

// The region's features, from the cache when it holds them for this features program, drawn
// (and kept there) otherwise.
void regionFeatures(const std::string& path, int x, int y)
{
    std::vector<float> features((size_t)size * size * featureChannels);
    FILE* f = path.empty() ? nullptr : fopen(path.c_str(), "rb");
    bool read = f && fread(features.data(), sizeof(float), features.size(), f) == features.size() && fgetc(f) == EOF;
    if (f)
        fclose(f);
    if (read) {
        loadFeatures(x, y, size, size, features.data());
        return;
    }
    silently([&] { drawFeatures(x, y, size, size); });
    if (path.empty())
        return;
    readFeatures(x, y, size, size, features.data());
    f = fopen(path.c_str(), "wb");
    if (f) {
        fwrite(features.data(), sizeof(float), features.size(), f);
        fclose(f);
    }
}

// How a picture stands against the reference beyond relMSE: its mean brightness over the
// reference's, and the error of each 8 x 8 block, less the reference's own noise there.
struct Standing {
    double luminance;                // mean luminance over the reference's
    double channel[3];               // mean R, G, B over the reference's
    std::vector<double> blockError;  // relMSE terms summed over each block, rows from the bottom
};

const int block = 8;

Standing standing(const Pixels& x, const Run& ref)
{
    Standing s{0, {0, 0, 0}, std::vector<double>((size_t)(size / block) * (size / block), 0.0)};
    double mean[3] = {0, 0, 0}, refMean[3] = {0, 0, 0};
    double a = ref.oddPasses, b = ref.passes - ref.oddPasses, all = ref.passes;
    for (int py = 0; py < size; py++)
        for (int px = 0; px < size; px++) {
            size_t i = ((size_t)py * size + px) * 4;
            double& e = s.blockError[(size_t)(py / block) * (size / block) + px / block];
            for (int c = 0; c < 3; c++) {
                double odd = ref.odd[i + c], even = ref.sum[i + c] - odd;
                double d = odd / a - even / b, r = ref.sum[i + c] / all, v = x[i + c] - r;
                e += (v * v - d * d * a * b / (all * all)) / (r * r + 0.01);
                mean[c] += x[i + c];
                refMean[c] += r;
            }
        }
    auto luminance = [](const double* m) { return 0.2126 * m[0] + 0.7152 * m[1] + 0.0722 * m[2]; };
    for (int c = 0; c < 3; c++)
        s.channel[c] = refMean[c] > 0 ? mean[c] / refMean[c] : 0;
    s.luminance = luminance(refMean) > 0 ? luminance(mean) / luminance(refMean) : 0;
    return s;
}

// The block where the denoised picture's error is the largest share of the raw one's, and that
// share; a block whose error is within the reference's noise counts as none.
std::pair<double, int> worstBlock(const Standing& denoised, const Standing& raw)
{
    std::pair<double, int> worst = {-1.0, 0};
    for (size_t k = 0; k < raw.blockError.size(); k++) {
        double ratio = std::max(denoised.blockError[k], 0.0) / std::max(raw.blockError[k], 1e-9);
        if (ratio > worst.first)
            worst = {ratio, (int)k};
    }
    return worst;
}

// One region's figures for the summary at the end.
struct Summary {
    std::string name;
    double rawError32, denoisedError32;
    std::map<int, double> equivalent, rawLuminance, luminance, worst, honesty;
};

struct Method {
    const char* name;
    DenoiseSettings settings;
    DenoiseParts parts;
};

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Measures the denoiser against references of small regions."};
    int referenceLast = 1000, fullRuns = 0;
    std::string crops;
    std::vector<std::string> only;
    app.add_option("--reference-last", referenceLast, "the reference is passes 513 to this one")
        ->capture_default_str()
        ->check(CLI::Range(640, 100000));
    app.add_option("--crops", crops, "folder for the crops: raw 32, denoised 32, raw 512, reference");
    std::string maps;
    app.add_option("--maps", maps,
                   "folder for float maps of each region (NAME-rawN.f32, NAME-denoisedN.f32, NAME-filterN.f32 for N 16, 32 and 64, NAME-reference.f32 and "
                   "the features NAME-albedo.f32, NAME-lamps.f32: RGBA rows from the bottom), to see where the error "
                   "lies");
    app.add_option("--full", fullRuns, "also time this many full-frame denoises against one full pass");
    std::vector<int> fullSize = {frameWidth, frameHeight};
    app.add_option("--full-size", fullSize, "time a window of this width and height in the frame's middle instead")
        ->expected(2)
        ->delimiter(',');
    app.add_option("--size", size, "side of the square regions")->capture_default_str()->check(CLI::Range(8, 256));
    app.add_option("--only", only, "measure only the regions of these names");
    std::string cache, references;
    std::vector<std::string> regionTables = {"bench/regions.txt", "bench/denoise-regions.txt"};
    app.add_option("--cache", cache,
                   "folder keeping the drawn sums and features, so a second run measures without drawing");
    app.add_option("--references", references, "the folder of converged reference sums, NAME.exr, of --regions");
    app.add_option("--regions", regionTables, "the tables of regions the references cover")
        ->capture_default_str()
        ->delimiter(',');
    int cropScale = 2;
    app.add_option("--crop-scale", cropScale, "how many times the crops are scaled up")
        ->capture_default_str()
        ->check(CLI::Range(1, 16));
    DenoiseSettings& tried = denoiseSettings;
    app.add_option("--light-sigma", tried.lightSigma, "the light weight's width in standard deviations")
        ->capture_default_str();
    app.add_option("--normal-power", tried.normalPower, "the normal weight: the cosine to this power")
        ->capture_default_str();
    app.add_option("--distance-sigma", tried.distanceSigma,
                   "the distance weight's width, in the local change of distance per pixel")
        ->capture_default_str();
    app.add_option("--steps", tried.steps, "a-trous steps")->capture_default_str()->check(CLI::Range(0, 8));
    DenoiseParts triedParts;
    app.add_option("--linear", triedParts.linear, "the local linear fit in the mix: 0 none, 1 a third candidate")
        ->capture_default_str();
    app.add_option("--linear-eps", tried.linearEps, "the local linear fit's slope damping")->capture_default_str();
    app.add_option("--mix-power", tried.mixPower, "the mix weighs each candidate by its error to this power, negated")
        ->capture_default_str();
    int positions = featurePositions;
    app.add_option("--positions", positions, "sub-pixel positions the features average")
        ->capture_default_str()
        ->check(CLI::Range(1, 64));
    CLI11_PARSE(app, argc, argv);

    std::vector<Region> regions = builtIn;
    // Reference sums, by region name, when they come from files.
    std::map<std::string, Run> referenceFiles;
    if (!references.empty()) {
        regions.clear();
        std::vector<float> sum((size_t)frameWidth * frameHeight * 4), odd(sum.size());
        std::vector<NamedRegion> table;
        for (const std::string& path : regionTables) {
            std::vector<NamedRegion> more = readRegions(path);
            if (more.empty())
                fprintf(stderr, "denoise_bench: %s: no regions\n", path.c_str());
            table.insert(table.end(), more.begin(), more.end());
        }
        for (const NamedRegion& r : table) {
            SumInfo info{};
            std::string why, path = references + "/" + r.name + ".exr";
            // A region whose reference is not drawn yet is left out, and said so.
            if (!readSumFile(path.c_str(), &info, sum.data(), odd.data(), &why) || !info.hasOdd) {
                fprintf(stderr, "denoise_bench: %s: %s; the region is left out\n", path.c_str(),
                        why.empty() ? "no half sums" : why.c_str());
                continue;
            }
            if (info.region.w != info.region.h || (!regions.empty() && info.region.w != size)) {
                fprintf(stderr, "denoise_bench: %s: the regions must be squares of one size\n", path.c_str());
                return 1;
            }
            size = info.region.w;
            size_t values = (size_t)size * size * 4;
            referenceFiles[r.name] = Run{Pixels(sum.begin(), sum.begin() + values), Pixels(odd.begin(), odd.begin() + values),
                                         (int)passSetSize(&info.passes), (int)oddPassCount(&info.passes)};
            regions.push_back({r.name, info.region.x, info.region.y});
        }
        referenceLast = 512;
    }

    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    if (!startDenoiser("denoise_bench"))
        return 1;
    // The sums and halves measured, uploaded where the denoiser reads them.
    unsigned inputs[2];
    makeFloatTextures(2, inputs);

    denoiseSettings.positions = positions;
    const DenoiseSettings ours = denoiseSettings;
    setDenoiseParts(triedParts);
    DenoiseSettings plain = ours;
    plain.lightSigma = 0.5f;
    DenoiseParts plainParts, unblended = triedParts;
    plainParts.demodulate = plainParts.guided = plainParts.blend = plainParts.emission = false;
    unblended.blend = false;
    const Method methods[] = {
        {"denoised", ours, triedParts}, {"filter alone", ours, unblended}, {"plain a-trous", plain, plainParts}};
    const int methodCount = 3;

    if (references.empty())
        printf("relative MSE (x - r)^2 / (r^2 + 0.01) against passes 513-%d, less the reference's own noise; "
               "SSIM in brackets\n",
               referenceLast);
    else
        printf("relative MSE (x - r)^2 / (r^2 + 0.01) against the reference sums of %s, less their own noise; "
               "SSIM in brackets\n",
               references.c_str());
    printf("mean / ref: mean luminance over the reference's (R/G/B below it); worst 8x8 / raw: the largest "
           "ratio of an 8 x 8 block's error to raw N's there (block column,row from the bottom left); "
           "estimate / measured: relative RMS error in %%, the noise estimate's and the reference's\n");
    // The cache's names carry what decides the samples and the features, so a changed scene or
    // features program draws afresh rather than reading sums or features of another.
    char sample[72] = "", features[72] = "";
    if (!cache.empty()) {
        std::filesystem::create_directories(cache);
        if (!sampleFingerprint(sample) || !featureFingerprint(sample, positions, features)) {
            fprintf(stderr, "denoise_bench: no fingerprint of the samples; --cache is left unused\n");
            cache.clear();
        }
        sample[16] = features[16] = '\0';
    }
    std::vector<Summary> summaries;
    for (const Region& region : regions) {
        if (!only.empty() && std::find(only.begin(), only.end(), region.name) == only.end())
            continue;
        double start = now();
        glEnable(GL_SCISSOR_TEST);
        glScissor(region.x, region.y, size, size);
        passCount = 0.0f;
        pingIndex = 0;
        std::map<int, Run> kept, few;
        Run current{Pixels((size_t)size * size * 4, 0.0f), Pixels((size_t)size * size * 4, 0.0f), 0, 0}, fewLast;
        std::string place = std::to_string(region.x) + "-" + std::to_string(region.y) + "-" + std::to_string(size);
        std::string cacheName = cache.empty() ? "" : cache + "/" + place + "-" + std::to_string(referenceLast) + "-" + sample;
        // What the cache file holds, in order: the snapshots, the last run, the few passes' runs.
        std::vector<Run*> held;
        for (int n : snapshots)
            held.push_back(&kept[n]);
        held.push_back(&current);
        for (int n : fewSnapshots)
            held.push_back(&few[n]);
        bool cached = !cacheName.empty() && loadRuns(cacheName, held);
        // Draws passes 1 to `last` from sums of zero, keeping the runs at `at`.
        auto draw = [&](int last, const std::vector<int>& at, std::map<int, Run>* into, Run* run) {
            passCount = 0.0f;
            pingIndex = 0;
            *run = Run{Pixels((size_t)size * size * 4, 0.0f), Pixels((size_t)size * size * 4, 0.0f), 0, 0};
            // The sums start from zero in the region, whatever an earlier region left.
            upload(textures[1], region.x, region.y, run->sum);
            for (int k = 1; k <= last; k++) {
                passCount = (float)(k - 1);
                renderFrame(0.0f);
                // Without it the read-back of the texture just drawn was seen to give a stale sum
                // for the first few dozen passes (sums of 16 and 32 passes that held one pass or none).
                glFinish();
                Pixels sum = readRegion(textures[1 - pingIndex], region.x, region.y);
                if (k % 2)
                    for (size_t i = 0; i < sum.size(); i++)
                        run->odd[i] += sum[i] - run->sum[i];
                run->sum = sum;
                run->passes = k;
                run->oddPasses += k % 2;
                if (k % 100 == 0)
                    fprintf(stderr, "%s: pass %d of %d\n", region.name.c_str(), k, last);
                if (std::find(at.begin(), at.end(), k) != at.end())
                    (*into)[k] = *run;
            }
        };
        if (!cached) {
            draw(referenceLast, std::vector<int>(std::begin(snapshots), std::end(snapshots)), &kept, &current);
            // A few passes more, for how honest the noise estimates are that early.
            draw(8, fewSnapshots, &few, &fewLast);
            if (!cacheName.empty())
                saveRuns(cacheName, held);
        }
        Run reference = references.empty() ? passesBetween(current, kept[512]) : referenceFiles[region.name];
        Pixels truth = scaled(reference.sum, 1.0 / reference.passes);
        double refNoise = referenceNoise(reference);

        regionFeatures(cache.empty() ? "" : cache + "/features-" + place + "-" + features, region.x, region.y);
        std::map<int, double> raw;
        std::map<std::pair<int, int>, double> denoised;
        std::map<std::pair<int, int>, double> ssim;
        std::map<std::pair<int, int>, Standing> standings;  // by passes and method, -1 for raw
        std::map<int, Pixels> pictures;
        // What lumarq-still's end line would say of the raw and the denoised average, beside what
        // they measure against the reference in the same form.
        std::map<int, std::pair<double, double>> rawHonesty, denoisedHonesty;
        const FrameRegion window = {region.x, region.y, size, size};
        auto measured = [&](const Pixels& sum, double passes) {
            return measuredNoise(sum.data(), passes, reference.sum.data(), reference.passes, reference.odd.data(),
                                 reference.oddPasses, (size_t)size * size);
        };
        for (int n : snapshots) {
            const Run& run = kept[n];
            Pixels average = scaled(run.sum, 1.0 / n);
            raw[n] = relativeMse(average, truth, 4) - refNoise;
            ssim[{n, -1}] = structuralSimilarity(average, truth, size, size, 4);
            standings[{n, -1}] = standing(average, reference);
            if (n == 32 || n == 512 || (!maps.empty() && n <= 64))
                pictures[n] = average;
            if (n > 128)
                continue;
            rawHonesty[n] = {estimateNoise(&window, run.sum.data(), run.odd.data(), n, run.oddPasses, nullptr),
                             measured(run.sum, n)};
            upload(inputs[0], region.x, region.y, run.sum);
            upload(inputs[1], region.x, region.y, run.odd);
            for (int m = 0; m < methodCount; m++) {
                denoiseSettings = methods[m].settings;
                setDenoiseParts(methods[m].parts);
                denoisePasses(inputs[0], inputs[1], (float)n, (float)run.oddPasses, region.x, region.y, size, size);
                Pixels out = readRegion(denoiseTextures[textureDenoised], region.x, region.y);
                denoised[{n, m}] = relativeMse(out, truth, 4) - refNoise;
                ssim[{n, m}] = structuralSimilarity(out, truth, size, size, 4);
                standings[{n, m}] = standing(out, reference);
                // Denoised N as -N, the filter alone as -1000 - N.
                if (m <= 1 && (n == 32 || !maps.empty()))
                    pictures[-1000 * m - n] = out;
                if (m == 0)
                    denoisedHonesty[n] = {estimateDenoisedNoise(&window, run.sum.data(), n, out.data(), nullptr),
                                          measured(out, 1.0)};
            }
            denoiseSettings = ours;
            setDenoiseParts(triedParts);
        }
        for (int n : fewSnapshots) {
            const Run& run = few[n];
            rawHonesty[n] = {estimateNoise(&window, run.sum.data(), run.odd.data(), n, run.oddPasses, nullptr),
                             measured(run.sum, n)};
            upload(inputs[0], region.x, region.y, run.sum);
            upload(inputs[1], region.x, region.y, run.odd);
            denoisePasses(inputs[0], inputs[1], (float)n, (float)run.oddPasses, region.x, region.y, size, size);
            Pixels out = readRegion(denoiseTextures[textureDenoised], region.x, region.y);
            denoisedHonesty[n] = {estimateDenoisedNoise(&window, run.sum.data(), n, out.data(), nullptr),
                                  measured(out, 1.0)};
        }
        // The time goes to standard error: the table stays the same from run to run.
        fprintf(stderr, "%s: %.0f s%s\n", region.name.c_str(), now() - start, cached ? " (sums from the cache)" : "");
        printf("\n%s (%d,%d,%d,%d), reference of %d passes, its own noise %.5f\n", region.name.c_str(), region.x,
               region.y, size, size, reference.passes, refNoise);
        printf("  %-16s %18s %18s %18s %18s %18s\n", "", "16", "32", "64", "128", "512");
        // One row of figures at each snapshot, up to `upTo` passes, blank beyond.
        auto row = [&](const char* label, int upTo, const std::function<std::string(int)>& cell) {
            printf("  %-16s", label);
            for (int n : snapshots)
                if (n <= upTo)
                    printf("   %18s", cell(n).c_str());
            printf("\n");
        };
        auto text = [](const char* format, auto... values) {
            char buffer[64];
            snprintf(buffer, sizeof buffer, format, values...);
            return std::string(buffer);
        };
        // The mean's rows and the worst block's, for raw (-1) or a method.
        auto standingRows = [&](int m, int upTo) {
            row("  mean / ref", upTo, [&](int n) { return text("%.3f", standings[{n, m}].luminance); });
            row("  R/G/B", upTo, [&](int n) {
                const double* c = standings[{n, m}].channel;
                return text("%.2f/%.2f/%.2f", c[0], c[1], c[2]);
            });
            if (m < 0)
                return;
            row("  worst 8x8 / raw", upTo, [&](int n) {
                auto [ratio, k] = worstBlock(standings[{n, m}], standings[{n, -1}]);
                // Where raw is all but exact (inside a lamp) any error is far beyond it.
                return ratio > 99 ? text(">99 (%d,%d)", k % (size / block), k / (size / block))
                                  : text("%.2f (%d,%d)", ratio, k % (size / block), k / (size / block));
            });
        };
        row("raw", 512, [&](int n) { return text("%8.5f (%.3f)", raw[n], ssim[{n, -1}]); });
        standingRows(-1, 512);
        for (int m = 0; m < methodCount; m++) {
            row(methods[m].name, 128, [&](int n) { return text("%8.5f (%.3f)", denoised[{n, m}], ssim[{n, m}]); });
            row("  = raw passes", 128, [&](int n) { return text("%.0f", n * raw[n] / std::max(denoised[{n, m}], 1e-9)); });
            standingRows(m, 128);
        }
        for (auto [label, honesty] : {std::pair<const char*, std::map<int, std::pair<double, double>>*>{
                                          "raw", &rawHonesty},
                                      {"denoised", &denoisedHonesty}}) {
            printf("  %-16s", label);
            for (auto& [n, figures] : *honesty)
                printf("  %d: %.2f / %.2f %%", n, figures.first, figures.second);
            printf("   (passes: noise estimate / measured)\n");
        }
        row("denoised est/meas", 128, [&](int n) {
            auto [estimate, error] = denoisedHonesty[n];
            return text("%.2f", error > 0 ? estimate / error : 0.0);
        });
        Summary summary{region.name, raw[32], denoised[{32, 0}], {}, {}, {}, {}, {}};
        for (int n : {16, 32, 64}) {
            summary.equivalent[n] = n * raw[n] / std::max(denoised[{n, 0}], 1e-9);
            summary.rawLuminance[n] = standings[{n, -1}].luminance;
            summary.luminance[n] = standings[{n, 0}].luminance;
            summary.worst[n] = worstBlock(standings[{n, 0}], standings[{n, -1}]).first;
            summary.honesty[n] = denoisedHonesty[n].second > 0 ? denoisedHonesty[n].first / denoisedHonesty[n].second : 0;
        }
        summaries.push_back(summary);
        if (!maps.empty()) {
            std::string name = region.name;
            std::replace(name.begin(), name.end(), ' ', '-');
            Pixels albedo = readRegion(denoiseTextures[textureAlbedo], region.x, region.y),
                   lamps = readRegion(denoiseTextures[textureEmission], region.x, region.y);
            std::vector<std::pair<std::string, const Pixels*>> written = {
                {"reference", &truth}, {"albedo", &albedo}, {"lamps", &lamps}};
            for (int n : {16, 32, 64}) {
                written.push_back({"raw" + std::to_string(n), &pictures[n]});
                written.push_back({"denoised" + std::to_string(n), &pictures[-n]});
                written.push_back({"filter" + std::to_string(n), &pictures[-1000 - n]});
            }
            for (auto& [suffix, picture] : written) {
                FILE* f = fopen((maps + "/" + name + "-" + suffix + ".f32").c_str(), "wb");
                if (f) {
                    fwrite(picture->data(), sizeof(float), picture->size(), f);
                    fclose(f);
                }
            }
        }
        if (!crops.empty()) {
            int side = size * cropScale;
            std::vector<unsigned char> strip((size_t)4 * side * side * 3);
            putTile(strip, 4, 0, pictures[32], cropScale);
            putTile(strip, 4, 1, pictures[-32], cropScale);
            putTile(strip, 4, 2, pictures[512], cropScale);
            putTile(strip, 4, 3, truth, cropScale);
            std::string name = region.name, path;
            std::replace(name.begin(), name.end(), ' ', '-');
            path = crops + "/" + name + ".png";
            std::string why;
            int stripWidth = 4 * side;
            // GL rows run bottom-up: start from the last.
            if (!writePng(path, strip.data() + (size_t)(side - 1) * stripWidth * 3, stripWidth, side, 3,
                          -(std::ptrdiff_t)stripWidth * 3, &why))
                fprintf(stderr, "denoise_bench: %s\n", why.c_str());
        }
        fflush(stdout);
    }
    if (!summaries.empty()) {
        printf("\nThe denoised picture at 16 / 32 / 64 passes (relMSE at 32 only, raw / denoised; mean luminances: "
               "raw's over the reference's, the denoised over the reference's and over raw's)\n");
        printf("%-18s %16s %15s %15s %15s %15s %15s %15s\n", "region", "relMSE raw/den", "= raw passes",
               "raw mean / ref", "mean / ref", "mean / raw's", "worst 8x8 / raw", "estimate / meas");
        for (const Summary& s : summaries) {
            auto three = [](const std::map<int, double>& v, const char* format, double cap = 1e30) {
                char cell[64];
                std::string joined;
                for (int n : {16, 32, 64}) {
                    snprintf(cell, sizeof cell, v.at(n) > cap ? ">99" : format, v.at(n));
                    joined += (joined.empty() ? "" : "/") + std::string(cell);
                }
                return joined;
            };
            char error[64];
            snprintf(error, sizeof error, "%.4f/%.4f", s.rawError32, s.denoisedError32);
            std::map<int, double> kept;
            for (int n : {16, 32, 64})
                kept[n] = s.luminance.at(n) / std::max(s.rawLuminance.at(n), 1e-9);
            printf("%-18s %16s %15s %15s %15s %15s %15s %15s\n", s.name.c_str(), error,
                   three(s.equivalent, "%.0f").c_str(), three(s.rawLuminance, "%.2f").c_str(),
                   three(s.luminance, "%.2f").c_str(), three(kept, "%.2f").c_str(),
                   three(s.worst, "%.2f", 99).c_str(), three(s.honesty, "%.2f").c_str());
        }
    }

    if (fullRuns > 0) {
        // Its compile is not part of the figures below.
        silently([&] { initFeatureProgram(); });
        // A window centred in the frame, or the whole frame: the pass is timed over the same one.
        int fx = (frameWidth - fullSize[0]) / 2, fy = (frameHeight - fullSize[1]) / 2, fw = fullSize[0],
            fh = fullSize[1];
        glEnable(GL_SCISSOR_TEST);
        glScissor(fx, fy, fw, fh);
        // Where the time goes: each variant adds one part to the one before.
        DenoiseSettings bare = ours;
        bare.steps = 0;
        DenoiseParts unmixed = triedParts;
        unmixed.blend = false;
        const Method parts[] = {{"prepare and finish", bare, unmixed},
                                {"the filter without the mix", ours, unmixed},
                                {"whole denoise", ours, triedParts}};
        std::vector<double> features;
        std::vector<std::vector<double>> times(3), cpu(3);
        for (int i = 0; i < fullRuns; i++) {
            double t = now();
            drawFeatures(fx, fy, fw, fh);
            glFinish();
            features.push_back(now() - t);
            for (int m = 0; m < 3; m++) {
                denoiseSettings = parts[m].settings;
                setDenoiseParts(parts[m].parts);
                t = now();
                double c = cpuNow();
                denoisePasses(textures[0], textures[1], 16.0f, 8.0f, fx, fy, fw, fh);
                glFinish();
                times[m].push_back(now() - t);
                cpu[m].push_back(cpuNow() - c);
            }
            denoiseSettings = ours;
            setDenoiseParts(triedParts);
        }
        // The features kept in a file, as lumarq-still --features keeps them: written once, then
        // read back and loaded by every later denoise in place of the drawing.
        std::vector<float> kept((size_t)fw * fh * featureChannels);
        FeatureInfo info = {{fx, fy, fw, fh}, {0}};
        snprintf(info.fingerprint, sizeof info.fingerprint, "%064d", 0);
        std::string keptPath = "/tmp/denoise_bench_features_" + std::to_string(getpid()) + ".exr", why;
        double keepStart = now();
        readFeatures(fx, fy, fw, fh, kept.data());
        int keptOk = writeFeatureFile(keptPath.c_str(), &info, kept.data(), &why);
        double keep = now() - keepStart, loadStart = now();
        keptOk = keptOk && readFeatureFile(keptPath.c_str(), &info, kept.data(), &why);
        loadFeatures(fx, fy, fw, fh, kept.data());
        glFinish();
        double load = now() - loadStart;
        unlink(keptPath.c_str());
        if (!keptOk)
            fprintf(stderr, "denoise_bench: the features file: %s\n", why.c_str());
        passCount = 0.0f;
        double t = now(), passCpu = cpuNow();
        renderFrame(0.0f);
        glFinish();
        double pass = now() - t;
        passCpu = cpuNow() - passCpu;
        struct rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        double prepare = median(times[0]), run = median(times[1]), whole = median(times[2]);
        printf("\n%d x %d, medians of %d, one pass %.2f s in the same run\n", fw, fh, fullRuns, pass);
        printf("  features                        %8.3f s  %.3f of a pass\n", median(features), median(features) / pass);
        printf("  features read back and written  %8.3f s  %.3f\n", keep, keep / pass);
        printf("  features file read and loaded   %8.3f s  %.3f\n", load, load / pass);
        // The three averages (all passes, odd half, even half) go through every step together.
        printf("  prepare and finish              %8.3f s  %.3f\n", prepare, prepare / pass);
        printf("  %d a-trous steps                 %8.3f s  %.3f\n", ours.steps, run - prepare, (run - prepare) / pass);
        printf("  the mix                         %8.3f s  %.3f\n", whole - run, (whole - run) / pass);
        printf("  whole filter                    %8.3f s  %.3f of a pass\n", whole, whole / pass);
        printf("  a denoise with the features kept %7.3f s  %.3f of a pass (the file read and the whole filter)\n",
               load + whole, (load + whole) / pass);
        double prepareCpu = median(cpu[0]), runCpu = median(cpu[1]), wholeCpu = median(cpu[2]);
        printf("  CPU time of the driver's threads: pass %.2f s, prepare and finish %.2f s, a-trous steps %.2f s, "
               "mix %.2f s, whole filter %.2f s (%.3f of the pass's)\n",
               passCpu, prepareCpu, runCpu - prepareCpu, wholeCpu - runCpu, wholeCpu, wholeCpu / passCpu);
        printf("  peak resident memory %.0f MB\n", usage.ru_maxrss / 1024.0);
    }
    closeWindow(&WindowState);
    return 0;
}
