#include "app/settings.h"
#include "atlas/atlas.h"
#include "gpu/gl.h"
#include "gpu/gpu.h"

const char* traceSource[2] = {traceShaderText, 0};
const char* presentSource[2] = {presentShaderText, 0};
unsigned accumulationProgram, presentationProgram, textures[3], framebuffer;
int pingIndex;
float passCount;

void initResources() {}
void renderFrame(float elapsedSeconds) {}
int frameGateOpen(float elapsedSeconds, float passes, bool enforce) { return 1; }
