#include <string.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "gpu/denoise.h"
#include "gpu/denoise_draw.h"
#include "gpu/gl.h"
#include "gpu/gpu.h"
#include "gpu/units.h"
#include "gpu/settings.h"

unsigned denoiseTextures[denoiseTextureCount];
DenoiseSettings denoiseSettings;
static DenoiseParts parts;

void setDenoiseParts(const DenoiseParts& chosen)
{
    parts = chosen;
}

static unsigned prepareProgram[2], atrousPrograms[2], finishProgram, blendPrograms[5];
unsigned denoiseFramebuffer;

int replaceOnce(std::string* text, const char* from, const char* to)
{
    size_t at = text->find(from);
    if (at == std::string::npos || text->find(from, at + 1) != std::string::npos)
        return 0;
    text->replace(at, strlen(from), to);
    return 1;
}

int linked(unsigned program)
{
    GLint ok = 0;
    GLFN(PFNGLGETPROGRAMIVPROC, glGetProgramiv)(program, GL_LINK_STATUS, &ok);
    return ok != 0;
}

unsigned build(const char* text)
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
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, frameWidth, frameHeight, 0, GL_RGBA, GL_FLOAT, 0);
    }
}

// Builds `count` programs of `text`, the n-th with its line `line` made `constant` n: a step's
// own program, whose branches on the step the compiler removes. llvmpipe ran each step through
// every step's selects and masks: the blend's row and column sums took three times as long.
int buildSteps(const char* text, const char* line, const char* constant, unsigned* programs, int count)
{
    int ok = 1;
    for (int n = 0; n < count; n++) {
        std::string stepText = text;
        if (!replaceOnce(&stepText, line, (constant + std::to_string(n) + ";").c_str()))
            return 0;
        programs[n] = build(stepText.c_str());
        ok = ok && linked(programs[n]);
    }
    return ok;
}

int initDenoiser()
{
    makeFloatTextures(denoiseTextureCount, denoiseTextures);
    GLFN(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)(1, &denoiseFramebuffer);
    finishProgram = build(denoiseFinishText);
    return buildSteps(denoisePrepareText, "uniform int md; ", "const int md = ", prepareProgram, 2) &&
           // the a-trous steps after the first, and the first (the shader's head says why)
           buildSteps(denoiseAtrousText, "const int first = 0;", "const int first = ", atrousPrograms, 2) &&
           buildSteps(denoiseBlendText, "uniform int md; ", "const int md = ", blendPrograms, 5) &&
           linked(finishProgram);
}

void releaseDenoiser()
{
    glDeleteTextures(denoiseTextureCount, denoiseTextures);
    GLFN(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)(1, &denoiseFramebuffer);
    releaseFeaturePrograms();
    for (unsigned program : {prepareProgram[0], prepareProgram[1], atrousPrograms[0], atrousPrograms[1], finishProgram,
                             blendPrograms[0], blendPrograms[1], blendPrograms[2], blendPrograms[3], blendPrograms[4]})
        if (program)
            GLFN(PFNGLDELETEPROGRAMPROC, glDeleteProgram)(program);
}

void bindTexture(int unit, unsigned texture)
{
    GLFN(PFNGLACTIVETEXTUREPROC, glActiveTexture)(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, texture);
}

void setInt(unsigned program, const char* name, int value)
{
    GLFN(PFNGLUNIFORM1IPROC, glUniform1i)(GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(program, name), value);
}

static void setRegion(unsigned program, int x, int y, int w, int h)
{
    GLFN(PFNGLUNIFORM4IPROC, glUniform4i)(GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(program, "rg"), x, y,
                                          w, h);
}

// Draws `program` over the region into `count` targets, attachments 0 to count - 1.
void drawInto(unsigned program, const unsigned* targets, int count, int x, int y, int w, int h)
{
    GLFN(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)(GL_FRAMEBUFFER, denoiseFramebuffer);
    GLenum buffers[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2, GL_COLOR_ATTACHMENT3};
    for (int i = 0; i < 4; i++)
        GLFN(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)(GL_FRAMEBUFFER, buffers[i], GL_TEXTURE_2D,
                                                                    i < count ? targets[i] : 0, 0);
    GLFN(PFNGLDRAWBUFFERSPROC, glDrawBuffers)(count, buffers);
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
    for (int i = 1; i < 4; i++)
        GLFN(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)(GL_FRAMEBUFFER, buffers[i], GL_TEXTURE_2D, 0, 0);
    GLFN(PFNGLDRAWBUFFERSPROC, glDrawBuffers)(1, buffers);
}

// Three textures in a row from `first` on the three light units, for a sampler array `name` of three.
static void bindThree(unsigned program, const char* name, int first)
{
    for (int i = 0; i < 3; i++)
        bindTexture(unitLight + i, denoiseTextures[first + i]);
    const int units[3] = {unitLight, unitLight + 1, unitLight + 2};
    GLFN(PFNGLUNIFORM1IVPROC, glUniform1iv)(GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(program, name), 3,
                                            units);
}

// The normal weight's power for an average of `passes`: `full` from fullNormalPasses on, less
// before, by their share of them to the power 0.6 (at 16 passes 0.44 of it). At few passes the
// light's noise swamps what a few degrees of normal change in a diffuse surface's shading, and the
// full power left the bumpy floor's pixels, whose normals turn 5 to 10 degrees from one to the
// next, nearly unfiltered at 16 passes (the floor worth 446 raw passes, now 525; with the square
// root of the share, 509). A glossy rail's highlight, whose light follows its normal closely, needs
// the full power once the noise has fallen: a lower power at 64 passes spread the racks' highlights
// into the bars' dark side, and with 0.75 the right rack's worst block at 16 passes came to 0.53.
static float normalPowerAt(float full, float passes)
{
    return full * std::clamp(std::pow(passes / fullNormalPasses, .6f), .25f, 1.f);
}

// The filter on the average of every pass and on each half's, into textureFiltered and the two
// after it (or, with `intoResult`, the whole's straight into textureDenoised).
static void filterAverages(unsigned sumTexture, unsigned oddTexture, float passes, float oddPasses, bool intoResult,
                           int x, int y, int w, int h)
{
    // Units from 2 on for the filter's inputs: unit 1 keeps the atlas, unit 0 the frame's source.
    const DenoiseSettings& s = denoiseSettings;
    bindTexture(unitSum, sumTexture);
    bindTexture(unitOdd, oddTexture);
    bindTexture(unitPrepareAlbedo, denoiseTextures[textureAlbedo]);
    bindTexture(unitPrepareEmission, denoiseTextures[textureEmission]);
    bindTexture(unitPrepareNormals, denoiseTextures[textureNormalDistance]);
    const int heldUnits[3] = {unitHeldLight, unitHeldLight + 1, unitHeldLight + 2};
    for (unsigned program : prepareProgram) {
        GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(program);
        setInt(program, "sm", unitSum);
        setInt(program, "od", unitOdd);
        setInt(program, "al", unitPrepareAlbedo);
        setInt(program, "dm", parts.demodulate);
        setInt(program, "em", unitPrepareEmission);
        setInt(program, "le", parts.emission);
        GLFN(PFNGLUNIFORM2FPROC, glUniform2f)(GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(program, "dn"),
                                              passes, oddPasses);
        setInt(program, "nd", unitPrepareNormals);
        setRegion(program, x, y, w, h);
        GLFN(PFNGLUNIFORM1IVPROC, glUniform1iv)(GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(program, "ex"),
                                                3, heldUnits);
    }
    // The light held back of rare bright paths, and what each pixel keeps, into the second light
    // textures (free until the a-trous steps), then read back by the inputs' step on units 7 to 9.
    drawInto(prepareProgram[0], &denoiseTextures[textureLightB], 3, x, y, w, h);
    for (int i = 0; i < 3; i++)
        bindTexture(unitHeldLight + i, denoiseTextures[textureLightB + i]);
    const unsigned prepared[4] = {denoiseTextures[textureLightA], denoiseTextures[textureLightA + 1],
                                  denoiseTextures[textureLightA + 2], denoiseTextures[textureDenoised]};
    drawInto(prepareProgram[1], prepared, 4, x, y, w, h);
    for (int i = 0; i < 3; i++)
        bindTexture(unitHeldLight + i, 0);

    int from = textureLightA, to = textureLightB;
    for (unsigned program : atrousPrograms) {
        GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(program);
        setRegion(program, x, y, w, h);
        GLFN(PFNGLUNIFORM3FPROC, glUniform3f)(GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(program, "sg"),
                                              s.lightSigma, normalPowerAt(s.normalPower, passes), s.distanceSigma);
        setInt(program, "nz", unitAtrousGuide);
        setInt(program, "vg", parts.guided);
    }
    bindTexture(unitAtrousGuide, denoiseTextures[textureDenoised]);
    for (int step = 0; step < s.steps; step++) {
        unsigned program = atrousPrograms[step == 0];
        GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(program);
        bindThree(program, "li", from);
        setInt(program, "st", 1 << step);
        drawInto(program, &denoiseTextures[to], 3, x, y, w, h);
        int swap = from;
        from = to;
        to = swap;
    }

    GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(finishProgram);
    bindThree(finishProgram, "li", from);
    bindTexture(unitFinishAlbedo, denoiseTextures[textureAlbedo]);
    setInt(finishProgram, "al", unitFinishAlbedo);
    setInt(finishProgram, "dm", parts.demodulate);
    bindTexture(unitFinishEmission, denoiseTextures[textureEmission]);
    setInt(finishProgram, "em", unitFinishEmission);
    setInt(finishProgram, "le", parts.emission);
    unsigned targets[3] = {denoiseTextures[intoResult ? textureDenoised : textureFiltered],
                           denoiseTextures[textureOddFiltered], denoiseTextures[textureEvenFiltered]};
    drawInto(finishProgram, targets, 3, x, y, w, h);
    GLFN(PFNGLACTIVETEXTUREPROC, glActiveTexture)(GL_TEXTURE0 + unitSource);
}

// One step of the blend: the previous step's terms and counts on their units, into `count` targets.
static void blendStep(int step, unsigned terms, unsigned counts, const unsigned* targets, int count, int x, int y,
                      int w, int h)
{
    bindTexture(unitTerms, terms);
    bindTexture(unitCounts, counts);
    drawInto(blendPrograms[step], targets, count, x, y, w, h);
}

// The uniforms every step of the blend reads: its samplers' units, the passes, the region, the parts.
static void setBlendUniforms(unsigned program, float passes, float oddPasses, int x, int y, int w, int h)
{
    GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(program);
    const char* names[5] = {"sm", "od", "fa", "fb", "ff"};
    for (int i = 0; i < 5; i++)
        setInt(program, names[i], unitSum + i);
    setInt(program, "em", unitBlendEmission);
    setInt(program, "le", parts.emission);
    GLFN(PFNGLUNIFORM2FPROC, glUniform2f)(GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(program, "dn"), passes,
                                          oddPasses);
    setRegion(program, x, y, w, h);
    setInt(program, "al", unitBlendAlbedo);
    setInt(program, "lm", parts.linear);
    GLFN(PFNGLUNIFORM2FPROC, glUniform2f)(GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(program, "lr"),
                                          denoiseSettings.linearEps, denoiseSettings.mixPower);
    setInt(program, "tm", unitTerms);
    setInt(program, "tc", unitCounts);
    setInt(program, "lf", unitLinearFit);
    setInt(program, "xs", unitBlendHalves);
}

void denoisePasses(unsigned sumTexture, unsigned oddTexture, float passes, float oddPasses, int x, int y, int w, int h)
{
    filterAverages(sumTexture, oddTexture, passes, oddPasses, !parts.blend, x, y, w, h);
    if (!parts.blend)
        return;
    bindTexture(unitSum, sumTexture);
    bindTexture(unitOdd, oddTexture);
    bindTexture(unitFiltered, denoiseTextures[textureOddFiltered]);
    bindTexture(unitFiltered + 1, denoiseTextures[textureEvenFiltered]);
    bindTexture(unitFiltered + 2, denoiseTextures[textureFiltered]);
    bindTexture(unitBlendEmission, denoiseTextures[textureEmission]);
    bindTexture(unitBlendAlbedo, denoiseTextures[textureAlbedo]);
    for (unsigned program : blendPrograms)
        setBlendUniforms(program, passes, oddPasses, x, y, w, h);
    // Each pixel's error terms (and the whole's local linear fit and the odd half's beside them),
    // their sums along rows, then down columns with the mix: the 7 x 7 window's sums in 7 + 7 reads
    // rather than 49. Then the mix's own terms from the halves, summed the same way, for its error.
    // The light textures are free again by now.
    const unsigned terms[3] = {denoiseTextures[textureLightA], denoiseTextures[textureLightA + 1],
                               denoiseTextures[textureLightA + 2]},
                   rows[2] = {denoiseTextures[textureLightB], denoiseTextures[textureLightB + 1]},
                   mixed[2] = {terms[1], terms[0]};
    // The first step reads no terms; its samplers are kept off the textures it writes. The whole's
    // fit goes to the third of the row sums' textures, free until the mix reads it.
    bindTexture(unitLinearFit, denoiseTextures[textureDenoised]);
    bindTexture(unitBlendHalves, denoiseTextures[textureDenoised]);
    const unsigned firstTerms[4] = {terms[0], terms[1], terms[2], denoiseTextures[textureLightB + 2]};
    blendStep(0, rows[0], rows[1], firstTerms, 4, x, y, w, h);
    bindTexture(unitLinearFit, 0);
    blendStep(1, terms[0], terms[1], rows, 2, x, y, w, h);
    bindTexture(unitLinearFit, denoiseTextures[textureLightB + 2]);
    bindTexture(unitBlendHalves, terms[2]);
    // The result's texture is free until the last step: the mix keeps there what the last step
    // needs of the figure's held level, and the row sums carry it on.
    const unsigned mixedAndHeld[3] = {mixed[0], mixed[1], denoiseTextures[textureDenoised]};
    blendStep(2, rows[0], rows[1], mixedAndHeld, 3, x, y, w, h);
    bindTexture(unitLinearFit, denoiseTextures[textureDenoised]);
    blendStep(3, mixed[1], terms[1], rows, 2, x, y, w, h);
    bindTexture(unitLinearFit, 0);
    bindTexture(unitBlendHalves, mixed[0]);
    blendStep(4, rows[0], rows[1], &denoiseTextures[textureDenoised], 1, x, y, w, h);
    bindTexture(unitBlendHalves, 0);
    bindTexture(unitCounts, 0);
    bindTexture(unitBlendAlbedo, 0);
    GLFN(PFNGLACTIVETEXTUREPROC, glActiveTexture)(GL_TEXTURE0 + unitSource);
}

// The three feature textures' region, plane by plane, as a features file lays them out.
static const int featurePlanes[3] = {textureAlbedo, textureNormalDistance, textureEmission};

void readFeatures(int x, int y, int w, int h, float* features)
{
    glFinish();
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    size_t plane = (size_t)w * h * 4;
    for (int p = 0; p < 3; p++)
        GLFN(PFNGLGETTEXTURESUBIMAGEPROC, glGetTextureSubImage)(denoiseTextures[featurePlanes[p]], 0, x, y, 0, w, h, 1,
                                                                GL_RGBA, GL_FLOAT, (GLsizei)(plane * sizeof(float)),
                                                                features + p * plane);
}

void loadFeatures(int x, int y, int w, int h, const float* features)
{
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    size_t plane = (size_t)w * h * 4;
    for (int p = 0; p < 3; p++)
        GLFN(PFNGLTEXTURESUBIMAGE2DPROC, glTextureSubImage2D)(denoiseTextures[featurePlanes[p]], 0, x, y, w, h, GL_RGBA,
                                                            GL_FLOAT, features + p * plane);
}
