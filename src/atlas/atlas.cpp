/*
 * Gives buildGlyphAtlas an empty body: no drawing, no GL state touched.
 */
#include "atlas/atlas.h"
#include "gpu/gl.h"

void buildGlyphAtlas(unsigned texture) {}
