#include "app/app.h"

bool limitHit = false;

float elapsedSeconds(unsigned startTick, unsigned nowTick) { return (float)(double)(nowTick - startTick) / 1000.0f; }

void renderLoop() {}
