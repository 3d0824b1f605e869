// Sum files: the raw running sum of a set of passes, as OpenEXR, that can be resumed, merged and
// turned into a picture later, on any machine.
#pragma once

#include <string>

#include "base/frame.h"
#include "image/passes.h"

// What a sum file says about its pixels.
struct SumInfo {
    FrameRegion region;     // the data window inside the frame, the display window
    PassSet passes;
    char version[32];       // the lumarq that drew it
    char fingerprint[72];   // what decides the samples: shader text and glyph atlas
    char renderer[256];     // the GL renderer, for information only
    int format;             // 2 as written now; 1 for a file from before halves and checksums
    bool hasOdd;            // odd-pass half sum present
    bool hasChecksum;
    float noise;            // estimated noise of the average, %; negative when unknown
    char mapping[32];       // pass-number-to-seed scheme; "" when the file does not say
};

// The format this build writes. Files without a format number are format 1.
enum { sumFileFormat = 2 };

// A sum file of 32-bit float RGBA, all or nothing, in the current format whatever info->format
// says; `sums` holds region.w x region.h RGBA pixels, rows bottom-up as GL reads them. When
// info->hasOdd, `odd` (laid out as `sums`, A unused) is the sum of the odd-numbered passes and is
// written too. The checksum is computed here from the buffers, before a byte reaches the file.
// info->noise is written when not negative, info->mapping when not empty.
int writeSumFile(const char* path, const SumInfo* info, const float* sums, const float* odd, std::string* why);
// Reads and checks a sum file written anywhere, header and pixels from one open of the file: the
// header first (frame, window, channels, pass set, format), then, when `sums` is not null, its
// pixels, which must all be finite and, in a file with a checksum, match it. The odd half goes to
// `odd` when the file has one and `odd` is not null (A set to 0). The buffers must hold a frame's
// RGBA floats (frameWidth x frameHeight x 4) at most; nothing is sized on the file's word. 0 with
// the reason in *why.
// A file with no checksum (format 1) reads with info->hasChecksum false: tell the user with
// olderSumFileNotice.
int readSumFile(const char* path, SumInfo* info, float* sums, float* odd, std::string* why);

// What to tell the user about a file that reads but cannot be checked; "" for a current file.
std::string olderSumFileNotice(const char* path, const SumInfo* info);
