// lumarq: path-traces one still picture progressively in a fullscreen 1920 x 1080 window and
// reports its settings and progress on the console.
#include <stdio.h>
#include <string.h>

#include "app/app.h"
#include "base/frame.h"
#include "gpu/gpu.h"
#include "window/window.h"

#ifndef LUMARQ_VERSION
#define LUMARQ_VERSION "unknown"
#endif

static const char helpText[] =
    "Usage: lumarq [--help | --version]\n"
    "\n"
    "Path-traces lumarq's picture, a railway compartment seen from inside, progressively in a\n"
    "fullscreen 1920 x 1080 window: every frame adds one light-path sample per pixel and shows the\n"
    "average. Esc or closing the window ends the run; so do Ctrl+C, SIGTERM and SIGHUP, after the\n"
    "frame in progress and one more. Everything else is fixed when the program is built. To draw the\n"
    "picture to files with no display, use lumarq-still.\n"
    "\n"
    "  -h, --help     this text\n"
    "      --version  the version of lumarq\n"
    "\n"
    "Exit status: 0 when the run ends, also when no 1920 x 1080 window could be had (a notice says\n"
    "so); 2 a bad command line.\n";

static int answers(const char* word)
{
    return !strcmp(word, "--help") || !strcmp(word, "-h") || !strcmp(word, "--version");
}

// lumarq takes no options: --help and --version answer without opening a window, and anything
// else is refused rather than ignored, so that a mistyped word never starts a fullscreen run.
// 1 when the run goes on (no argument at all), else 0 with *status the exit status.
static int readCommandLine(int argc, char** argv, int* status)
{
    if (argc <= 1)
        return 1;
    if (argc == 2 && answers(argv[1])) {
        fputs(strcmp(argv[1], "--version") ? helpText : "lumarq " LUMARQ_VERSION "\n", stdout);
        *status = exitDone;
        return 0;
    }
    int k = 1;
    while (k < argc - 1 && answers(argv[k]))
        k++;
    fprintf(stderr, "lumarq: unexpected argument '%s': lumarq takes no options but --help or --version, alone\n"
                    "Try 'lumarq --help'.\n", argv[k]);
    *status = exitBadInput;
    return 0;
}

int main(int argc, char** argv, char** envp)
{
    int status;
    if (!readCommandLine(argc, argv, &status))
        return status;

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
