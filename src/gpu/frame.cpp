#include <stdio.h>
#include <string.h>

#include "gpu/settings.h"
#include "atlas/atlas.h"
#include "gpu/gl.h"
#include "gpu/gpu.h"
#include "gpu/units.h"

const char* traceSource[2] = {traceShaderText, 0};
const char* presentSource[2] = {presentShaderText, 0};
unsigned accumulationProgram, presentationProgram, textures[3], framebuffer;
bool tracerWanted = true;
int pingIndex;
float passCount;

// One row of zero texels: uploaded once for every row, it zeroes a sum with GL 1.1 alone.
static float zeroRow[frameWidth * 4];

static int hasExtension(const char* name)
{
    const char* list = (const char*)glGetString(GL_EXTENSIONS);
    size_t n = strlen(name);
    for (const char* at = list; at && (at = strstr(at, name)); at += n)
        if ((at == list || at[-1] == ' ') && (at[n] == ' ' || at[n] == 0))
            return 1;
    return 0;
}

// glClearTexImage came with GL 4.4 and ARB_clear_texture. The look-up alone cannot tell: GLX
// hands out an entry for any name, whether the driver can serve it or not.
static int hasClearTexImage()
{
    const char* version = (const char*)glGetString(GL_VERSION);
    int major = 0, minor = 0;
    if (version && sscanf(version, "%d.%d", &major, &minor) == 2 && (major > 4 || (major == 4 && minor >= 4)))
        return 1;
    return hasExtension("GL_ARB_clear_texture");
}

// The sums start from zero, not from whatever a driver leaves in fresh memory: the first frame
// shows the source texture as it is, and every later one adds to it.
void zeroSums(unsigned texture)
{
    PFNGLCLEARTEXIMAGEPROC clear = hasClearTexImage() ? GLFN(PFNGLCLEARTEXIMAGEPROC, glClearTexImage) : 0;
    if (clear) {
        clear(texture, 0, GL_RGBA, GL_FLOAT, 0);
        return;
    }
    for (int y = 0; y < frameHeight; y++)
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, y, frameWidth, 1, GL_RGBA, GL_FLOAT, zeroRow);
}

void initResources()
{
    accumulationProgram = tracerWanted ? buildShaderProgram(traceSource) : 0;
    presentationProgram = buildShaderProgram(presentSource);
    glGenTextures(3, textures);
    for (int i = 0; i < 2; i++) {
        glBindTexture(GL_TEXTURE_2D, textures[i]);
        // Nearest filtering: every pixel reads exactly its own previous sum.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, frameWidth, frameHeight, 0, GL_RGBA, GL_FLOAT, 0);
        // Only a pass writes texture 0: a run that draws none leaves its 33 MB untouched.
        if (tracerWanted || i == 1)
            zeroSums(textures[i]);
    }
    buildGlyphAtlas(textures[2]);
    // Unit 1 keeps the atlas for the whole run; unit 0 is where the passes bind their source.
    GLCALL(PFNGLACTIVETEXTUREPROC, glActiveTexture, GL_TEXTURE0 + unitSource);
    GLCALL(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers, 1, &framebuffer);
}

int frameGateOpen(float elapsedSeconds, float passes, bool enforce)
{
    return (elapsedSeconds < (float)maxPrecalcSeconds && passes < (float)maxFrames) || !enforce;
}

// One pass's samples, seeded by the pass number `pass`, added to the sum: the previous sum plus
// one new sample goes into one texture while the other one, bound on unit 0, is read.
static void accumulate(float pass)
{
    GLCALL(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer, GL_FRAMEBUFFER, framebuffer);
    GLCALL(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D, GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
           textures[pingIndex], 0);
    glBindTexture(GL_TEXTURE_2D, textures[1 - pingIndex]);
    GLCALL(PFNGLUSEPROGRAMPROC, glUseProgram, accumulationProgram);
    // A location the driver cannot give is -1, which the uniform calls ignore.
    GLCALL(PFNGLUNIFORM3FPROC, glUniform3f,
           GLRESULT(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation, -1, accumulationProgram, "u"),
           (float)frameWidth, (float)frameHeight, seedPass(pass));
    GLCALL(PFNGLUNIFORM1IPROC, glUniform1i,
           GLRESULT(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation, -1, accumulationProgram, "fr"), unitSource);
    GLCALL(PFNGLUNIFORM1IPROC, glUniform1i,
           GLRESULT(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation, -1, accumulationProgram, "fn"), unitAtlas);
    // The first cycle's depth is the default range's own 0.5: those passes touch no depth state.
    float depth = seedDepth(pass);
    if (depth != 0.5f)
        glDepthRange(depth, depth);
    glRecti(-1, -1, 1, 1);
    if (depth != 0.5f)
        glDepthRange(0.0, 1.0);
    pingIndex = 1 - pingIndex;
}

void renderFrame(float elapsedSeconds)
{
    if (!frameGateOpen(elapsedSeconds, passCount, enforceLimits))
        return;
    passCount += 1.0f;
    accumulate(passCount);
    // Presentation: unit 0 still holds this frame's source, the sum of the passCount - 1
    // earlier samples, so the screen trails the newest pass by one sample.
    presentationPass(passCount);
}

int drawPass(int k, float elapsedSeconds)
{
    // The gate counts the passes before this one, as it counts the window's frames drawn.
    if (!frameGateOpen(elapsedSeconds, (float)(k - 1), enforceLimits))
        return 0;
    accumulate((float)k);
    presentationPass((float)k);
    return 1;
}

void confinePasses(const FrameRegion& region)
{
    glEnable(GL_SCISSOR_TEST);
    glScissor(region.x, region.y, region.w, region.h);
}

int programLinked(unsigned program, char* log, int size)
{
    GLint linked = 0;
    GLFN(PFNGLGETPROGRAMIVPROC, glGetProgramiv)(program, GL_LINK_STATUS, &linked);
    if (linked)
        return 1;
    GLFN(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)(program, size, 0, log);
    return 0;
}

const char* rendererName()
{
    return (const char*)glGetString(GL_RENDERER);
}

void presentationPass(float passes)
{
    GLCALL(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer, GL_FRAMEBUFFER, 0);
    GLCALL(PFNGLUSEPROGRAMPROC, glUseProgram, presentationProgram);
    GLCALL(PFNGLUNIFORM3FPROC, glUniform3f,
           GLRESULT(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation, -1, presentationProgram, "u"),
           (float)frameWidth, (float)frameHeight, passes);
    GLCALL(PFNGLUNIFORM1IPROC, glUniform1i,
           GLRESULT(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation, -1, presentationProgram, "fr"), unitSource);
    glRecti(-1, -1, 1, 1);
}
