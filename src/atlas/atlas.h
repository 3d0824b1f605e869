// The glyph atlas: lettering and symbols drawn with fonts, a squared distance channel, the upload.
#pragma once

enum { atlasWidth = 2048, atlasHeight = 512 };

// Platform part: draws "First Class" and the three symbols into the 2048 x 512 bitmap (4 bytes a
// pixel, blue green red alpha, rows bottom-up, white background) and returns its pixel memory.
unsigned char* drawGlyphs();
// The font files the FreeType drawing chose, [0] for the lettering and [1] for the symbols; empty
// when no font could be found. Only the Linux drawing has it: on Windows GDI's font mapper chooses.
extern char glyphFontFile[2][512];

// Rewrites byte 0 of every pixel with min(255, squared distance to the nearest black pixel).
void buildGlyphDistanceField(unsigned char* pBits);
// Transforms the first n values of the line input into the line output.
void distanceTransform1D(int n);
extern float lineInput[2048];
extern float lineOutput[2048];

// Draws, transforms and uploads the atlas into texture on unit 1, leaving unit 1 active.
void buildGlyphAtlas(unsigned texture);
