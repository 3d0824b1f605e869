// Where the pixels of a sum or features file laid out as this build writes them (one part,
// scanlines of 32-bit float channels, no compression, lines top-down each in a block of its own)
// lie in the file, so that they are copied straight from it: OpenEXR's general reader spends
// several times the copy's cost on them, a farm's merge reads hundreds of sum files, and a denoise
// reads a full frame's features. Every byte that places
// the pixels is checked first: the header's length, each entry of the line offset table, and, as
// each line is read, its y and size.
#pragma once

#include <stdint.h>

#include <OpenEXR/ImfHeader.h>

#include "base/frame.h"

enum { plainChannelsMost = 12 };

struct PlainLayout {
    int channels;
    int slot[plainChannelsMost];  // each of the file's channels, in its order: its index in the caller's
                                  // names (a sum's: 0-3 R, G, B, A; 4-6 the odd half's)
    uint64_t first;       // the first line's block
    uint64_t block;       // a line's block: y, size, then each channel's values
    int top;              // the file's y of its first line
};

// 1 when the file, its header checked as holding the `count` channels `names`, is laid out so; 0
// when in any other way, left to the library then.
int plainLayout(int fd, uint64_t fileSize, const Imf::Header& header, const FrameRegion* r, const char* const* names,
                int count, PlainLayout* p);

// Whether a line's block, line k of the file, starts with its y and the size of its values:
// anything else is no line of this file.
bool lineStartHolds(const unsigned char* b, const PlainLayout* p, int w, int k);

// Every line of a file laid out so, channel k of `names` into buffers of RGBA pixels with rows
// bottom-up, its first value at target[k]; 0 when it is not laid out so or its bytes do not hold,
// for the library's reader to read it instead.
int readPlainLines(int fd, uint64_t fileSize, const Imf::Header& header, const FrameRegion* r, const char* const* names,
                   int count, float* const* target);
