// What a sum file's writer and its two readers, whole and band by band, share.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include <OpenEXR/ImfInputFile.h>

#include "image/sum_file.h"

// A sum file's channels as a pixel holds them: R, G, B and A of the sums, then the odd-pass half
// sum's R, G and B.
extern const char* const sumChannel[7];

// withExrFile for a sum file: its header read and checked into *info before the work.
int withSumFile(const char* path, SumInfo* info, std::string* why,
                const std::function<int(int fd, uint64_t size, Imf::InputFile& file)>& work);

// Pixels that are not finite poison every sum they join: the words for the first, value i of
// the region's RGBA pixels, `what` naming the half ("" for the sums, oddWhat for the odd half).
std::string notFinite(const FrameRegion* r, long long i, const char* what);
extern const char oddWhat[];

// The refusal of pixels that do not match their checksum.
extern const char checksumMismatch[];
