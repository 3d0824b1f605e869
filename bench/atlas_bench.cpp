// Timings of the glyph atlas at start-up: the distance transform on the real 2048 x 512 atlas,
// the drawing, and the whole atlas step with its upload on the headless context.
//   build/atlas_bench                 (medians of 9 runs each)
#include "atlas/atlas.h"
#include "gpu/gpu.h"
#include "gpu/gl.h"
#include "window/headless.h"
#include "window/window.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>

static void distanceTransform(benchmark::State& state)
{
    // Transforming the transformed atlas again costs the same and gives the same: only zero
    // bytes are seeds, and exactly the seeds come out zero.
    unsigned char* pBits = drawGlyphs();
    for (auto _ : state)
        buildGlyphDistanceField(pBits);
}

// For comparison only: the same transform with the columns gathered 16 at a time, one cache line
// of each row, instead of one column at 8 KB strides. The program keeps the plain column pass.
static float work[atlasWidth * atlasHeight];
static float block[16][atlasHeight];

static void blockedTransform(unsigned char* pBits)
{
    for (int i = 0; i < atlasWidth * atlasHeight; i++)
        work[i] = pBits[i * 4] == 0 ? 0.0f : 255.0f;
    for (int x0 = 0; x0 < atlasWidth; x0 += 16) {
        for (int y = 0; y < atlasHeight; y++)
            for (int c = 0; c < 16; c++)
                block[c][y] = work[y * atlasWidth + x0 + c];
        for (int c = 0; c < 16; c++) {
            std::memcpy(lineInput, block[c], sizeof block[c]);
            distanceTransform1D(atlasHeight);
            std::memcpy(block[c], lineOutput, sizeof block[c]);
        }
        for (int y = 0; y < atlasHeight; y++)
            for (int c = 0; c < 16; c++)
                work[y * atlasWidth + x0 + c] = block[c][y];
    }
    for (int y = 0; y < atlasHeight; y++) {
        std::memcpy(lineInput, work + y * atlasWidth, sizeof lineInput);
        distanceTransform1D(atlasWidth);
        std::memcpy(work + y * atlasWidth, lineOutput, sizeof lineOutput);
    }
    for (int i = 0; i < atlasWidth * atlasHeight; i++)
        pBits[i * 4] = (unsigned char)(int)work[i];
}

static void distanceTransformBlockedColumns(benchmark::State& state)
{
    static unsigned char plain[atlasWidth * atlasHeight * 4];
    unsigned char* pBits = drawGlyphs();
    std::memcpy(plain, pBits, sizeof plain);
    buildGlyphDistanceField(plain);
    for (auto _ : state)
        blockedTransform(pBits);
    if (std::memcmp(plain, pBits, sizeof plain) != 0)
        state.SkipWithError("the blocked column pass gives another result");
}

static void drawing(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(drawGlyphs());
}

static void wholeAtlas(benchmark::State& state)
{
    static unsigned texture;
    if (!texture)
        glGenTextures(1, &texture);
    for (auto _ : state) {
        buildGlyphAtlas(texture);
        // The upload is only done when the driver has the texels.
        glFinish();
    }
}

BENCHMARK(distanceTransform)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(distanceTransformBlockedColumns)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(drawing)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(wholeAtlas)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
    if (!initWindow(&WindowState)) {
        std::fprintf(stderr, "atlas_bench: no GL context: %s\n", headlessError);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    closeWindow(&WindowState);
    return 0;
}
