// Headless backend: an EGL surfaceless context from Mesa with a pbuffer of the frame's size
// standing for the window's back buffer, so the presentation pass draws where it draws in a window
// and the whole pipeline runs with no display.
#include "window/window.h"
#include "base/frame.h"
#include "window/headless.h"
#include "window/mesa.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

// Brings up EGL step by step and keeps the handles in the caller's WindowState: the display as
// window, the pbuffer as deviceContext, the context as glContext. Each handle is stored as soon as
// it exists, so closeWindow can undo a start that stopped halfway. A failing step goes through
// fail, which leaves the reason in headlessError. The remaining services are a clock, a symbol
// lookup, a swap and stubs for what a run without a display lacks.
char headlessError[256];

// Always returns 0, so initWindow can report and leave in one statement. eglGetError also resets
// the code it reads, so it is called once, straight after the failing step.
static int fail(const char* what)
{
    snprintf(headlessError, sizeof headlessError, "%s (EGL error 0x%04x)", what, (unsigned)eglGetError());
    return 0;
}

int initWindow(struct WindowState* ws)
{
    headlessError[0] = 0;
    requestMesaGl46();

    PFNEGLGETPLATFORMDISPLAYEXTPROC getPlatformDisplay =
        (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
    if (!getPlatformDisplay)
        return fail("EGL has no eglGetPlatformDisplayEXT: is Mesa's libEGL installed?");
    EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, 0);
    if (display == EGL_NO_DISPLAY)
        return fail("no EGL surfaceless display: Mesa's surfaceless platform is missing");
    ws->window = display;
    EGLint major, minor;
    if (!eglInitialize(display, &major, &minor))
        return fail("cannot initialise the EGL surfaceless display");

    const EGLint configAttribs[] = {
        EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
        EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_NONE};
    EGLConfig config;
    EGLint count = 0;
    // With no matching config the call still succeeds and sets count to 0, so both are checked.
    if (!eglChooseConfig(display, configAttribs, &config, 1, &count) || count < 1)
        return fail("no EGL config with an RGBA8 pbuffer for desktop OpenGL");

    const EGLint surfaceAttribs[] = {EGL_WIDTH, frameWidth, EGL_HEIGHT, frameHeight, EGL_NONE};
    EGLSurface surface = eglCreatePbufferSurface(display, config, surfaceAttribs);
    if (surface == EGL_NO_SURFACE) {
        char what[64];
        snprintf(what, sizeof what, "cannot create a %d x %d pbuffer", frameWidth, frameHeight);
        return fail(what);
    }
    ws->deviceContext = surface;

    // EGL's default API is OpenGL ES; this must come before eglCreateContext for a desktop
    // context.
    if (!eglBindAPI(EGL_OPENGL_API))
        return fail("EGL cannot serve desktop OpenGL");
    const EGLint contextAttribs[] = {
        EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 6,
        EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE};
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttribs);
    if (context == EGL_NO_CONTEXT)
        return fail("no OpenGL 4.6 compatibility context, even with Mesa's version overrides");
    ws->glContext = context;

    if (!eglMakeCurrent(display, surface, surface, context))
        return fail("cannot make the OpenGL context current");
    return 1;
}

void closeWindow(struct WindowState* ws)
{
    EGLDisplay display = ws->window;
    if (!display)
        return;
    // A context or surface that is still current is only marked for deletion, so both are released
    // first.
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (ws->glContext)
        eglDestroyContext(display, ws->glContext);
    if (ws->deviceContext)
        eglDestroySurface(display, ws->deviceContext);
    eglTerminate(display);
    ws->glContext = 0;
    ws->deviceContext = 0;
    ws->window = 0;
}

void* moduleHandle() { return 0; }

void* glProc(const char* name) { return (void*)eglGetProcAddress(name); }

unsigned tickCount()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The sum is made in 64 bits, then cut to 32: 4294967 s and 296 ms give 4294967296, which
    // becomes 0.
    return (unsigned)((unsigned long long)now.tv_sec * 1000u + (unsigned long long)now.tv_nsec / 1000000u);
}

// No events exist here, so *done keeps the caller's value.
void pumpMessages(int* done) {}

// EGL defines this as having no effect on a pbuffer.
void swapWindowBuffers(struct WindowState* ws) { eglSwapBuffers(ws->window, ws->deviceContext); }

int queryAdapterName(char* name, int size) { return 0; }

void showFailureNotice(const char* text, const char* caption) { printf("%s: %s\n", caption, text); }
