// The window record and the services each platform backend gives the shared code.
//
// One backend is linked into each program: win32.cpp (Windows), sdl.cpp (Linux window) or
// egl.cpp (headless). Nothing outside src/window/ includes an operating-system, SDL or EGL
// header; this file is the whole contract between them.
#pragma once

#include "base/glproc.h"

// The handles are opaque to the shared code; each backend stores its own kinds in them
// (HINSTANCE, HDC, HGLRC, HWND on Windows). All start null so closeWindow can tell how far
// initWindow got.
struct WindowState {
    void* instance;
    void* deviceContext;
    void* glContext;
    void* window;
    int fullscreen;
    char className[5];
};

// The one window record of the program, zero but for its class name.
extern struct WindowState WindowState;

// 1 once the window exists with a current GL context, 0 at the first failing step (printing
// nothing and undoing nothing: the caller runs closeWindow).
int initWindow(struct WindowState* ws);
// Walks back whatever initWindow made; safe after a partial failure.
void closeWindow(struct WindowState* ws);

// The program's own module handle (null where the platform has none).
void* moduleHandle();
// The platform's millisecond tick counter; it wraps at 2^32 and only differences mean anything.
unsigned tickCount();
// Takes every waiting message without blocking; sets *done to 1 when a quit request was among them.
void pumpMessages(int* done);
void swapWindowBuffers(struct WindowState* ws);
// The first display adapter's name into name[size]; 1 on success, 0 when it cannot be read.
int queryAdapterName(char* name, int size);
// The start-up failure notice: a modal warning box with one OK button, or the same text on
// standard output where no box can be shown. Returns once it is dismissed.
void showFailureNotice(const char* text, const char* caption);
