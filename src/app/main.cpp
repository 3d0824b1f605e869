#include <stdio.h>

#include "app/app.h"
#include "gpu/gpu.h"
#include "window/window.h"

int main(int argc, char** argv, char** envp)
{
    setvbuf(stdout, 0, _IONBF, 0);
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
