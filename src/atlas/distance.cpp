// The squared distance channel of the glyph atlas: the exact separable transform (lower envelope of
// parabolas), down every column and then along every row.
#include "atlas/atlas.h"

float lineInput[2048];
float lineOutput[2048];

// The function being transformed, in the bitmap's memory order (row 0 is the bottom row).
static float workImage[atlasWidth * atlasHeight];
// The lower envelope of one line: the parabolas' vertices and where each one takes over.
static int v[2048];
static float z[2049];

static const float farBelow = -1e20f;
static const float farAbove = 1e20f;

void distanceTransform1D(int n)
{
    const float* f = lineInput;
    int k = 0;
    v[0] = 0;
    z[0] = farBelow;
    z[1] = farAbove;
    for (int q = 1; q < n; q++) {
        float s = (((float)(q * q) + f[q]) - ((float)(v[k] * v[k]) + f[v[k]])) /
                  ((float)q * 2.0f - (float)v[k] * 2.0f);
        // The new parabola hides every one whose section starts at or after the crossing; z[0]
        // lies below any crossing, so the first parabola always stays.
        while (z[k] >= s) {
            k--;
            s = (((float)(q * q) + f[q]) - ((float)(v[k] * v[k]) + f[v[k]])) /
                ((float)q * 2.0f - (float)v[k] * 2.0f);
        }
        k++;
        v[k] = q;
        z[k] = s;
        z[k + 1] = farAbove;
    }
    k = 0;
    for (int q = 0; q < n; q++) {
        while (z[k + 1] < (float)q)
            k++;
        lineOutput[q] = (float)((q - v[k]) * (q - v[k])) + f[v[k]];
    }
}

void buildGlyphDistanceField(unsigned char* pBits)
{
    // Only exactly black pixels are strokes; an anti-aliased grey edge still counts as background,
    // so the distance is measured from the glyphs' solid cores.
    for (int i = 0; i < atlasWidth * atlasHeight; i++)
        workImage[i] = pBits[i * 4] == 0 ? 0.0f : 255.0f;

    for (int x = 0; x < atlasWidth; x++) {
        for (int y = 0; y < atlasHeight; y++)
            lineInput[y] = workImage[y * atlasWidth + x];
        distanceTransform1D(atlasHeight);
        for (int y = 0; y < atlasHeight; y++)
            workImage[y * atlasWidth + x] = lineOutput[y];
    }

    for (int y = 0; y < atlasHeight; y++) {
        float* row = workImage + y * atlasWidth;
        for (int x = 0; x < atlasWidth; x++)
            lineInput[x] = row[x];
        distanceTransform1D(atlasWidth);
        for (int x = 0; x < atlasWidth; x++)
            row[x] = lineOutput[x];
    }

    // The input holds only 0 and 255, so every result already lies in 0..255.
    for (int i = 0; i < atlasWidth * atlasHeight; i++)
        pBits[i * 4] = (unsigned char)(int)workImage[i];
}
