// What the denoiser's features cost against one pass of the path tracer, in a fresh process as a
// run meets them: the features programs' build, the driver's compile at their first draws, and the
// drawing of the features over the frame (or a window of it) in lumarq-still's bands, each by the
// clock and in CPU time (every thread of the process), and the cores kept busy (CPU over wall time).
//
//   build/features_bench [--size W,H] [--shader-cache DIR]
//
// Without --shader-cache, Mesa's shader cache is off: a first run. With it, the cache lives in
// DIR: run twice with a new folder for the first run and a user's second one.
#include "denoiser_start.h"
#include "gpu/denoise.h"
#include "gpu/gl.h"
#include "gpu/gpu.h"
#include "quiet.h"
#include "window/window.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double cpuNow()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

struct Span {
    double wall, cpu;
};

template <class F>
Span timed(F f)
{
    double t = now(), c = cpuNow();
    f();
    glFinish();
    return {now() - t, cpuNow() - c};
}

void row(const char* name, Span s, double pass)
{
    printf("  %-40s %8.2f s  %6.2f of a pass  CPU %8.2f s  %5.1f cores busy\n", name, s.wall, s.wall / pass, s.cpu,
           s.cpu / s.wall);
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Times the denoiser's features against one pass of the path tracer."};
    std::vector<int> size = {frameWidth, frameHeight};
    app.add_option("--size", size, "draw a window of this width and height in the frame's middle")
        ->expected(2)
        ->delimiter(',');
    std::string cache;
    app.add_option("--shader-cache", cache, "keep Mesa's shader cache in this folder (without it, no cache)");
    CLI11_PARSE(app, argc, argv);
    if (cache.empty()) {
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    } else {
        setenv("MESA_SHADER_CACHE_DISABLE", "false", 1);
        setenv("MESA_SHADER_CACHE_DIR", cache.c_str(), 1);
    }
    if (!startDenoiser("features_bench"))
        return 1;
    int w = size[0], h = size[1], x = (frameWidth - w) / 2, y = (frameHeight - h) / 2;
    // The tracer's first draw finishes its compile: a pixel of it first, so the pass is a pass.
    glEnable(GL_SCISSOR_TEST);
    glScissor(x, y, 1, 1);
    timed([] { renderFrame(0.0f); });
    glScissor(x, y, w, h);
    Span pass = timed([] { renderFrame(0.0f); });

    int programBuilt = 0;
    Span program = {0, 0}, first = {0, 0}, drawn = {0, 0};
    program = timed([&] { silently([&] { programBuilt = initFeatureProgram(); }); });
    if (!programBuilt) {
        fprintf(stderr, "features_bench: the features program did not build\n");
        return 1;
    }
    // One pixel, one on the left wall lamp and one of the lamp's reflection in the pane, where the
    // lamps' and the pane's parts of the light known exactly are drawn too: what is left is the
    // driver's compile at the programs' first draws.
    first = timed([&] {
        drawFeatures(x, y, 1, 1);
        drawFeatures(208, 878, 1, 1);
        drawFeatures(1488, 728, 1, 1);
    });
    // In bands, each finished before the next, as lumarq-still draws them.
    drawn = timed([&] {
        for (int band = y, rows = featureBandRows(w); band < y + h; band += rows) {
            drawFeatures(x, band, w, std::min(rows, y + h - band), band > y);
            glFinish();
        }
    });
    Span all = {program.wall + first.wall + drawn.wall, program.cpu + first.cpu + drawn.cpu};

    printf("%d x %d, shader cache %s, one pass %.2f s (CPU %.2f s, %.1f cores busy)\n", w, h,
           cache.empty() ? "off" : cache.c_str(), pass.wall, pass.cpu, pass.cpu / pass.wall);
    row("the features program's build", program, pass.wall);
    row("its first draws (the driver's compile)", first, pass.wall);
    row("the features drawn", drawn, pass.wall);
    row("in all", all, pass.wall);
    closeWindow(&WindowState);
    return 0;
}
