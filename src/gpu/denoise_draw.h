// What the denoiser's passes and the features' drawing (features.cpp) share: the programs' build,
// texture units and uniforms, and a draw into textures of the whole frame over a region.
#pragma once

#include <string>

// The framebuffer every denoiser and features pass draws through.
extern unsigned denoiseFramebuffer;

int linked(unsigned program);
// Replaces the one occurrence of `from` in `text`; 0 when it is not there once.
int replaceOnce(std::string* text, const char* from, const char* to);
// A program of one fragment shader's text, with the compiler's report printed as for the frame's.
unsigned build(const char* text);
// Builds `count` programs of `text`, the n-th with its line `line` made `constant` n; 1 when all link.
int buildSteps(const char* text, const char* line, const char* constant, unsigned* programs, int count);
void bindTexture(int unit, unsigned texture);
void setInt(unsigned program, const char* name, int value);
// Draws `program` over the region into `count` targets, attachments 0 to count - 1.
void drawInto(unsigned program, const unsigned* targets, int count, int x, int y, int w, int h);
// Deletes the features' programs (built by initFeatureProgram), for releaseDenoiser.
void releaseFeaturePrograms();
