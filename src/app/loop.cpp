// The render loop: one path-traced sample per pixel per iteration, progress on the console, and
// the notice when the time or frame budget is used up.
#include <stdio.h>

#include "app/app.h"
#include "gpu/settings.h"
#include "gpu/gpu.h"
#include "window/window.h"

bool limitHit = false;

// The unsigned difference is right across a wrap of the 32-bit counter, which happens every 49
// days of uptime; converting the ticks first would give a huge or negative interval.
float elapsedSeconds(unsigned startTick, unsigned nowTick)
{
    return (float)(double)(nowTick - startTick) / 1000.0f;
}

void renderLoop()
{
    int done = 0;
    int frameCount = 0;
    unsigned startTick = tickCount();
    float t = 0.0f;
    // No sleep and no swap interval: frames come as fast as the GPU and the swap allow. A quit
    // seen by the pump still lets this iteration draw, swap and report before the loop ends.
    while (!done) {
        pumpMessages(&done);
        renderFrame(t);
        t = elapsedSeconds(startTick, tickCount());
        frameCount++;
        swapWindowBuffers(&WindowState);

        if (!limitHit || !enforceLimits) {
            printf(".");
            if (frameCount % 40 == 0) {
                // A fresh reading: the rate covers the swap and the printing of this frame too.
                float now = elapsedSeconds(startTick, tickCount());
                printf(" [%i, %.3f fps]\n", frameCount, (float)frameCount / now);
            }
        }

        if ((t >= (float)maxPrecalcSeconds || frameCount >= maxFrames) && !limitHit) {
            limitHit = true;
            printf("\n[LIMIT HIT: %i/%i frames, %.2f/%.2f secs]\n", frameCount, maxFrames, t, maxPrecalcSeconds);
            if (enforceLimits)
                printf("\n\nDone; close window to quit\n");
        }
    }
}
