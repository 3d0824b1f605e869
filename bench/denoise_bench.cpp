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
//
//   build/denoise_bench [--reference-last 1000] [--crops DIR] [--full 3] [--only NAME]
//   build/denoise_bench --references bench/references [--regions bench/regions.txt] [--crops DIR]
//
// With --references, the regions are those of the table and each reference is its converged sum
// file there (NAME.exr, far more passes drawn from pass numbers apart), so only passes 1 to 512
// are drawn here.
#include "gpu/denoise.h"
#include "gpu/gl.h"
#include "gpu/gpu.h"
#include "gpu/settings.h"
#include "image/exr.h"
#include "image/noise.h"
#include "image/png.h"
#include "image_measure.h"
#include "quiet.h"
#include "regions.h"
#include "window/headless.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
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

// Gamma-encoded 8-bit crop, scaled up twice, into a strip of `count` tiles at `slot`.
void putTile(std::vector<unsigned char>& strip, int count, int slot, const Pixels& average)
{
    int stripWidth = count * size * 2;
    for (int y = 0; y < size * 2; y++)
        for (int x = 0; x < size * 2; x++)
            for (int c = 0; c < 3; c++) {
                float v = average[((size_t)(y / 2) * size + x / 2) * 4 + c];
                strip[((size_t)y * stripWidth + slot * size * 2 + x) * 3 + c] =
                    (unsigned char)std::lround(255.0 * std::pow(std::clamp(v, 0.0f, 1.0f), 1 / 2.2));
            }
}

// The runs kept for a region, as raw floats: the snapshots in order, then the last.
bool loadRuns(const std::string& path, std::map<int, Run>* kept, Run* last)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    bool ok = true;
    auto get = [&](Run* r) {
        r->sum.resize((size_t)size * size * 4);
        r->odd.resize(r->sum.size());
        ok = ok && fread(&r->passes, sizeof(int), 1, f) == 1 && fread(&r->oddPasses, sizeof(int), 1, f) == 1 &&
             fread(r->sum.data(), sizeof(float), r->sum.size(), f) == r->sum.size() &&
             fread(r->odd.data(), sizeof(float), r->odd.size(), f) == r->odd.size();
    };
    for (int n : snapshots)
        get(&(*kept)[n]);
    get(last);
    fclose(f);
    return ok;
}

void saveRuns(const std::string& path, std::map<int, Run>& kept, const Run& last)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return;
    auto put = [&](const Run& r) {
        fwrite(&r.passes, sizeof(int), 1, f);
        fwrite(&r.oddPasses, sizeof(int), 1, f);
        fwrite(r.sum.data(), sizeof(float), r.sum.size(), f);
        fwrite(r.odd.data(), sizeof(float), r.odd.size(), f);
    };
    for (int n : snapshots)
        put(kept[n]);
    put(last);
    fclose(f);
}

struct Method {
    const char* name;
    DenoiseSettings settings;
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
                   "folder for float maps of each region (NAME-raw32.f32, NAME-denoised32.f32, NAME-reference.f32 and "
                   "the features NAME-albedo.f32, NAME-lamps.f32: RGBA rows from the bottom), to see where the error "
                   "lies");
    app.add_option("--full", fullRuns, "also time this many full-frame denoises against one full pass");
    std::vector<int> fullSize = {renderWidth, renderHeight};
    app.add_option("--full-size", fullSize, "time a window of this width and height in the frame's middle instead")
        ->expected(2)
        ->delimiter(',');
    app.add_option("--size", size, "side of the square regions")->capture_default_str()->check(CLI::Range(8, 256));
    app.add_option("--only", only, "measure only the regions of these names");
    std::string cache, references, regionsPath = "bench/regions.txt";
    app.add_option("--cache", cache, "folder keeping the drawn sums, so a second run measures without drawing");
    app.add_option("--references", references, "the folder of converged reference sums, NAME.exr, of --regions");
    app.add_option("--regions", regionsPath, "the table of regions the references cover")->capture_default_str();
    DenoiseSettings& tried = denoiseSettings;
    app.add_option("--light-sigma", tried.lightSigma, "the light weight's width in standard deviations")
        ->capture_default_str();
    app.add_option("--steps", tried.steps, "a-trous steps")->capture_default_str()->check(CLI::Range(0, 8));
    app.add_option("--linear", tried.linear, "the local linear fit in the mix: 0 none, 1 a third candidate")
        ->capture_default_str()
        ->check(CLI::Range(0, 1));
    app.add_option("--linear-eps", tried.linearEps, "the local linear fit's slope damping")->capture_default_str();
    app.add_option("--mix-power", tried.mixPower, "the mix weighs each candidate by its error to this power, negated")
        ->capture_default_str();
    app.add_option("--relative", tried.relative, "1: the mix weighs errors relative to the brightness")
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
        std::vector<float> sum((size_t)renderWidth * renderHeight * 4), odd(sum.size());
        for (const NamedRegion& r : readRegions(regionsPath)) {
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
    if (!initWindow(&WindowState)) {
        fprintf(stderr, "denoise_bench: no usable OpenGL: %s\n", headlessError);
        return 1;
    }
    int built = 0;
    silently([&] {
        initResources();
        built = initDenoiser() && initFeatureProgram();
    });
    if (!built) {
        fprintf(stderr, "denoise_bench: the denoiser's programs did not build\n");
        return 1;
    }
    // The sums and halves measured, uploaded where the denoiser reads them.
    unsigned inputs[2];
    makeFloatTextures(2, inputs);

    denoiseSettings.positions = positions;
    const DenoiseSettings ours = denoiseSettings;
    DenoiseSettings plain = ours;
    plain.demodulate = 0;
    plain.guided = 0;
    plain.lightSigma = 0.5f;
    plain.blend = 0;
    plain.emission = 0;
    DenoiseSettings unblended = ours;
    unblended.blend = 0;
    const Method methods[] = {{"denoised", ours}, {"filter alone", unblended}, {"plain a-trous", plain}};
    const int methodCount = 3;

    if (references.empty())
        printf("relative MSE (x - r)^2 / (r^2 + 0.01) against passes 513-%d, less the reference's own noise; "
               "SSIM in brackets\n",
               referenceLast);
    else
        printf("relative MSE (x - r)^2 / (r^2 + 0.01) against the reference sums of %s, less their own noise; "
               "SSIM in brackets\n",
               references.c_str());
    for (const Region& region : regions) {
        if (!only.empty() && std::find(only.begin(), only.end(), region.name) == only.end())
            continue;
        double start = now();
        glEnable(GL_SCISSOR_TEST);
        glScissor(region.x, region.y, size, size);
        passCount = 0.0f;
        pingIndex = 0;
        std::map<int, Run> kept;
        Run current{Pixels((size_t)size * size * 4, 0.0f), Pixels((size_t)size * size * 4, 0.0f), 0, 0};
        std::string cacheName = cache.empty() ? "" : cache + "/" + std::to_string(region.x) + "-" +
                                                     std::to_string(region.y) + "-" + std::to_string(size) + "-" +
                                                     std::to_string(referenceLast);
        bool cached = !cacheName.empty() && loadRuns(cacheName, &kept, &current);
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
        if (!cached)
            draw(referenceLast, std::vector<int>(std::begin(snapshots), std::end(snapshots)), &kept, &current);
        // A few passes more, drawn each time, for how honest the noise estimates are that early.
        std::map<int, Run> few;
        Run fewLast;
        draw(8, fewSnapshots, &few, &fewLast);
        if (!cached && !cacheName.empty())
            saveRuns(cacheName, kept, current);
        Run reference = references.empty() ? passesBetween(current, kept[512]) : referenceFiles[region.name];
        Pixels truth = scaled(reference.sum, 1.0 / reference.passes);
        double refNoise = referenceNoise(reference);

        silently([&] { drawFeatures(region.x, region.y, size, size); });
        std::map<int, double> raw;
        std::map<std::pair<int, int>, double> denoised;
        std::map<std::pair<int, int>, double> ssim;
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
            if (n == 32 || n == 512)
                pictures[n] = average;
            if (n > 128)
                continue;
            rawHonesty[n] = {estimateNoise(&window, run.sum.data(), run.odd.data(), n, run.oddPasses, nullptr),
                             measured(run.sum, n)};
            upload(inputs[0], region.x, region.y, run.sum);
            upload(inputs[1], region.x, region.y, run.odd);
            for (int m = 0; m < methodCount; m++) {
                denoiseSettings = methods[m].settings;
                denoisePasses(inputs[0], inputs[1], (float)n, (float)run.oddPasses, region.x, region.y, size, size);
                Pixels out = readRegion(denoiseTextures[textureDenoised], region.x, region.y);
                denoised[{n, m}] = relativeMse(out, truth, 4) - refNoise;
                ssim[{n, m}] = structuralSimilarity(out, truth, size, size, 4);
                if (n == 32 && m == 0)
                    pictures[-32] = out;
                if (m == 0)
                    denoisedHonesty[n] = {estimateDenoisedNoise(&window, run.sum.data(), n, out.data(), nullptr),
                                          measured(out, 1.0)};
            }
            denoiseSettings = ours;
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
        printf("\n%s (%d,%d,%d,%d), reference of %d passes, its own noise %.5f, %.0f s\n", region.name.c_str(),
               region.x, region.y, size, size, reference.passes, refNoise, now() - start);
        printf("  %-16s %18s %18s %18s %18s %18s\n", "", "16", "32", "64", "128", "512");
        printf("  %-16s", "raw");
        for (int n : snapshots)
            printf("   %8.5f (%.3f)", raw[n], ssim[{n, -1}]);
        printf("\n");
        for (int m = 0; m < methodCount; m++) {
            printf("  %-16s", methods[m].name);
            for (int n : snapshots)
                if (n <= 128)
                    printf("   %8.5f (%.3f)", denoised[{n, m}], ssim[{n, m}]);
            printf("\n");
            printf("  %-16s", "  = raw passes");
            for (int n : snapshots)
                if (n <= 128)
                    printf("   %17.0f", n * raw[n] / std::max(denoised[{n, m}], 1e-9));
            printf("\n");
        }
        for (auto [label, honesty] : {std::pair<const char*, std::map<int, std::pair<double, double>>*>{
                                          "raw", &rawHonesty},
                                      {"denoised", &denoisedHonesty}}) {
            printf("  %-16s", label);
            for (auto& [n, figures] : *honesty)
                printf("  %d: %.2f / %.2f %%", n, figures.first, figures.second);
            printf("   (passes: noise estimate / measured)\n");
        }
        if (!maps.empty()) {
            std::string name = region.name;
            std::replace(name.begin(), name.end(), ' ', '-');
            Pixels albedo = readRegion(denoiseTextures[textureAlbedo], region.x, region.y),
                   lamps = readRegion(denoiseTextures[textureEmission], region.x, region.y);
            for (auto [suffix, picture] : {std::pair<const char*, const Pixels*>{"raw32", &pictures[32]},
                                           {"denoised32", &pictures[-32]},
                                           {"reference", &truth},
                                           {"albedo", &albedo},
                                           {"lamps", &lamps}}) {
                FILE* f = fopen((maps + "/" + name + "-" + suffix + ".f32").c_str(), "wb");
                if (f) {
                    fwrite(picture->data(), sizeof(float), picture->size(), f);
                    fclose(f);
                }
            }
        }
        if (!crops.empty()) {
            std::vector<unsigned char> strip((size_t)4 * size * 2 * size * 2 * 3);
            putTile(strip, 4, 0, pictures[32]);
            putTile(strip, 4, 1, pictures[-32]);
            putTile(strip, 4, 2, pictures[512]);
            putTile(strip, 4, 3, truth);
            std::string name = region.name, path;
            std::replace(name.begin(), name.end(), ' ', '-');
            path = crops + "/" + name + ".png";
            std::string why;
            int stripWidth = 4 * size * 2;
            // GL rows run bottom-up: start from the last.
            if (!writePng(path, strip.data() + (size_t)(size * 2 - 1) * stripWidth * 3, stripWidth, size * 2, 3,
                          -(std::ptrdiff_t)stripWidth * 3, &why))
                fprintf(stderr, "denoise_bench: %s\n", why.c_str());
        }
        fflush(stdout);
    }

    if (fullRuns > 0) {
        // A window centred in the frame, or the whole frame: the pass is timed over the same one.
        int fx = (renderWidth - fullSize[0]) / 2, fy = (renderHeight - fullSize[1]) / 2, fw = fullSize[0],
            fh = fullSize[1];
        glEnable(GL_SCISSOR_TEST);
        glScissor(fx, fy, fw, fh);
        // Where the time goes: each variant adds one part to the one before.
        DenoiseSettings bare = ours, single = ours;
        bare.blend = 0;
        bare.steps = 0;
        single.blend = 0;
        const Method parts[] = {{"prepare and finish", bare}, {"the filter without the mix", single},
                                {"whole denoise", ours}};
        std::vector<double> features;
        std::vector<std::vector<double>> times(3), cpu(3);
        for (int i = 0; i < fullRuns; i++) {
            double t = now();
            drawFeatures(fx, fy, fw, fh);
            glFinish();
            features.push_back(now() - t);
            for (int m = 0; m < 3; m++) {
                denoiseSettings = parts[m].settings;
                t = now();
                double c = cpuNow();
                denoisePasses(textures[0], textures[1], 16.0f, 8.0f, fx, fy, fw, fh);
                glFinish();
                times[m].push_back(now() - t);
                cpu[m].push_back(cpuNow() - c);
            }
            denoiseSettings = ours;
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
