// How well late passes converge, by drawing them:
//   build/long_run_bench [--reference 4096] [--longest 16000] [--dir /tmp]
// 1. 64 passes of a wall lamp's region (96 x 96) started at several pass numbers, each against a
//    reference of passes 1 to --reference: their relative MSE should not depend on the start.
// 2. The error of passes 1 to N on a small region (16 x 16) as N doubles up to --longest: two
//    disjoint blocks of N passes differ by twice the variance of one, so N x their squared
//    difference stays level while the passes keep adding independent samples.
// Both draw with lumarq-still and merge with lumarq-merge; expect minutes on a machine with no GPU.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Imath/ImathBox.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static fs::path dir;

// The RGB of a sum file's data window, every value in double.
static std::vector<double> readSum(const std::string& name)
{
    Imf::InputFile file((dir / name).c_str());
    Imath::Box2i window = file.header().dataWindow();
    int width = window.max.x - window.min.x + 1, height = window.max.y - window.min.y + 1;
    std::vector<float> values((size_t)width * height * 3);
    Imf::FrameBuffer buffer;
    const char* names[3] = {"R", "G", "B"};
    for (int k = 0; k < 3; k++) {
        char* base = (char*)(values.data() + k) - ((size_t)window.min.y * width + window.min.x) * 3 * sizeof(float);
        buffer.insert(names[k], Imf::Slice(Imf::FLOAT, base, 3 * sizeof(float), (size_t)width * 3 * sizeof(float)));
    }
    file.setFrameBuffer(buffer);
    file.readPixels(window.min.y, window.max.y);
    return std::vector<double>(values.begin(), values.end());
}

static void run(const std::vector<std::string>& args)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back((char*)a.c_str());
        argv.push_back(0);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "long_run_bench: %s failed\n", args[0].c_str());
        exit(1);
    }
}

// Passes first .. first + count - 1 of the region into a sum file.
static std::string draw(int first, int count, const std::string& region)
{
    std::string name = region + "-" + std::to_string(first) + "-" + std::to_string(count) + ".exr";
    if (!fs::exists(dir / name))
        run({LUMARQ_STILL, "--first-pass", std::to_string(first), "--passes", std::to_string(count), "--region",
             region, "--sum-out", name, "--quiet"});
    return name;
}

// Relative MSE of x / n against r / m: mean of (x - r)^2 / (r^2 + 0.01) over every value.
static double relativeError(const std::vector<double>& x, double n, const std::vector<double>& r, double m)
{
    double total = 0;
    for (size_t i = 0; i < x.size(); i++) {
        double a = x[i] / n, b = r[i] / m;
        total += (a - b) * (a - b) / (b * b + 0.01);
    }
    return total / x.size();
}

int main(int argc, char** argv)
{
    int referencePasses = 4096, longest = 16000;
    std::string folder = fs::temp_directory_path().string();
    CLI::App app{"How well late passes converge"};
    app.add_option("--reference", referencePasses, "passes in the wall lamp's reference; 0 skips that table")
        ->capture_default_str();
    app.add_option("--longest", longest, "the largest N of the 1/N series")->capture_default_str();
    app.add_option("--dir", folder, "where the sum files go (kept, so a second run reuses them)")->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    dir = fs::path(folder) / "lumarq-long-run-bench";
    fs::create_directories(dir);
    auto start = std::chrono::steady_clock::now();

    const std::string lamp = "1698,702,96,96";
    // --reference 0 skips the first table: its reference is most of the run's time.
    for (int once = 0; once < (referencePasses > 0); once++) {
    std::vector<double> reference = readSum(draw(1, referencePasses, lamp));
    printf("64 passes of the wall lamp (%s) against passes 1-%d, relative MSE (constant 0.01):\n\n", lamp.c_str(),
           referencePasses);
    printf("| first pass |");
    const int starts[] = {4097, 8193, 16385, 65537, 99937};
    for (int s : starts)
        printf(" %d |", s);
    printf("\n|---|");
    for (size_t i = 0; i < sizeof starts / sizeof *starts; i++)
        printf("---|");
    printf("\n| relMSE |");
    for (int s : starts)
        printf(" %.3f |", relativeError(readSum(draw(s, 64, lamp)), 64, reference, referencePasses));
    printf("\n\n");
    }

    // Blocks 1..N and N+1..2N for N = 500, 1000, 2000, ...: the prefix is the sum of the earlier
    // blocks, so every pass is drawn once.
    const std::string small = "1768,742,16,16";
    std::vector<double> prefix = readSum(draw(1, 500, small));
    printf("Passes 1 to N of %s against passes N+1 to 2N:\n\n| N | N x relative squared difference |\n|---|---|\n",
           small.c_str());
    for (int n = 500; n <= longest && 2 * n <= 100000; n *= 2) {
        std::vector<double> next = readSum(draw(n + 1, n, small));
        double total = 0;
        for (size_t i = 0; i < prefix.size(); i++) {
            double a = prefix[i] / n, b = next[i] / n, r = (a + b) / 2;
            total += (a - b) * (a - b) / (r * r + 0.01);
        }
        printf("| %d | %.4f |\n", n, n * total / prefix.size());
        fflush(stdout);
        for (size_t i = 0; i < prefix.size(); i++)
            prefix[i] += next[i];
    }
    printf("\n%.0f s in all\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}
