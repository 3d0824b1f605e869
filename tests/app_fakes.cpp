// The platform and GPU calls of the entry and the loop, replaced by a script the tests control:
// a clock that moves a fixed step at each reading, a queue that reports a quit at a chosen pump,
// and a log of the calls in their order.
#include "app_fakes.h"

#include "gpu/gpu.h"
#include "window/window.h"

Script script;

void Script::reset(unsigned firstTick, unsigned step)
{
    *this = Script();
    tick = firstTick;
    tickStep = step;
}

int initWindow(struct WindowState* ws)
{
    script.calls.push_back("initWindow");
    return script.windowOpens;
}

void closeWindow(struct WindowState* ws) { script.calls.push_back("closeWindow"); }

void* moduleHandle() { return &script; }

void* glProc(const char* name) { return nullptr; }

unsigned tickCount()
{
    unsigned now = script.tick;
    script.tick += script.tickStep;
    return now;
}

void pumpMessages(int* done)
{
    script.pumps++;
    if (script.pumps == script.quitAtPump)
        *done = 1;
}

void swapWindowBuffers(struct WindowState* ws)
{
    script.swaps++;
    script.swappedState = ws;
}

int queryAdapterName(char* name, int size)
{
    if (!script.adapter)
        return 0;
    snprintf(name, size, "%s", script.adapter);
    return 1;
}

void showFailureNotice(const char* text, const char* caption)
{
    script.calls.push_back(std::string("notice ") + caption + ": " + text);
}

void initResources()
{
    script.calls.push_back("initResources");
    printf("Shader prog 1: OK\n");
}

void renderFrame(float elapsedSeconds)
{
    if (script.calls.empty() || script.calls.back() != "renderFrame")
        script.calls.push_back("renderFrame");
    script.frameTimes.push_back(elapsedSeconds);
}

std::string captureStdout(const std::function<void()>& body)
{
    fflush(stdout);
    int saved = dup(1);
    FILE* file = tmpfile();
    dup2(fileno(file), 1);
    body();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    rewind(file);
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, file)) > 0)
        text.append(buf, got);
    fclose(file);
    return text;
}
