#include "atlas/atlas.h"

static unsigned char bits[atlasWidth * atlasHeight * 4];
unsigned char* drawGlyphs() { return bits; }
