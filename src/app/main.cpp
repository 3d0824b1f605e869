// lumarq: path-traces one still picture progressively in a fullscreen 1920 x 1080 window and
// reports its settings and progress on the console.
#include <stdio.h>

#include "app/app.h"
#include "gpu/gpu.h"
#include "window/window.h"

int main(int argc, char** argv, char** envp)
{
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
