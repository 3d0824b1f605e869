// The glyph atlas: lettering and symbols drawn with fonts and a squared distance channel, all on the
// CPU in plain memory; gpu/ uploads it.
#pragma once

enum { atlasWidth = 2048, atlasHeight = 512 };

// Platform part: draws "First Class" and the three symbols into the 2048 x 512 bitmap (4 bytes a
// pixel, blue green red alpha, rows bottom-up, white background) and returns its pixel memory.
unsigned char* drawGlyphs();
// The fonts the drawing used, [0] for the lettering and [1] for the symbols: the files FreeType
// drew from (empty when no font could be found), or on Windows the faces GDI's font mapper chose.
extern char glyphFontFile[2][512];

// Rewrites byte 0 of every pixel with min(255, squared distance to the nearest black pixel).
void buildGlyphDistanceField(unsigned char* pBits);
// Transforms the first n values of the line input into the line output.
void distanceTransform1D(int n);
extern float lineInput[2048];
extern float lineOutput[2048];

// The atlas as an image file holds it: rows top first, 3 bytes a pixel in the texture's channel
// order (distance, coverage, the drawing's red byte). rgb holds atlasWidth * atlasHeight * 3 bytes.
void atlasImageRows(const unsigned char* pBits, unsigned char* rgb);
