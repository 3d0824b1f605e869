// The start-up text: banner, credits, the graphics adapter and the settings the run is built with.
#include <stdio.h>

#include "app/app.h"
#include "gpu/settings.h"
#include "window/window.h"

void printReport()
{
    printf("    ___.\n");
    printf("    \\_ |__ _______  ____   _____\n");
    printf("     | __ >\\_  __ \\/  _ \\ /     \\\n");
    printf("     | \\_\\ \\|  | \\|  |_| )  | |  \\\n");
    printf("     |___  /|__|   \\____/|__|_|  /\n");
    printf("         \\/                    \\/\n\n");
    printf("-={ lumarq basecode v 2022-02-09 }=-\n");
    printf("-={      Brom / Dulo ^ MoXa      }=-\n\n");

    static char adapter[256];
    if (queryAdapterName(adapter, sizeof adapter))
        printf("     What's inside: %s\n", adapter);
    else
        printf("     What's inside: Unknown!\n");

    // Labels are right-aligned on a colon in column 19, the adapter line's included.
    printf(" Render resolution: %i x %i\n", frameWidth, frameHeight);
    printf("  Max precalc time: %.2f secs\n", maxPrecalcSeconds);
    printf("        Max frames: %i\n", maxFrames);
    if (enforceLimits)
        printf("            Limits: Enforced\n");
    else
        printf("            Limits: NOT enforced\n");
}
