// The glyph atlas goes to the GPU: drawn and transformed on the CPU by atlas/, uploaded here with
// the rest of the GL work.
#include "atlas/atlas.h"
#include "gpu/gl.h"
#include "gpu/gpu.h"
#include "gpu/units.h"

void buildGlyphAtlas(unsigned texture)
{
    unsigned char* pBits = drawGlyphs();
    buildGlyphDistanceField(pBits);

    // The atlas keeps its unit for the whole run, so it is bound there once and never again.
    GLCALL(PFNGLACTIVETEXTUREPROC, glActiveTexture, GL_TEXTURE0 + unitAtlas);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // The bytes go up as they lie in memory: the distance byte becomes red, and the bottom-up rows
    // put the top of the drawing at v = 1.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, atlasWidth, atlasHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, pBits);
}
