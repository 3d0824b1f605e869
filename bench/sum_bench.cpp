// Timings of sum files at the full 1920 x 1080 frame, against a pass of 12 to 17 s:
//   build/sum_bench [--runs 5] [--parts 16] [--dir /tmp]
// writing one sum file with its odd-pass half (to a temporary file, synced, renamed), reading and
// checking one (its checksum recomputed), and the whole lumarq-merge process adding 16 (or
// --parts) of them, with the parts in the page cache. Prints the median and the range of each; for
// the merge also its CPU time (user + system), which says more than the wall time on a shared
// machine, and the load average around the runs.
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "image/exr.h"

namespace fs = std::filesystem;

static float sums[frameWidth * frameHeight * 4];
static float odd[frameWidth * frameHeight * 4];

static double seconds(const std::function<void()>& work)
{
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

static std::string loadAverage()
{
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    char text[64];
    snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

static void report(const char* what, std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    std::printf("%-44s median %7.3f s   (min %.3f, max %.3f, %zu runs)\n", what, times[times.size() / 2],
                times.front(), times.back(), times.size());
}

int main(int argc, char** argv)
{
    CLI::App app{"Times full-frame sum files: write, read, and merging 16 (or --parts N) with lumarq-merge."};
    int runs = 5;
    int count = 16;
    std::string where = fs::temp_directory_path().string();
    app.add_option("--runs", runs, "runs of each measure")->capture_default_str();
    app.add_option("--parts", count, "full-frame parts that lumarq-merge adds, 128 for a farm of 128 nodes")
        ->capture_default_str()
        ->check(CLI::Range(1, 4096));
    app.add_option("--dir", where, "folder for the files (its file system is what is measured)")->capture_default_str();
    bool keep = false;
    app.add_flag("--keep", keep, "keep the parts afterwards, to profile lumarq-merge over them");
    CLI11_PARSE(app, argc, argv);

    std::string pattern = (fs::path(where) / "sum-bench-XXXXXX").string();
    fs::path dir = mkdtemp(pattern.data());
    // Sums of a few passes of noisy samples: values like a real sum's, which do not compress.
    std::mt19937 random(1);
    std::uniform_real_distribution<float> sample(0.0f, 24.0f);
    for (float& v : sums)
        v = sample(random);
    for (size_t i = 0; i < sizeof odd / sizeof odd[0]; i++)
        odd[i] = sums[i] / 2;
    SumInfo info = {};
    info.region = wholeFrame;
    clearPassSet(&info.passes);
    snprintf(info.version, sizeof info.version, "bench");
    snprintf(info.fingerprint, sizeof info.fingerprint, "%064d", 0);
    snprintf(info.renderer, sizeof info.renderer, "bench");
    // Parts past pass 1000 must say how their passes were sampled, as every part this build draws does.
    snprintf(info.mapping, sizeof info.mapping, "%s", passMappingName);
    info.hasOdd = true;
    info.noise = -1.0f;

    std::string why;
    std::vector<double> writes, reads, merges, mergeCpu;
    std::vector<std::string> parts;
    for (int i = 0; i < count; i++) {
        clearPassSet(&info.passes);
        addPassRange(&info.passes, i * 32 + 1, i * 32 + 32);
        parts.push_back((dir / ("part-" + std::to_string(i) + ".exr")).string());
        if (!writeSumFile(parts.back().c_str(), &info, sums, odd, &why)) {
            std::fprintf(stderr, "sum_bench: %s\n", why.c_str());
            return 1;
        }
    }
    // The parts are read once, so that every timed merge finds them in the page cache.
    for (const std::string& p : parts) {
        SumInfo read;
        if (!readSumFile(p.c_str(), &read, 0, 0, &why))
            std::fprintf(stderr, "sum_bench: %s\n", why.c_str());
        std::vector<char> bytes(1 << 20);
        FILE* f = std::fopen(p.c_str(), "rb");
        while (f && std::fread(bytes.data(), 1, bytes.size(), f) > 0) {
        }
        if (f)
            std::fclose(f);
    }
    std::string loadBefore = loadAverage();
    // A failed merge's time is that of a refusal: no figure is printed that could be taken for a merge's.
    bool mergeFailed = false;
    for (int run = 0; run < runs; run++) {
        std::string path = (dir / "timed.exr").string();
        writes.push_back(seconds([&] { writeSumFile(path.c_str(), &info, sums, odd, &why); }));
        SumInfo read;
        reads.push_back(seconds([&] {
            if (!readSumFile(path.c_str(), &read, sums, odd, &why))
                std::fprintf(stderr, "sum_bench: %s\n", why.c_str());
        }));
        // -o: from the second run on merged.exr is a sum file, which a bare first name would not replace.
        std::vector<char*> args = {const_cast<char*>(LUMARQ_MERGE), const_cast<char*>("-o"), nullptr};
        std::string out = (dir / "merged.exr").string();
        args[2] = out.data();
        for (std::string& p : parts)
            args.push_back(p.data());
        args.push_back(nullptr);
        merges.push_back(seconds([&] {
            pid_t pid = fork();
            if (pid == 0) {
                freopen("/dev/null", "w", stderr);
                execv(args[0], args.data());
                _exit(127);
            }
            int status = 0;
            struct rusage usage = {};
            wait4(pid, &status, 0, &usage);
            mergeCpu.push_back((double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                               (double)usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::fprintf(stderr, "sum_bench: lumarq-merge failed\n");
                mergeFailed = true;
            }
        }));
    }
    if (mergeFailed) {
        fs::remove_all(dir);
        return 1;
    }
    std::printf("full 1920 x 1080 sum file: %.1f MB, in %s\n", (double)fs::file_size(dir / "timed.exr") / 1e6,
                where.c_str());
    report("write one sum file (synced)", writes);
    report("read and check one sum file", reads);
    report(("lumarq-merge of " + std::to_string(count) + " sum files (whole process)").c_str(), merges);
    report("  its CPU time, user + system", mergeCpu);
    std::printf("load average (1, 5, 15 min) before the runs: %s; after: %s\n", loadBefore.c_str(),
                loadAverage().c_str());
    if (keep)
        std::printf("the parts are kept in %s\n", dir.string().c_str());
    else
        fs::remove_all(dir);
    return 0;
}
