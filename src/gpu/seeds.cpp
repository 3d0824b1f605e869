#include "gpu/gpu.h"

// The shader's random numbers run in single precision and take the pass number as their seed:
// past a few thousand passes the seeds are so large that the float spacing leaves them few
// distinct values, and late passes repeat each other's samples instead of adding detail. So the
// seed never grows past the first cycle of passes: pass k is drawn with the seed pass
// 1 + (k - 1) % seedCycle, and every cycle with a depth of its own, which the random numbers also
// take through the fragment's depth. The first cycle keeps the depth every pass had before, so
// passes 1 to seedCycle stay what they always were. seedCycle is a multiple of the exterior's
// 100-pass motion, so the smear of the passing landscape stays the same in every cycle.
//
// Cycle c's depth is ((50 + 61 c) mod 100) / 100: a hundred depths at least 0.01 apart, the
// first 0.5, and cycles that follow each other far apart. Closer depths would not do: with the
// direction sampler's weights, a depth step of 0.01 moves the sine's argument by 1.5, three
// float steps at the largest seeds; a step of a quarter of that could round to the same value and
// give two cycles the same directions.
enum { seedDepthStride = 61 };

static long cycleIndex(float pass)
{
    long k = (long)pass - 1;
    if (k < 0)
        k = 0;
    // The window program may run past the last distinct pass; it then draws the same passes
    // again, which keeps its average right though it stops refining.
    return (k % lastPassNumber) / seedCycle;
}

float seedPass(float pass)
{
    long k = (long)pass - 1;
    if (k < 0)
        return pass;
    return (float)(1 + k % seedCycle);
}

float seedDepth(float pass)
{
    long c = cycleIndex(pass);
    return (float)((50 + seedDepthStride * c) % 100) / 100.0f;
}
