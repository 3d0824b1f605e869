// The GPU pipeline: shader programs, accumulation targets and the two passes of a frame.
#pragma once

#include "base/frame.h"

// Source lists in the form the GL source call takes: one text, then a null entry. Tests may point
// traceSource[0] at another shader before initResources.
extern const char* traceSource[2];
extern const char* presentSource[2];
extern const char traceShaderText[];
extern const char presentShaderText[];

// Compiles one fragment shader into a linked program, prints the compiler's verdict and returns
// the program id; a shader that fails still gives a program.
unsigned buildShaderProgram(const char** source);
// Whether a compile the driver had nothing to say of is reported ("Shader prog N: OK"). A compile
// log is always printed: it tells of a failure, or of warnings that may explain a wrong picture.
extern bool reportCleanCompiles;

extern unsigned accumulationProgram;
extern unsigned presentationProgram;
extern unsigned textures[3];      // accumulation 0, accumulation 1, glyph atlas
extern unsigned framebuffer;
extern int pingIndex;             // the accumulation texture the next pass writes
extern float passCount;           // the window's frames drawn so far: renderFrame's pass number

// Draws, transforms and uploads the glyph atlas into texture on unitAtlas, leaving that unit active.
void buildGlyphAtlas(unsigned texture);
void initResources();
// False before initResources for a run that draws no pass (a picture written from a merged sum):
// the path tracer, by far the largest program, is then never compiled and accumulationProgram is 0.
extern bool tracerWanted;
// Sets a bound RGBA32F texture of the frame's size to zero, with or without glClearTexImage.
void zeroSums(unsigned texture);
// The window's frame: the next pass after passCount, counted in passCount, and its presentation.
void renderFrame(float elapsedSeconds);
// Pass k alone, whatever was drawn before: its samples seeded by the pass number k, added to the
// sum, then presented as renderFrame presents it. 1 when it was drawn; 0 when the gate is closed
// (this build's limits, reached after k - 1 passes or at `elapsedSeconds`), and nothing is drawn.
// passCount is left as it is.
int drawPass(int k, float elapsedSeconds);
// The frame's passes, the presentation and the filter touch only this window of the frame from now on.
void confinePasses(const FrameRegion& region);
// Whether the program linked; when not, the driver's log in `log` (`size` bytes at most).
int programLinked(unsigned program, char* log, int size);
// The driver's name for the renderer, as sum files record it.
const char* rendererName();
// The presentation pass alone: the sum bound on unit 0 divided by `passes`, gamma-encoded, into
// the default framebuffer. The window divides by the pass number; a sum of passes that did not
// start at 1 is divided by how many it holds.
void presentationPass(float passes);
// Pass numbers to what the shader takes: the seed pass (u.z) and the rectangle's depth. Passes
// 1 to seedCycle are drawn as they always were (seed = pass, depth 0.5); every later cycle of
// seedCycle passes repeats those seeds at a depth of its own, so every pass up to
// seedCycle x seedCycles draws samples of its own.
float seedPass(float pass);
float seedDepth(float pass);
// Whether a frame may draw: always with the limits off, else only under both budgets.
int frameGateOpen(float elapsedSeconds, float passes, bool enforce);
