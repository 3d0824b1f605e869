// The odd-pass half sum: beside the sum of every pass, the sum of the passes whose number is odd.
// The two halves of a sum are independent estimates of the same picture, and their difference
// tells how noisy the whole still is. The half is kept by a pass of its own after renderFrame, so
// the path tracer and the window program stay as they are.
#pragma once

extern unsigned oddTexture;

// The odd-pass sum texture, zeroed, the size of the accumulation targets. After initResources;
// 1 or 0 when the half pass did not build.
int initHalves();
// After renderFrame has drawn an odd pass: adds that pass's sample (the newest sum less the one it
// was drawn from, still in the other accumulation texture) to the odd-pass sum. Draws under the
// current scissor; leaves unit 0 active and the default framebuffer bound, as renderFrame does.
void addOddPass();
