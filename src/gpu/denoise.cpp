#include <string.h>

#include <string>

#include "gpu/denoise.h"
#include "gpu/gl.h"
#include "gpu/gpu.h"
#include "gpu/settings.h"

unsigned denoiseTextures[denoiseTextureCount];
DenoiseSettings denoiseSettings = {4.0f, 128.0f, 1.0f, denoiseSteps, 1, 1, 1};

static unsigned featureProgram, prepareProgram, atrousProgram, finishProgram, blendProgram, denoiseFramebuffer;
// The features program's text: the tracer's, edited as the appended text's head says, plus it.
static std::string featureText;

// Replaces the one occurrence of `from` in `text`; 0 when it is not there once.
static int replaceOnce(std::string* text, const char* from, const char* to)
{
    size_t at = text->find(from);
    if (at == std::string::npos || text->find(from, at + 1) != std::string::npos)
        return 0;
    text->replace(at, strlen(from), to);
    return 1;
}

static int linked(unsigned program)
{
    GLint ok = 0;
    GLFN(PFNGLGETPROGRAMIVPROC, glGetProgramiv)(program, GL_LINK_STATUS, &ok);
    return ok != 0;
}

static unsigned build(const char* text)
{
    const char* source[2] = {text, 0};
    return buildShaderProgram(source);
}

void makeFloatTextures(int count, unsigned* ids)
{
    glGenTextures(count, ids);
    for (int i = 0; i < count; i++) {
        glBindTexture(GL_TEXTURE_2D, ids[i]);
        // Without mipmaps a texture is complete only with a filter that needs none.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, renderWidth, renderHeight, 0, GL_RGBA, GL_FLOAT, 0);
    }
}

int initDenoiser()
{
    featureText = traceSource[0];
    if (!replaceOnce(&featureText, "uniform vec3 u;", "vec3 u;") ||
        !replaceOnce(&featureText, "out vec3 c;", "layout(location = 0) out vec3 c;") ||
        !replaceOnce(&featureText, "void main()", "void traceMain()"))
        return 0;
    featureText += featureShaderText;
    featureProgram = build(featureText.c_str());
    prepareProgram = build(denoisePrepareText);
    atrousProgram = build(denoiseAtrousText);
    finishProgram = build(denoiseFinishText);
    blendProgram = build(denoiseBlendText);
    makeFloatTextures(denoiseTextureCount, denoiseTextures);
    GLFN(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)(1, &denoiseFramebuffer);
    return linked(featureProgram) && linked(prepareProgram) && linked(atrousProgram) && linked(finishProgram) &&
           linked(blendProgram);
}

void releaseDenoiser()
{
    glDeleteTextures(denoiseTextureCount, denoiseTextures);
    GLFN(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)(1, &denoiseFramebuffer);
    for (unsigned program : {featureProgram, prepareProgram, atrousProgram, finishProgram, blendProgram})
        GLFN(PFNGLDELETEPROGRAMPROC, glDeleteProgram)(program);
}

static void bindTexture(int unit, unsigned texture)
{
    GLFN(PFNGLACTIVETEXTUREPROC, glActiveTexture)(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, texture);
}

static void setInt(unsigned program, const char* name, int value)
{
    GLFN(PFNGLUNIFORM1IPROC, glUniform1i)(GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(program, name), value);
}

static void setRegion(unsigned program, int x, int y, int w, int h)
{
    GLFN(PFNGLUNIFORM4IPROC, glUniform4i)(GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(program, "rg"), x, y,
                                          w, h);
}

// Draws `program` over the region into `target` (and `second` as attachment 1 when given).
static void drawInto(unsigned program, unsigned target, unsigned second, int x, int y, int w, int h)
{
    GLFN(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)(GL_FRAMEBUFFER, denoiseFramebuffer);
    GLFN(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                                                target, 0);
    GLFN(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D,
                                                                second, 0);
    GLenum buffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    GLFN(PFNGLDRAWBUFFERSPROC, glDrawBuffers)(second ? 2 : 1, buffers);
    GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(program);
    GLboolean scissored = glIsEnabled(GL_SCISSOR_TEST);
    GLint box[4];
    glGetIntegerv(GL_SCISSOR_BOX, box);
    glEnable(GL_SCISSOR_TEST);
    glScissor(x, y, w, h);
    glRecti(-1, -1, 1, 1);
    glScissor(box[0], box[1], box[2], box[3]);
    if (!scissored)
        glDisable(GL_SCISSOR_TEST);
    GLFN(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, 0,
                                                                0);
    GLFN(PFNGLDRAWBUFFERSPROC, glDrawBuffers)(1, buffers);
}

void drawFeatures(int x, int y, int w, int h)
{
    GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(featureProgram);
    GLFN(PFNGLUNIFORM3FPROC, glUniform3f)(GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(featureProgram, "fu"),
                                          (float)renderWidth, (float)renderHeight, (float)featurePositions);
    // The atlas stays on unit 1, where initResources put it for the scene's lettering and fabric.
    setInt(featureProgram, "fn", 1);
    drawInto(featureProgram, denoiseTextures[textureAlbedo], denoiseTextures[textureNormalDistance], x, y, w, h);
    GLFN(PFNGLACTIVETEXTUREPROC, glActiveTexture)(GL_TEXTURE0);
}

// One run of the filter on the average of every pass (half 0) or of one half (1 odd, 2 even).
static void filterAverage(unsigned sumTexture, unsigned oddTexture, float passes, float oddPasses, int half,
                          unsigned target, int x, int y, int w, int h)
{
    // Units 2 to 4 for the filter's inputs: unit 1 keeps the atlas, unit 0 the frame's source.
    const DenoiseSettings& s = denoiseSettings;
    GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(prepareProgram);
    bindTexture(2, sumTexture);
    bindTexture(3, oddTexture);
    bindTexture(4, denoiseTextures[textureAlbedo]);
    setInt(prepareProgram, "sm", 2);
    setInt(prepareProgram, "od", 3);
    setInt(prepareProgram, "al", 4);
    setInt(prepareProgram, "dm", s.demodulate);
    setInt(prepareProgram, "hf", half);
    GLFN(PFNGLUNIFORM2FPROC, glUniform2f)(GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(prepareProgram, "dn"),
                                          passes, oddPasses);
    setRegion(prepareProgram, x, y, w, h);
    drawInto(prepareProgram, denoiseTextures[textureLightA], 0, x, y, w, h);

    int from = textureLightA, to = textureLightB;
    GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(atrousProgram);
    setRegion(atrousProgram, x, y, w, h);
    GLFN(PFNGLUNIFORM3FPROC, glUniform3f)(GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(atrousProgram, "sg"),
                                          s.lightSigma, s.normalPower, s.distanceSigma);
    bindTexture(3, denoiseTextures[textureNormalDistance]);
    setInt(atrousProgram, "nz", 3);
    setInt(atrousProgram, "li", 2);
    setInt(atrousProgram, "vg", s.guided);
    for (int step = 0; step < s.steps; step++) {
        bindTexture(2, denoiseTextures[from]);
        setInt(atrousProgram, "st", 1 << step);
        drawInto(atrousProgram, denoiseTextures[to], 0, x, y, w, h);
        int swap = from;
        from = to;
        to = swap;
    }

    GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(finishProgram);
    bindTexture(2, denoiseTextures[from]);
    setInt(finishProgram, "li", 2);
    setInt(finishProgram, "al", 4);
    setInt(finishProgram, "dm", s.demodulate);
    drawInto(finishProgram, target, 0, x, y, w, h);
    GLFN(PFNGLACTIVETEXTUREPROC, glActiveTexture)(GL_TEXTURE0);
}

void denoisePasses(unsigned sumTexture, unsigned oddTexture, float passes, float oddPasses, int x, int y, int w, int h)
{
    if (!denoiseSettings.blend) {
        filterAverage(sumTexture, oddTexture, passes, oddPasses, 0, denoiseTextures[textureDenoised], x, y, w, h);
        return;
    }
    filterAverage(sumTexture, oddTexture, passes, oddPasses, 0, denoiseTextures[textureFiltered], x, y, w, h);
    filterAverage(sumTexture, oddTexture, passes, oddPasses, 1, denoiseTextures[textureOddFiltered], x, y, w, h);
    filterAverage(sumTexture, oddTexture, passes, oddPasses, 2, denoiseTextures[textureEvenFiltered], x, y, w, h);
    GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(blendProgram);
    bindTexture(2, sumTexture);
    bindTexture(3, oddTexture);
    bindTexture(4, denoiseTextures[textureOddFiltered]);
    bindTexture(5, denoiseTextures[textureEvenFiltered]);
    bindTexture(6, denoiseTextures[textureFiltered]);
    const char* names[5] = {"sm", "od", "fa", "fb", "ff"};
    for (int i = 0; i < 5; i++)
        setInt(blendProgram, names[i], 2 + i);
    GLFN(PFNGLUNIFORM2FPROC, glUniform2f)(GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(blendProgram, "dn"),
                                          passes, oddPasses);
    setRegion(blendProgram, x, y, w, h);
    drawInto(blendProgram, denoiseTextures[textureDenoised], 0, x, y, w, h);
    GLFN(PFNGLACTIVETEXTUREPROC, glActiveTexture)(GL_TEXTURE0);
}
