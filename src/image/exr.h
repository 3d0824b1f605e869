// OpenEXR files: the linear average a run ends with, and sum files, the raw running sum of a set
// of passes that can be resumed, merged and turned into a picture later, on any machine, with the
// denoiser's features beside them.
#pragma once

#include <string>

#include "base/frame.h"
#include "image/feature_file.h"
#include "image/sum_file.h"
#include "image/sum_lines.h"

// The average sum / passes of a region as 32-bit float RGB, all or nothing. `sums` holds
// region.w x region.h RGBA pixels, rows bottom-up as GL reads them.
int writeAverageFile(const char* path, const FrameRegion* region, const float* sums, float passes,
                     std::string* why);
