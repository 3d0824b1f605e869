// For the denoiser's benchmarks: the headless context, the frame's programs and the denoiser's.
#pragma once

#include <stdio.h>

#include "gpu/denoise.h"
#include "gpu/gpu.h"
#include "quiet.h"
#include "window/headless.h"
#include "window/window.h"

// True when all is built; false after saying, under the benchmark's name, what failed.
inline bool startDenoiser(const char* bench)
{
    if (!initWindow(&WindowState)) {
        fprintf(stderr, "%s: no usable OpenGL: %s\n", bench, headlessError);
        return false;
    }
    int built = 0;
    silently([&] {
        initResources();
        // The features programs are built at the first drawing of features, which the cache may spare.
        built = initDenoiser();
    });
    if (!built)
        fprintf(stderr, "%s: the denoiser's programs did not build\n", bench);
    return built;
}
