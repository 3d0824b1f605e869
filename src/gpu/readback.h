// The frame's textures to and from memory over a window of the frame, rows bottom-up as GL keeps
// them: what a program that keeps the picture as files reads back and uploads.
#pragma once

#include <stddef.h>

#include "base/frame.h"

// The newest sum into `sums`, and the odd-pass half sum into `odd` unless it is null; `size` is
// the bytes each buffer has room for.
void readSums(const FrameRegion& region, float* sums, float* odd, size_t size);
// A sum from a file into the texture the next pass reads, and its odd half unless `odd` is null.
void uploadSums(const FrameRegion& region, const float* sums, const float* odd);
// The denoiser's result, RGBA: the denoised average and its estimated squared error. It waits for
// the filter's passes to finish first.
void readDenoised(const FrameRegion& region, float* denoised, size_t size);
// The picture the presentation pass makes, as RGB bytes: of the newest sum divided by `passes`,
// or of the denoised average when `denoised`.
void readPicture(const FrameRegion& region, bool denoised, float passes, unsigned char* rgb);
// The glyph atlas as the shader samples it, as RGB bytes, its bottom row first.
void readAtlas(unsigned char* rgb, size_t size);
// Waits until every pass queued so far has been drawn.
void finishPasses();
