// Where the pixels of a sum file laid out as writeSumFile lays them out (one part, scanlines of
// 32-bit float channels, no compression, lines top-down each in a block of its own) lie in the
// file, so that they are copied straight from it: OpenEXR's general reader spends several times
// the copy's cost on them, and a farm's merge reads hundreds of such files. Every byte that places
// the pixels is checked first: the header's length, each entry of the line offset table, and, as
// each line is read, its y and size.
#pragma once

#include <stdint.h>

#include <OpenEXR/ImfHeader.h>

#include "base/frame.h"

struct PlainLayout {
    int channels;
    int slot[7];          // each of the file's channels, in its order: 0-3 R, G, B, A; 4-6 the odd half's
    uint64_t first;       // the first line's block
    uint64_t block;       // a line's block: y, size, then each channel's values
    int top;              // the file's y of its first line
};

// 1 when the file, its header checked as a sum file's, is laid out so; 0 when in any other way,
// left to the library then.
int plainLayout(int fd, uint64_t fileSize, const Imf::Header& header, const FrameRegion* r, PlainLayout* p);

// Whether a line's block, line k of the file, starts with its y and the size of its values:
// anything else is no line of this file.
bool lineStartHolds(const unsigned char* b, const PlainLayout* p, int w, int k);

// The whole sum (and the odd half, when odd is not null) of a file laid out so, into buffers laid
// out as readSumFile's; 0 when it is not laid out so or its bytes do not hold, for the library's
// reader to read it instead.
int readPlainLines(int fd, uint64_t fileSize, const Imf::Header& header, const FrameRegion* r, float* sums,
                   float* odd);
