// The facts about the picture that every layer shares: the frame's size, a window of it, how pass
// numbers run, and the programs' exit statuses. It includes nothing of the project's, so every
// other layer may include it and none has to reach up for these.
#pragma once

#include <string>

// The frame every program draws, the window program's display mode and the headless pbuffer alike.
enum { frameWidth = 1920, frameHeight = 1080 };

// A window of the frame, x and y counted from its bottom-left pixel as GL counts them.
struct FrameRegion {
    int x, y, w, h;
};

static const FrameRegion wholeFrame = {0, 0, frameWidth, frameHeight};

inline bool sameRegion(const FrameRegion& a, const FrameRegion& b)
{
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

// "X,Y,W,H", as --region takes it.
inline std::string describeRegion(const FrameRegion& r)
{
    return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.w) + "," + std::to_string(r.h);
}

// Pass k's seeds: the shader's single-precision random numbers give seedCycle passes of distinct
// seeds, repeated at seedCycles distinct depths. A pass past lastPassNumber would repeat another's
// samples, so no sum holds one.
enum { seedCycle = 1000, seedCycles = 100, lastPassNumber = seedCycle * seedCycles };

// Exit statuses, stated in the programs' help: a bad command line or a refused input never starts
// the work; a stop signal ends with 128 + its number, as a shell reports a signalled process.
enum { exitDone = 0, exitFailed = 1, exitBadInput = 2 };
