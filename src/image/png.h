// A small PNG writer for lumarq's tools: 8-bit RGB or RGBA images, all or nothing.
#pragma once

#include <cstddef>
#include <string>

// Writes width x height pixels of `channels` bytes each (3: RGB, 4: RGBA) to path. `top` points at
// the first pixel of the image's top row and `stride` is the distance in bytes from one row to the
// next one down: a negative stride reads a bottom-up buffer from its last row.
// The image replaces path all or nothing through image/output.h ("-" is standard output), so path
// never holds a truncated image. On failure returns false and puts the reason in words in *why.
bool writePng(const std::string& path, const unsigned char* top, int width, int height, int channels,
              std::ptrdiff_t stride, std::string* why);
