// Linux backend: the render window, its display mode and the GL context through SDL2.
//
// It behaves like the Windows backend and fails at the same points: initWindow returns 0, printing
// nothing, when video cannot start, when the display cannot show exactly the frame's size, or when
// the window or the context cannot be made. SDL falls back to another mode without a word, so the
// mode and the drawable size are checked after the window exists.
#include "window/window.h"
#include "base/frame.h"
#include "window/mesa.h"

#include <GL/gl.h>
#include <SDL.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

// The event handler in the role of the Windows window procedure: Esc and closing become a quit
// request, and a size change sets the viewport.
static void windowProc(const SDL_Event* msg)
{
    if ((msg->type == SDL_WINDOWEVENT && msg->window.event == SDL_WINDOWEVENT_CLOSE) ||
        (msg->type == SDL_KEYDOWN && msg->key.keysym.sym == SDLK_ESCAPE)) {
        SDL_Event quit = {};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
        return;
    }
    if (msg->type == SDL_WINDOWEVENT && msg->window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
        glViewport(0, 0, msg->window.data1, msg->window.data2);
}

static int isFrameSize(int w, int h) { return w == frameWidth && h == frameHeight; }

// A handler may only leave a mark; the pump reads it between frames.
static volatile sig_atomic_t hangUp;
static struct sigaction hangUpBefore;
static int hangUpTaken;

static void onHangUp(int) { hangUp = 1; }

// SDL turns only SIGINT and SIGTERM into a quit event. SIGHUP, which a closed terminal or an ending
// session sends, would end the process at once and leave the display mode changed: it takes the same
// quit path. A run started with it ignored (nohup) keeps it ignored, as SDL does with its two.
static void takeHangUp()
{
    hangUp = 0;
    sigaction(SIGHUP, 0, &hangUpBefore);
    if (hangUpBefore.sa_handler != SIG_DFL)
        return;
    struct sigaction act = {};
    act.sa_handler = onHangUp;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    hangUpTaken = sigaction(SIGHUP, &act, 0) == 0;
}

int initWindow(struct WindowState* ws)
{
    // Before SDL loads the driver, which reads them once.
    requestMesaGl46();
    // Closing the window must reach windowProc like Esc does, not end the run behind its back.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    // X11 keeps a changed display mode after the process is gone, so Ctrl+C and SIGTERM must not
    // kill the program: SDL turns them into a quit event and the run ends through closeWindow.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "0");
    takeHangUp();
    if (SDL_Init(SDL_INIT_VIDEO) != 0)
        return 0;
    // With no display SDL settles for a driver that shows nothing and takes any mode: for a
    // program whose only output is the picture, that is video failing to start.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!strcmp(driver, "offscreen") || !strcmp(driver, "dummy") || !strcmp(driver, "evdev"))
        return 0;

    Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN;
    if (ws->fullscreen) {
        SDL_DisplayMode want = {}, mode = {};
        want.w = frameWidth;
        want.h = frameHeight;
        if (!SDL_GetClosestDisplayMode(0, &want, &mode) || !isFrameSize(mode.w, mode.h))
            return 0;
        flags |= SDL_WINDOW_FULLSCREEN;
        SDL_ShowCursor(SDL_DISABLE);
    }

    // The pixel format: double-buffered RGBA with 8-bit channels and a depth buffer. No context
    // version or profile is asked for, as on Windows: SDL then makes the plain legacy context, the
    // driver's compatibility context that the fixed-function vertex stage of the passes needs. A
    // driver below 4.6 still gives one; the shader compile log says why nothing draws.
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);

    SDL_Window* window = SDL_CreateWindow("lumarq by Brom", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                          frameWidth, frameHeight, flags);
    if (!window)
        return 0;
    ws->window = window;
    if (ws->fullscreen) {
        SDL_DisplayMode mode = {};
        int w = 0, h = 0;
        SDL_GL_GetDrawableSize(window, &w, &h);
        if (SDL_GetCurrentDisplayMode(SDL_GetWindowDisplayIndex(window), &mode) != 0 ||
            !isFrameSize(mode.w, mode.h) || !isFrameSize(w, h))
            return 0;
    }
    // SDL draws GL into the window itself: the window is also the drawable that swaps go to.
    ws->deviceContext = window;

    SDL_GLContext context = SDL_GL_CreateContext(window);
    if (!context)
        return 0;
    ws->glContext = context;
    if (SDL_GL_MakeCurrent(window, context) != 0)
        return 0;
    // Left on, the screen saver and monitor power-down would blank a render that takes minutes.
    SDL_DisableScreenSaver();
    return 1;
}

void closeWindow(struct WindowState* ws)
{
    if (ws->glContext) {
        SDL_GL_MakeCurrent((SDL_Window*)ws->window, 0);
        SDL_GL_DeleteContext(ws->glContext);
    }
    // Destroying the fullscreen window puts the desktop's display mode back.
    if (ws->window)
        SDL_DestroyWindow((SDL_Window*)ws->window);
    if (ws->fullscreen)
        SDL_ShowCursor(SDL_ENABLE);
    SDL_Quit();
    // From here on nothing is left to put back: SIGHUP may end the process again, as SDL_Quit lets
    // SIGINT and SIGTERM do.
    if (hangUpTaken)
        sigaction(SIGHUP, &hangUpBefore, 0);
    hangUpTaken = 0;
    ws->glContext = 0;
    ws->deviceContext = 0;
    ws->window = 0;
}

void* moduleHandle() { return 0; }

void* glProc(const char* name) { return SDL_GL_GetProcAddress(name); }

unsigned tickCount() { return SDL_GetTicks(); }

void pumpMessages(int* done)
{
    SDL_Event msg;
    while (SDL_PollEvent(&msg)) {
        if (msg.type == SDL_QUIT)
            *done = 1;
        windowProc(&msg);
    }
    // SDL_PollEvent stops at the end of what the queue held when the loop began (SDL 2.26), so the
    // quit request that windowProc posts for Esc or a close would wait there for another whole
    // frame: it counts now, as the quit message a window procedure posts does on Windows.
    if (SDL_HasEvent(SDL_QUIT) || hangUp)
        *done = 1;
}

void swapWindowBuffers(struct WindowState* ws) { SDL_GL_SwapWindow((SDL_Window*)ws->deviceContext); }

void showFailureNotice(const char* text, const char* caption)
{
    // SDL draws its own box on X11; with no display at all the text goes to the console instead,
    // so a failed start never passes in silence.
    if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_WARNING, caption, text, 0) != 0)
        printf("%s: %s\n", caption, text);
}
