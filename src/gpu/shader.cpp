#include "gpu/gl.h"
#include "gpu/gpu.h"

unsigned buildShaderProgram(const char** source) { return 0; }
