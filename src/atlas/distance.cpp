#include "atlas/atlas.h"

float lineInput[2048];
float lineOutput[2048];

void buildGlyphDistanceField(unsigned char* pBits) {}
void distanceTransform1D(int n) {}
