// The denoiser's features of a region, kept in a file of their own so that every later denoise of
// a sum over that region reads them rather than draws them again. OpenEXR, 32-bit float,
// uncompressed, its data window the region: twelve channels, three planes of RGBA in the buffer
// (albedo and the share of positions on a lamp; mean normal and mean distance; the light known
// exactly and the share of the pixel the lamps cover), rows bottom-up, each plane region.w x
// region.h pixels. Format 1 held the lamps' light seen straight alone in the third plane.
#pragma once

#include <string>

#include "base/frame.h"

enum { featureChannels = 12, featureFileFormat = 2 };
struct FeatureInfo {
    FrameRegion region;
    char fingerprint[72];  // what decides the features: the samples' fingerprint, their program, positions
};
// All or nothing, with a checksum of the buffer computed before a byte reaches the file.
int writeFeatureFile(const char* path, const FeatureInfo* info, const float* features, std::string* why);
// Reads a features file only when its header says it holds what `want` describes (region and
// fingerprint), and its pixels only when they match its checksum. 0 with the reason in *why: the
// caller draws the features instead. `features` must hold a frame of 12 floats a pixel at most.
int readFeatureFile(const char* path, const FeatureInfo* want, float* features, std::string* why);
// The same for a features file of any region and fingerprint, which it tells in *found: for joining
// the features of adjacent regions into one file.
int readAnyFeatureFile(const char* path, FeatureInfo* found, float* features, std::string* why);
// Whether writing the features to path would replace nothing but features: 1 when nothing is there,
// the file is empty, or its header makes it a features file (of any region or fingerprint, damaged
// or cut short after its header: those are redrawn). 0 with what is there in *why: a sum, a picture
// or any other file is somebody's data, and a mistyped name must not cost it.
int featureFileReplaceable(const char* path, std::string* why);
