// lumarq: path-traces one still picture progressively in a fullscreen 1920 x 1080 window and
// reports its settings and progress on the console.
#include <stdio.h>
#include <string.h>

#include "app/app.h"
#include "gpu/gpu.h"
#include "window/window.h"

#ifndef LUMARQ_VERSION
#define LUMARQ_VERSION "unknown"
#endif

// The run has no options: everything it does is fixed. --help and --version exist for people and for
// the manual page that the install generates from them; anything else is refused rather than
// ignored, since a user who typed it expected it to change something.
static int answerCommandLine(const char* arg)
{
    if (!strcmp(arg, "--version")) {
        printf("lumarq " LUMARQ_VERSION "\n");
        return 0;
    }
    if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
        printf("Usage: lumarq [OPTION]\n"
               "Path-traces one still picture, a railway compartment seen from inside, progressively: it "
               "switches the display to a fullscreen 1920 x 1080 mode with an OpenGL 4.6 compatibility "
               "context, adds one light-path sample per pixel every frame and shows the average.\n\n"
               "Esc, closing the window, Ctrl+C (SIGINT), SIGTERM and SIGHUP end the run: the frame in "
               "progress finishes, one more is drawn, and the desktop gets its own display mode back.\n"
               "The console shows the settings, one dot per frame, a frame-rate line every 40 frames and "
               "one notice when 512 frames or 30 seconds are reached.\n\n"
               "To render to files with no display, use lumarq-still; lumarq-merge adds sums drawn on "
               "several machines, and lumarq-slurm farms one picture over a Slurm cluster.\n\n"
               "Options:\n"
               "  -h, --help     print this text and exit\n"
               "      --version  print the version and exit\n\n"
               "Exit status: 0 after the run, also when no 1920 x 1080 mode or no display could be had "
               "(the \"Oh dear\" notice says so); 2 a bad command line.\n");
        return 0;
    }
    fprintf(stderr, "lumarq: unknown argument '%s': lumarq takes no options.\nRun lumarq --help for what it does.\n",
            arg);
    return 2;
}

int main(int argc, char** argv, char** envp)
{
    if (argc > 1 && argv)
        return answerCommandLine(argv[1]);

    // A dot per frame is the only sign of progress: the C library would hold them back in a buffer
    // whenever standard output is a pipe or a file (a test harness, Wine's console, `| tee`).
    setvbuf(stdout, 0, _IONBF, 0);

    WindowState.instance = moduleHandle();
    WindowState.fullscreen++;
    printReport();

    if (!initWindow(&WindowState)) {
        closeWindow(&WindowState);
        showFailureNotice("Window init error! We're gonna have to abort...", "Oh dear");
        return 0;
    }
    printf("\nCompiling shaders...\n");
    initResources();
    printf("\nRendering (Close this window or Esc on render window to abort)\n\n");
    renderLoop();
    closeWindow(&WindowState);
    return 0;
}
