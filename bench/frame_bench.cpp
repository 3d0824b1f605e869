// Timings of lumarq's frame on the headless context, each the median of several runs:
//   start-up to the first pass: the two shader builds, the glyph atlas (drawing, distance transform,
//     upload), and the first pass, where the driver turns the shader into machine code;
//   one full 1920 x 1080 pass and one pass of a 64 x 64 region, with their samples per second;
//   the host's own cost per pass: renderFrame against a bare draw of the accumulation program,
//     interleaved in the same run so both see the same machine.
//
//   build/frame_bench [--runs 5] [--full-runs 3]     (a few minutes on llvmpipe: a full pass is long)
#include "gpu/gl.h"
#include "gpu/gpu.h"
#include "gpu/units.h"
#include "atlas/atlas.h"
#include "window/headless.h"
#include "window/window.h"
#include "quiet.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool started = false;

// Everything initResources made, gone, so the next start-up builds from nothing as a run does.
void release()
{
    if (!started)
        return;
    glDeleteTextures(3, textures);
    GLFN(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)(1, &framebuffer);
    GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(0);
    GLFN(PFNGLDELETEPROGRAMPROC, glDeleteProgram)(accumulationProgram);
    GLFN(PFNGLDELETEPROGRAMPROC, glDeleteProgram)(presentationProgram);
    started = false;
}

void startFresh()
{
    release();
    passCount = 0.0f;
    pingIndex = 0;
    silently([] { initResources(); });
    started = true;
}

void region(int x, int y, int w, int h)
{
    glEnable(GL_SCISSOR_TEST);
    glScissor(x, y, w, h);
}

double timedPass()
{
    double t = now();
    renderFrame(0.0f);
    glFinish();
    return now() - t;
}

// The accumulation pass with nothing around it: framebuffer, source, program and uniforms set
// beforehand, then only the rectangle. The pass count of the renderFrame just drawn seeds the same
// paths, so both draws do the same shader work.
void prepareBareDraw()
{
    GLFN(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)(GL_FRAMEBUFFER, framebuffer);
    GLFN(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                                                textures[0], 0);
    glBindTexture(GL_TEXTURE_2D, textures[1]);
    GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(accumulationProgram);
    GLFN(PFNGLUNIFORM3FPROC, glUniform3f)(
        GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(accumulationProgram, "u"), (float)frameWidth, (float)frameHeight, passCount);
    GLFN(PFNGLUNIFORM1IPROC, glUniform1i)(
        GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(accumulationProgram, "fr"), unitSource);
    GLFN(PFNGLUNIFORM1IPROC, glUniform1i)(
        GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(accumulationProgram, "fn"), unitAtlas);
}

double timedBareDraw()
{
    double t = now();
    glRecti(-1, -1, 1, 1);
    glFinish();
    return now() - t;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Times lumarq's start-up and frame passes on the headless context."};
    int runs = 5, fullRuns = 3;
    app.add_option("--runs", runs, "runs of the start-up and region figures (the host-cost figure takes 8 times as many)")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000));
    app.add_option("--full-runs", fullRuns, "full 1920 x 1080 passes to time")->capture_default_str()->check(CLI::Range(1, 100));
    CLI11_PARSE(app, argc, argv);

    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    if (!initWindow(&WindowState)) {
        fprintf(stderr, "frame_bench: no usable OpenGL: %s\n", headlessError);
        return 1;
    }
    printf("renderer: %s, OpenGL %s, %u cores\n", (const char*)glGetString(GL_RENDERER),
           (const char*)glGetString(GL_VERSION), std::thread::hardware_concurrency());

    std::vector<double> shaders, atlas, startup, firstPass;
    for (int i = 0; i < runs; i++) {
        // The parts alone, then the whole start-up as lumarq-still does it.
        double t = now();
        unsigned programs[2];
        silently([&] {
            programs[0] = buildShaderProgram(traceSource);
            programs[1] = buildShaderProgram(presentSource);
        });
        glFinish();
        shaders.push_back(now() - t);
        GLFN(PFNGLDELETEPROGRAMPROC, glDeleteProgram)(programs[0]);
        GLFN(PFNGLDELETEPROGRAMPROC, glDeleteProgram)(programs[1]);

        unsigned texture;
        glGenTextures(1, &texture);
        t = now();
        buildGlyphAtlas(texture);
        glFinish();
        atlas.push_back(now() - t);
        GLFN(PFNGLACTIVETEXTUREPROC, glActiveTexture)(GL_TEXTURE0 + unitSource);
        glDeleteTextures(1, &texture);

        t = now();
        startFresh();
        glFinish();
        double initialised = now();
        // One pixel: the pass then costs only what the driver does before it can draw at all.
        region(0, 0, 1, 1);
        timedPass();
        startup.push_back(now() - t);
        firstPass.push_back(now() - initialised);
    }

    std::vector<double> small;
    region(928, 508, 64, 64);
    for (int i = 0; i < runs; i++)
        small.push_back(timedPass());

    // Interleaved, so a neighbour's load falls on both alike.
    std::vector<double> frame, bare;
    for (int i = 0; i < runs * 8; i++) {
        frame.push_back(timedPass());
        prepareBareDraw();
        bare.push_back(timedBareDraw());
    }

    std::vector<double> full;
    region(0, 0, frameWidth, frameHeight);
    for (int i = 0; i < fullRuns; i++) {
        full.push_back(timedPass());
        fprintf(stderr, "full pass %d/%d: %.2f s\n", i + 1, fullRuns, full.back());
    }

    double fullPass = median(full), smallPass = median(small);
    printf("medians of %d runs (full pass: %d runs)\n", runs, fullRuns);
    printf("  start-up to the first pass           %8.3f s\n", median(startup));
    printf("    shader builds (both programs)      %8.3f s\n", median(shaders));
    printf("    glyph atlas: draw, distance, upload%8.3f s\n", median(atlas));
    printf("    first pass of 1 pixel (driver JIT) %8.3f s\n", median(firstPass));
    printf("  full 1920 x 1080 pass                %8.3f s   %10.0f samples per second\n", fullPass,
           1920.0 * 1080.0 / fullPass);
    printf("  64 x 64 region pass                  %8.4f s   %10.0f samples per second\n", smallPass,
           64.0 * 64.0 / smallPass);
    printf("  host cost, 64 x 64 region, %d runs: renderFrame %.4f s / bare draw %.4f s = %.3f\n", runs * 8,
           median(frame), median(bare), median(frame) / median(bare));

    release();
    closeWindow(&WindowState);
    return 0;
}
