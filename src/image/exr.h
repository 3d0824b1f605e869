// OpenEXR files: the linear average a run ends with, and sum files, the raw running sum of a set
// of passes that can be resumed, merged and turned into a picture later, on any machine.
#pragma once

#include <string>

#include "image/passes.h"

// A window of the 1920 x 1080 frame, x and y counted from its bottom-left pixel as GL counts them.
struct FrameRegion {
    int x, y, w, h;
};

// What a sum file says about its pixels.
struct SumInfo {
    FrameRegion region;     // the data window inside the 1920 x 1080 display window
    PassSet passes;
    char version[32];       // the lumarq that drew it
    char fingerprint[72];   // what decides the samples: shader text and glyph atlas
    char renderer[256];     // the GL renderer, for information only
};

// The average sum / passes of a region as 32-bit float RGB, all or nothing. `sums` holds
// region.w x region.h RGBA pixels, rows bottom-up as GL reads them.
int writeAverageFile(const char* path, const FrameRegion* region, const float* sums, float passes,
                     std::string* why);
// A sum file of 32-bit float RGBA, all or nothing; `sums` laid out as for writeAverageFile.
int writeSumFile(const char* path, const SumInfo* info, const float* sums, std::string* why);
// Reads and checks a sum file written anywhere: the header first (frame, window, channels, pass
// set), then, when `sums` is not null, its pixels, which must all be finite. The buffer must hold
// 1920 x 1080 RGBA floats at most; nothing is sized on the file's word. 0 with the reason in *why.
int readSumFile(const char* path, SumInfo* info, float* sums, std::string* why);
