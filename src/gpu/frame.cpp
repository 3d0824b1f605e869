#include "gpu/settings.h"
#include "atlas/atlas.h"
#include "gpu/gl.h"
#include "gpu/gpu.h"

const char* traceSource[2] = {traceShaderText, 0};
const char* presentSource[2] = {presentShaderText, 0};
unsigned accumulationProgram, presentationProgram, textures[3], framebuffer;
int pingIndex;
float passCount;

void initResources()
{
    accumulationProgram = buildShaderProgram(traceSource);
    presentationProgram = buildShaderProgram(presentSource);
    glGenTextures(3, textures);
    for (int i = 0; i < 2; i++) {
        glBindTexture(GL_TEXTURE_2D, textures[i]);
        // Nearest filtering: every pixel reads exactly its own previous sum.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, renderWidth, renderHeight, 0, GL_RGBA, GL_FLOAT, 0);
        // The sums start from zero, not from whatever a driver leaves in fresh memory.
        GLFN(PFNGLCLEARTEXIMAGEPROC, glClearTexImage)(textures[i], 0, GL_RGBA, GL_FLOAT, 0);
    }
    buildGlyphAtlas(textures[2]);
    // Unit 1 keeps the atlas for the whole run; unit 0 is where the passes bind their source.
    GLFN(PFNGLACTIVETEXTUREPROC, glActiveTexture)(GL_TEXTURE0);
    GLFN(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)(1, &framebuffer);
}

int frameGateOpen(float elapsedSeconds, float passes, bool enforce)
{
    return (elapsedSeconds < (float)maxPrecalcSeconds && passes < (float)maxFrames) || !enforce;
}

void renderFrame(float elapsedSeconds)
{
    if (!frameGateOpen(elapsedSeconds, passCount, enforceLimits))
        return;
    passCount += 1.0f;

    // Accumulation: the previous sum plus one new sample goes into one texture while the other
    // one, bound on unit 0, is read.
    GLFN(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)(GL_FRAMEBUFFER, framebuffer);
    GLFN(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)(
        GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures[pingIndex], 0);
    glBindTexture(GL_TEXTURE_2D, textures[1 - pingIndex]);
    GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(accumulationProgram);
    GLFN(PFNGLUNIFORM3FPROC, glUniform3f)(
        GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(accumulationProgram, "u"),
        (float)renderWidth, (float)renderHeight, passCount);
    GLFN(PFNGLUNIFORM1IPROC, glUniform1i)(
        GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(accumulationProgram, "fr"), 0);
    GLFN(PFNGLUNIFORM1IPROC, glUniform1i)(
        GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(accumulationProgram, "fn"), 1);
    glRecti(-1, -1, 1, 1);
    pingIndex = 1 - pingIndex;

    // Presentation: unit 0 still holds this frame's source, the sum of the passCount - 1
    // earlier samples, so the screen trails the newest pass by one sample.
    presentationPass(passCount);
}

void presentationPass(float passes)
{
    GLFN(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)(GL_FRAMEBUFFER, 0);
    GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(presentationProgram);
    GLFN(PFNGLUNIFORM3FPROC, glUniform3f)(
        GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(presentationProgram, "u"),
        (float)renderWidth, (float)renderHeight, passes);
    GLFN(PFNGLUNIFORM1IPROC, glUniform1i)(
        GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(presentationProgram, "fr"), 0);
    glRecti(-1, -1, 1, 1);
}
