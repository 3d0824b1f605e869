#include "window/window.h"

int initWindow(struct WindowState* ws) { return 0; }
void closeWindow(struct WindowState* ws) {}
void* moduleHandle() { return 0; }
void* glProc(const char* name) { return 0; }
unsigned tickCount() { return 0; }
void pumpMessages(int* done) { *done = 1; }
void swapWindowBuffers(struct WindowState* ws) {}
void showFailureNotice(const char* text, const char* caption) {}
