// A scripted stand-in for the platform and the GPU under the entry and the render loop.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

struct WindowState;

struct Script {
    unsigned tick = 0;        // what the next tick reading returns
    unsigned tickStep = 0;    // how far the clock moves at each reading
    int quitAtPump = 1;       // the pump call (from 1) that finds the quit message
    int windowOpens = 1;      // what initWindow returns
    const char* adapter = nullptr;  // the adapter's name, or null when it cannot be read

    int pumps = 0;
    int swaps = 0;
    struct WindowState* swappedState = nullptr;
    std::vector<float> frameTimes;  // the elapsed time each renderFrame call was given
    std::vector<std::string> calls; // initWindow, closeWindow, notices, initResources, renderFrame
                                    // (a run of frames logged once)

    void reset(unsigned firstTick, unsigned step);
};

extern Script script;

// Everything the body writes to standard output, through the file descriptor, as the console gets it.
std::string captureStdout(const std::function<void()>& body);
