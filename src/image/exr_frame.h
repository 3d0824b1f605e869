// The frame in lumarq's OpenEXR files: its display window is always the whole frame, a region its
// data window, with the file's rows top-down where GL's run bottom-up.
#pragma once

#include <string>

#include <Imath/ImathBox.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfStringAttribute.h>

#include "base/frame.h"

// "1920 x 1080", as messages name the frame.
std::string frameSizeText();

// The data window of a region.
Imath::Box2i dataWindow(const FrameRegion* r);

// A slice that reads or writes one channel of bottom-up pixels of `channels` floats as the file's
// top-down rows.
Imf::Slice bottomUpSlice(float* pixels, const FrameRegion* r, int channel, int channels);

// A header for the region's pixels in the whole frame, uncompressed.
Imf::Header frameHeader(const FrameRegion* r);

// The one rule for the region a file holds: its display window must be the frame and its data
// window lie inside it. 1 with the region in *region; 0 with the reason in *why.
int headerRegion(const Imf::Header& header, FrameRegion* region, std::string* why);

// A text attribute of the header, or null when it has none of that name and type.
const Imf::StringAttribute* textAttribute(const Imf::Header& header, const char* name);

// A text from a file, in quotes and cut for a message: a header can hold megabytes.
std::string quoted(const std::string& text);
