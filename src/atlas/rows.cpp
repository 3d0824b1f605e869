// The atlas laid out as an image file holds it, shared by the atlas commands of both platforms.
#include "atlas/atlas.h"

void atlasImageRows(const unsigned char* pBits, unsigned char* rgb)
{
    // Texture channels are the bitmap's bytes in memory order; alpha is 0 throughout and stays out
    // of the file, which would otherwise show nothing at all.
    for (int y = 0; y < atlasHeight; y++) {
        const unsigned char* row = pBits + (atlasHeight - 1 - y) * atlasWidth * 4;
        for (int x = 0; x < atlasWidth; x++)
            for (int c = 0; c < 3; c++)
                rgb[(y * atlasWidth + x) * 3 + c] = row[x * 4 + c];
    }
}
