// OpenEXR files: the linear average a run ends with, and sum files, the raw running sum of a set
// of passes that can be resumed, merged and turned into a picture later, on any machine.
#pragma once

#include <string>

#include "base/frame.h"
#include "image/passes.h"

// What a sum file says about its pixels.
struct SumInfo {
    FrameRegion region;     // the data window inside the 1920 x 1080 display window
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

// The average sum / passes of a region as 32-bit float RGB, all or nothing. `sums` holds
// region.w x region.h RGBA pixels, rows bottom-up as GL reads them.
int writeAverageFile(const char* path, const FrameRegion* region, const float* sums, float passes,
                     std::string* why);
// A sum file of 32-bit float RGBA, all or nothing, in the current format whatever info->format
// says; `sums` laid out as for writeAverageFile. When info->hasOdd, `odd` (laid out as `sums`, A
// unused) is the sum of the odd-numbered passes and is written too. The checksum is computed
// here from the buffers, before a byte reaches the file. info->noise is written when not
// negative, info->mapping when not empty.
int writeSumFile(const char* path, const SumInfo* info, const float* sums, const float* odd, std::string* why);
// Reads and checks a sum file written anywhere, header and pixels from one open of the file: the
// header first (frame, window, channels, pass set, format), then, when `sums` is not null, its
// pixels, which must all be finite and, in a file with a checksum, match it. The odd half goes to
// `odd` when the file has one and `odd` is not null (A set to 0). The buffers must hold 1920 x
// 1080 RGBA floats at most; nothing is sized on the file's word. 0 with the reason in *why.
// A file with no checksum (format 1) reads with info->hasChecksum false: tell the user with
// olderSumFileNotice.
int readSumFile(const char* path, SumInfo* info, float* sums, float* odd, std::string* why);

// A sum file added into running totals a band of rows at a time, so that a merge of many files
// keeps each band of its totals in the CPU's cache and reads every byte of a file once. The header
// is read and checked when it opens, as by readSumFile; `plain` says whether its pixels are laid
// out as this build writes them, and only such a file is added here (read any other with
// readSumFile). Each line's place is checked as it is read, the checksum computed over the lines
// as they go by, and the verdict on the pixels (checksum, all finite) given at the close. A file
// refused there or on the way has already been added in part: the caller must drop the totals.
struct SumLinesState;
struct SumLines {
    SumInfo info;
    bool plain;
    SumLinesState* state;
};
// 1 with the header read and checked; 0 with the reason in *why, nothing left open.
int openSumLines(const char* path, SumLines* file, std::string* why);
// Adds the buffer's rows row..row + rows - 1 (bottom-up, as readSumFile lays them out) of the sums
// (half 0) or of the odd-pass half sum (half 1, its A as 0) to total, which holds those rows'
// region.w x 4 values each. Each half's rows must come in order from 0, every sum row before the
// first odd one. 0 with the reason when the file's bytes do not hold.
int addSumLines(SumLines* file, int half, int row, int rows, double* total, std::string* why);
// Closes the file: 1 when every row of both halves was added and the pixels are whole and finite;
// 0 with the reason. Safe on a file that was not plain or is closed.
int closeSumLines(SumLines* file, std::string* why);

// What to tell the user about a file that reads but cannot be checked; "" for a current file.
std::string olderSumFileNotice(const char* path, const SumInfo* info);

// The denoiser's features of a region, kept in a file of their own so that every later denoise of
// a sum over that region reads them rather than draws them again. OpenEXR, 32-bit float,
// uncompressed, its data window the region: twelve channels, three planes of RGBA in the buffer
// (albedo and the share of positions on a lamp; mean normal and mean distance; the light known
// exactly and the share of the pixel the lamps cover), rows bottom-up, each plane region.w x
// region.h pixels. Format 1 held the lamps' light seen straight alone in the third plane.
enum { featureChannels = 12, featureFileFormat = 2 };
struct FeatureInfo {
    FrameRegion region;
    char fingerprint[72];  // what decides the features: the samples' fingerprint, their program, positions
};
// All or nothing, with a checksum of the buffer computed before a byte reaches the file.
int writeFeatureFile(const char* path, const FeatureInfo* info, const float* features, std::string* why);
// Reads a features file only when its header says it holds what `want` describes (region and
// fingerprint), and its pixels only when they match its checksum. 0 with the reason in *why: the
// caller draws the features instead. `features` must hold 1920 x 1080 x 12 floats at most.
int readFeatureFile(const char* path, const FeatureInfo* want, float* features, std::string* why);
// Whether writing the features to path would replace nothing but features: 1 when nothing is there,
// the file is empty, or its header makes it a features file (of any region or fingerprint, damaged
// or cut short after its header: those are redrawn). 0 with what is there in *why: a sum, a picture
// or any other file is somebody's data, and a mistyped name must not cost it.
int featureFileReplaceable(const char* path, std::string* why);
