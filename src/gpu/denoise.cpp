#include <string.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "gpu/denoise.h"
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

// The features' programs: the surface's albedo, normal and distance, and the light known exactly
// in two parts, the pane's reflection and the lamps'; the one that puts their shuffled or listed
// drawings in place, and the lamp shares' reach along the rows.
static const int featureProgramCount = 3;
static unsigned featurePrograms[featureProgramCount], placeProgram, reachProgram;
static unsigned prepareProgram, atrousProgram, finishProgram, blendProgram, denoiseFramebuffer;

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
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, frameWidth, frameHeight, 0, GL_RGBA, GL_FLOAT, 0);
    }
}

static int featureProgramsLinked()
{
    for (unsigned program : featurePrograms)
        if (!linked(program))
            return 0;
    return linked(placeProgram) && linked(reachProgram);
}

int initFeatureProgram()
{
    if (featurePrograms[0])
        return featureProgramsLinked();
    // The tracer's text, edited as the appended text's head says, plus it.
    std::string featureText = traceSource[0];
    for (size_t at = featureText.find("gl_FragCoord"); at != std::string::npos; at = featureText.find("gl_FragCoord", at))
        featureText.replace(at, strlen("gl_FragCoord"), "fragCoord");
    if (!replaceOnce(&featureText, "uniform vec3 u;", "vec3 u = vec3(0);\nvec4 fragCoord = vec4(0);") ||
        !replaceOnce(&featureText, "out vec3 c;", "layout(location = 0) out vec4 fa;\nvec3 c;") ||
        !replaceOnce(&featureText, "void main()", "void traceMain()"))
        return 0;
    featureText += featureShaderText;
    for (int part = 0; part < featureProgramCount; part++) {
        std::string partText = featureText;
        std::string value = "const int fm = " + std::to_string(part) + ";";
        if (part > 0 && !replaceOnce(&partText, "const int fm = 0;", value.c_str()))
            return 0;
        featurePrograms[part] = build(partText.c_str());
    }
    placeProgram = build(featurePlaceText);
    reachProgram = build(featureReachText);
    return featureProgramsLinked();
}

int initDenoiser()
{
    prepareProgram = build(denoisePrepareText);
    atrousProgram = build(denoiseAtrousText);
    finishProgram = build(denoiseFinishText);
    blendProgram = build(denoiseBlendText);
    makeFloatTextures(denoiseTextureCount, denoiseTextures);
    GLFN(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)(1, &denoiseFramebuffer);
    return linked(prepareProgram) && linked(atrousProgram) && linked(finishProgram) && linked(blendProgram);
}

void releaseDenoiser()
{
    glDeleteTextures(denoiseTextureCount, denoiseTextures);
    GLFN(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)(1, &denoiseFramebuffer);
    for (unsigned& program : featurePrograms) {
        if (program)
            GLFN(PFNGLDELETEPROGRAMPROC, glDeleteProgram)(program);
        program = 0;
    }
    for (unsigned program : {placeProgram, reachProgram, prepareProgram, atrousProgram, finishProgram, blendProgram})
        if (program)
            GLFN(PFNGLDELETEPROGRAMPROC, glDeleteProgram)(program);
    placeProgram = reachProgram = 0;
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

// Draws `program` over the region into `count` targets, attachments 0 to count - 1.
static void drawInto(unsigned program, const unsigned* targets, int count, int x, int y, int w, int h)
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

// The uniforms both feature programs read: the frame's size, the positions, the atlas's unit.
static void useFeatureProgram(unsigned program)
{
    GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(program);
    GLFN(PFNGLUNIFORM3FPROC, glUniform3f)(GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(program, "fu"),
                                          (float)frameWidth, (float)frameHeight, (float)denoiseSettings.positions);
    // The atlas stays on unit 1, where initResources put it for the scene's lettering and fabric.
    setInt(program, "fn", unitAtlas);
}

// The multiplier that takes a row's or a column's blocks to their places in the drawing (*spread),
// and its inverse (*back), modulo the blocks. Wider than a tile (16 blocks), neighbouring blocks
// land 17 or more blocks apart, in tiles of their own.
static void shuffleBlocks(int blocks, int* spread, int* back)
{
    int m = 1;
    if (blocks > 16) {
        m = 17;
        while (std::gcd(m, blocks) != 1)
            m++;
        m %= blocks;
    }
    *spread = m;
    *back = 1;
    while ((m * *back) % blocks != 1 % blocks)
        ++*back;
}

// A rectangle's shuffle: its size in 4 x 4 blocks and the multipliers, across and up.
struct Shuffle {
    int across, up, spreadX, backX, spreadY, backY;
};

static Shuffle shuffleOf(int w, int h)
{
    Shuffle s = {(w + 3) / 4, (h + 3) / 4, 0, 0, 0, 0};
    shuffleBlocks(s.across, &s.spreadX, &s.backX);
    shuffleBlocks(s.up, &s.spreadY, &s.backY);
    return s;
}

static void setPair(unsigned program, const char* name, int a, int b)
{
    GLFN(PFNGLUNIFORM2IPROC, glUniform2i)(GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(program, name), a, b);
}

static void setFour(unsigned program, const char* name, int a, int b, int c, int d)
{
    GLFN(PFNGLUNIFORM4IPROC, glUniform4i)(GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(program, name), a, b,
                                          c, d);
}

// The place program's textures and uniforms: the drawing's first two textures, and with `listed`
// the list's index, in `index`.
static void usePlaceProgram(int x, int y, const Shuffle& s, int listed, unsigned index = 0)
{
    GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(placeProgram);
    for (int i = 0; i < 2; i++)
        bindTexture(unitShuffled + i, denoiseTextures[textureLightA + i]);
    bindTexture(unitEdgeIndex, index);
    setInt(placeProgram, "pa", unitShuffled);
    setInt(placeProgram, "pb", unitShuffled + 1);
    setInt(placeProgram, "pi", unitEdgeIndex);
    setInt(placeProgram, "pl", listed);
    setFour(placeProgram, "fp", x, y, s.across, s.up);
    setPair(placeProgram, "pm", s.spreadX, s.spreadY);
}

// A features program (in use, its other uniforms set) over the rectangle, into `drawn` of the light
// textures, free until a denoise: drawn shuffled by blocks (features.frag says why), then the first
// `count` put in place, in `targets`.
static void drawShuffled(unsigned program, const unsigned* targets, int count, int drawn, int x, int y, int w, int h)
{
    Shuffle s = shuffleOf(w, h);
    setFour(program, "fp", x, y, s.across, s.up);
    setPair(program, "fq", s.backX, s.backY);
    // The frame's sides are whole blocks, so the drawing fits in it.
    drawInto(program, &denoiseTextures[textureLightA], drawn, 0, 0, 4 * s.across, 4 * s.up);
    usePlaceProgram(x, y, s, 0);
    drawInto(placeProgram, targets, count, x, y, w, h);
}

// Lists the pixels of the rectangle that `flagged` marks (row by row of the rectangle) into
// `listTexture`, packed, and each pixel's number in the list into `indexTexture` (-1 elsewhere):
// listed block by block of the frame, and packed 16 to a block of 4 x 4 (the place program
// unpacks them the same way), so that the fragments the driver shades together are neighbours in
// the frame, whose rays keep together: listed in the drawing's shuffled order the edges cost half
// as much again. The rows of the packed drawing, 0 when none is flagged.
static int listPixels(int x, int y, int w, int h, const std::vector<char>& flagged, unsigned listTexture,
                      unsigned indexTexture)
{
    std::vector<float> list, index((size_t)w * h, -1.0f);
    for (int by = 0; by < h; by += 4)
        for (int bx = 0; bx < w; bx += 4)
            for (int py = by; py < std::min(by + 4, h); py++)
                for (int px = bx; px < std::min(bx + 4, w); px++)
                    if (flagged[(size_t)py * w + px]) {
                        index[(size_t)py * w + px] = (float)(list.size() / 4);
                        list.insert(list.end(), {(float)(x + px), (float)(y + py), 0.0f, 0.0f});
                    }
    if (list.empty())
        return 0;
    // The packed drawing: entry n in block n / 16 of rows of frameWidth / 4 blocks, at n % 16.
    int count = (int)list.size() / 4, blocksAcross = frameWidth / 4, blockRows = (count / 16 + blocksAcross) / blocksAcross;
    std::vector<float> packed((size_t)frameWidth * 4 * blockRows * 4, 0.0f);
    for (int n = 0; n < count; n++) {
        int block = n / 16, px = 4 * (block % blocksAcross) + n % 4, py = 4 * (block / blocksAcross) + n % 16 / 4;
        std::copy(&list[(size_t)n * 4], &list[(size_t)n * 4 + 4], &packed[((size_t)py * frameWidth + px) * 4]);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    GLFN(PFNGLTEXTURESUBIMAGE2DPROC, glTextureSubImage2D)(listTexture, 0, 0, 0, frameWidth, 4 * blockRows, GL_RGBA,
                                                        GL_FLOAT, packed.data());
    GLFN(PFNGLTEXTURESUBIMAGE2DPROC, glTextureSubImage2D)(indexTexture, 0, x, y, w, h, GL_RED, GL_FLOAT,
                                                        index.data());
    return 4 * blockRows;
}

// Which pixels of the frame a surface position met the pane first at, as the surface's drawings
// told it: the pane's part of the light known exactly is drawn beside those only. Kept for the
// frame, since a band's rows that the band below drew are not drawn again.
static std::vector<char> paneMet;

// The surface's edges, told by its shuffled drawing of the rectangle (the third light texture, with
// the pane met beside them), drawn again over every position, listed, and put in their pixels.
static void drawEdges(int x, int y, int w, int h)
{
    Shuffle s = shuffleOf(w, h);
    int across = 4 * s.across, up = 4 * s.up;
    std::vector<float> told((size_t)across * up * 2);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    GLFN(PFNGLGETTEXTURESUBIMAGEPROC, glGetTextureSubImage)(denoiseTextures[textureLightA + 2], 0, 0, 0, 0, across, up,
                                                            1, GL_RG, GL_FLOAT, (GLsizei)(told.size() * sizeof(float)),
                                                            told.data());
    std::vector<char> edge((size_t)w * h, 0);
    paneMet.resize((size_t)frameWidth * frameHeight);
    for (int j = 0; j < up; j++)
        for (int i = 0; i < across; i++) {
            int px = 4 * (i / 4 * s.backX % s.across) + i % 4, py = 4 * (j / 4 * s.backY % s.up) + j % 4;
            if (px >= w || py >= h)
                continue;
            edge[(size_t)py * w + px] = told[((size_t)j * across + i) * 2] != 0.0f;
            paneMet[(size_t)(y + py) * frameWidth + x + px] = told[((size_t)j * across + i) * 2 + 1] != 0.0f;
        }
    int rows = listPixels(x, y, w, h, edge, denoiseTextures[textureLightB], denoiseTextures[textureLightB + 1]);
    if (!rows)
        return;
    GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(featurePrograms[0]);
    setInt(featurePrograms[0], "fl", 1);
    drawInto(featurePrograms[0], &denoiseTextures[textureLightA], 3, 0, 0, frameWidth, rows);
    setInt(featurePrograms[0], "fl", 0);
    usePlaceProgram(x, y, s, 1, denoiseTextures[textureLightB + 1]);
    drawInto(placeProgram, &denoiseTextures[textureAlbedo], 2, x, y, w, h);
}

// The pixels of the rectangle whose light known exactly has a lamps' part: those with a lamp share
// above 0 within directReach (features.frag's) rows and columns, as the rows' reach (the second
// light textures, rows r0 on) tells it, rows clamped to the frame as the features program does.
static std::vector<char> nearLamps(int x, int y, int w, int h, int r0, int r1)
{
    const int reach = 10;
    std::vector<float> nearest((size_t)w * (r1 - r0));
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    GLFN(PFNGLGETTEXTURESUBIMAGEPROC, glGetTextureSubImage)(denoiseTextures[textureLightB], 0, x, r0, 0, w, r1 - r0, 1,
                                                            GL_RED, GL_FLOAT,
                                                            (GLsizei)(nearest.size() * sizeof(float)), nearest.data());
    std::vector<char> rowNear((size_t)w * (r1 - r0)), flagged((size_t)w * h, 0);
    for (size_t i = 0; i < nearest.size(); i++)
        rowNear[i] = nearest[i] <= (float)reach;
    for (int py = 0; py < h; py++)
        for (int j = -reach; j <= reach; j++) {
            int row = std::clamp(y + py + j, 0, (int)frameHeight - 1) - r0;
            for (int px = 0; px < w; px++)
                flagged[(size_t)py * w + px] |= rowNear[(size_t)row * w + px];
        }
    return flagged;
}

// Clears the rectangle of `texture` to 0.
static void clearRegion(unsigned texture, int x, int y, int w, int h)
{
    GLFN(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)(GL_FRAMEBUFFER, denoiseFramebuffer);
    GLFN(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                                                texture, 0);
    GLenum buffer = GL_COLOR_ATTACHMENT0;
    GLFN(PFNGLDRAWBUFFERSPROC, glDrawBuffers)(1, &buffer);
    GLboolean scissored = glIsEnabled(GL_SCISSOR_TEST);
    GLint box[4];
    GLfloat colour[4];
    glGetIntegerv(GL_SCISSOR_BOX, box);
    glGetFloatv(GL_COLOR_CLEAR_VALUE, colour);
    glEnable(GL_SCISSOR_TEST);
    glScissor(x, y, w, h);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glClearColor(colour[0], colour[1], colour[2], colour[3]);
    glScissor(box[0], box[1], box[2], box[3]);
    if (!scissored)
        glDisable(GL_SCISSOR_TEST);
}

// The pane's part of the light known exactly, over the listed pixels within one of a pixel where
// the pane was met (0 elsewhere, as the part finds there), into place.
static void drawPaneLight(int x, int y, int w, int h)
{
    std::vector<char> flagged((size_t)w * h, 0);
    for (int py = 0; py < h; py++)
        for (int px = 0; px < w; px++)
            for (int j = std::max(y + py - 1, 0); j <= std::min(y + py + 1, (int)frameHeight - 1); j++)
                for (int i = std::max(x + px - 1, 0); i <= std::min(x + px + 1, (int)frameWidth - 1); i++)
                    flagged[(size_t)py * w + px] |= paneMet[(size_t)j * frameWidth + i];
    clearRegion(denoiseTextures[textureEmission], x, y, w, h);
    int rows = listPixels(x, y, w, h, flagged, denoiseTextures[textureLightB + 1], denoiseTextures[textureLightB + 2]);
    if (!rows)
        return;
    unsigned program = featurePrograms[1];
    useFeatureProgram(program);
    Shuffle s = shuffleOf(w, h);
    setFour(program, "fp", x, y, s.across, s.up);
    setPair(program, "fq", s.backX, s.backY);
    bindTexture(unitEdges, denoiseTextures[textureLightB + 1]);
    setInt(program, "fx", unitEdges);
    drawInto(program, &denoiseTextures[textureLightA], 1, 0, 0, frameWidth, rows);
    bindTexture(unitEdges, 0);
    usePlaceProgram(x, y, s, 1, denoiseTextures[textureLightB + 2]);
    drawInto(placeProgram, &denoiseTextures[textureEmission], 1, x, y, w, h);
}

// The lamps' part of the light known exactly, over the listed pixels near a lamp, added to the
// pane's part already in place (read on unitPaneLight), and put in their pixels.
static void drawLampLight(int x, int y, int w, int h, int r0, int r1)
{
    int rows = listPixels(x, y, w, h, nearLamps(x, y, w, h, r0, r1), denoiseTextures[textureLightB + 1],
                          denoiseTextures[textureLightB + 2]);
    if (!rows)
        return;
    unsigned program = featurePrograms[2];
    useFeatureProgram(program);
    // Its pixels come from the list, but the shuffle's uniforms stay the rectangle's.
    Shuffle s = shuffleOf(w, h);
    setFour(program, "fp", x, y, s.across, s.up);
    setPair(program, "fq", s.backX, s.backY);
    bindTexture(unitLampShares, denoiseTextures[textureLightB]);
    setInt(program, "fr", unitLampShares);
    bindTexture(unitEdges, denoiseTextures[textureLightB + 1]);
    setInt(program, "fx", unitEdges);
    bindTexture(unitPaneLight, denoiseTextures[textureEmission]);
    setInt(program, "fk", unitPaneLight);
    drawInto(program, &denoiseTextures[textureLightA], 1, 0, 0, frameWidth, rows);
    for (int unit : {(int)unitLampShares, (int)unitEdges, (int)unitPaneLight})
        bindTexture(unit, 0);
    usePlaceProgram(x, y, s, 1, denoiseTextures[textureLightB + 2]);
    drawInto(placeProgram, &denoiseTextures[textureEmission], 1, x, y, w, h);
}

int featureBandRows(int width)
{
    // About an eighth of the frame a band.
    return std::max(1, frameWidth * frameHeight / 8 / width);
}

void drawFeatures(int x, int y, int w, int h, bool belowDrawn)
{
    initFeatureProgram();
    // The surface features some pixels beyond the region too: the light known exactly is looked for
    // wherever a pixel that far met a lamp, and so a region's features equal the same window of a
    // larger one. The reach is directReach of the features program. Rows the band below drew
    // already are not drawn again: with eight bands over the frame they were a seventh more.
    const int around = 10;
    int x0 = std::max(x - around, 0), y0 = belowDrawn ? std::min(y + around, (int)frameHeight) : std::max(y - around, 0);
    int x1 = std::min(x + w + around, (int)frameWidth), y1 = std::min(y + h + around, (int)frameHeight);
    useFeatureProgram(featurePrograms[0]);
    // Both of the surface's draws read the edges' list (fx), so that the driver compiles it once.
    bindTexture(unitEdges, denoiseTextures[textureLightB]);
    setInt(featurePrograms[0], "fx", unitEdges);
    setInt(featurePrograms[0], "fl", 0);
    if (y1 > y0) {
        drawShuffled(featurePrograms[0], &denoiseTextures[textureAlbedo], 2, 3, x0, y0, x1 - x0, y1 - y0);
        drawEdges(x0, y0, x1 - x0, y1 - y0);
    }
    bindTexture(unitEdges, 0);
    // The rows' reach of the lamp shares, over the rows the light known exactly reads, into the
    // second light textures (the shuffled drawings take the first).
    GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(reachProgram);
    bindTexture(unitLampShares, denoiseTextures[textureAlbedo]);
    setInt(reachProgram, "ls", unitLampShares);
    int r0 = std::max(y - around, 0), r1 = std::min(y + h + around, (int)frameHeight);
    drawInto(reachProgram, &denoiseTextures[textureLightB], 1, x, r0, w, r1 - r0);
    // The pane's part where the pane was met, then the lamps' over the pixels near a lamp. The
    // tracer's sum sampler, unused by the features, reads the rows' reach; on a unit of the
    // denoiser's own, so the frame's source on unit 0 stays bound.
    drawPaneLight(x, y, w, h);
    drawLampLight(x, y, w, h, r0, r1);
    for (int unit : {(int)unitShuffled, unitShuffled + 1, (int)unitEdgeIndex})
        bindTexture(unit, 0);
    GLFN(PFNGLACTIVETEXTUREPROC, glActiveTexture)(GL_TEXTURE0 + unitSource);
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
    GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(prepareProgram);
    bindTexture(unitSum, sumTexture);
    bindTexture(unitOdd, oddTexture);
    bindTexture(unitPrepareAlbedo, denoiseTextures[textureAlbedo]);
    setInt(prepareProgram, "sm", unitSum);
    setInt(prepareProgram, "od", unitOdd);
    setInt(prepareProgram, "al", unitPrepareAlbedo);
    setInt(prepareProgram, "dm", parts.demodulate);
    bindTexture(unitPrepareEmission, denoiseTextures[textureEmission]);
    setInt(prepareProgram, "em", unitPrepareEmission);
    setInt(prepareProgram, "le", parts.emission);
    GLFN(PFNGLUNIFORM2FPROC, glUniform2f)(GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(prepareProgram, "dn"),
                                          passes, oddPasses);
    bindTexture(unitPrepareNormals, denoiseTextures[textureNormalDistance]);
    setInt(prepareProgram, "nd", unitPrepareNormals);
    setRegion(prepareProgram, x, y, w, h);
    // The light held back of rare bright paths, and what each pixel keeps, into the second light
    // textures (free until the a-trous steps), then read back by the inputs' step on units 7 to 9.
    setInt(prepareProgram, "md", 0);
    drawInto(prepareProgram, &denoiseTextures[textureLightB], 3, x, y, w, h);
    for (int i = 0; i < 3; i++)
        bindTexture(unitHeldLight + i, denoiseTextures[textureLightB + i]);
    const int heldUnits[3] = {unitHeldLight, unitHeldLight + 1, unitHeldLight + 2};
    GLFN(PFNGLUNIFORM1IVPROC, glUniform1iv)(GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(prepareProgram, "ex"),
                                            3, heldUnits);
    setInt(prepareProgram, "md", 1);
    const unsigned prepared[4] = {denoiseTextures[textureLightA], denoiseTextures[textureLightA + 1],
                                  denoiseTextures[textureLightA + 2], denoiseTextures[textureDenoised]};
    drawInto(prepareProgram, prepared, 4, x, y, w, h);
    for (int i = 0; i < 3; i++)
        bindTexture(unitHeldLight + i, 0);

    int from = textureLightA, to = textureLightB;
    GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(atrousProgram);
    setRegion(atrousProgram, x, y, w, h);
    GLFN(PFNGLUNIFORM3FPROC, glUniform3f)(GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(atrousProgram, "sg"),
                                          s.lightSigma, normalPowerAt(s.normalPower, passes), s.distanceSigma);
    bindTexture(unitAtrousGuide, denoiseTextures[textureDenoised]);
    setInt(atrousProgram, "nz", unitAtrousGuide);
    setInt(atrousProgram, "vg", parts.guided);
    for (int step = 0; step < s.steps; step++) {
        bindThree(atrousProgram, "li", from);
        setInt(atrousProgram, "st", 1 << step);
        drawInto(atrousProgram, &denoiseTextures[to], 3, x, y, w, h);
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
    setInt(blendProgram, "md", step);
    drawInto(blendProgram, targets, count, x, y, w, h);
}

void denoisePasses(unsigned sumTexture, unsigned oddTexture, float passes, float oddPasses, int x, int y, int w, int h)
{
    filterAverages(sumTexture, oddTexture, passes, oddPasses, !parts.blend, x, y, w, h);
    if (!parts.blend)
        return;
    GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(blendProgram);
    bindTexture(unitSum, sumTexture);
    bindTexture(unitOdd, oddTexture);
    bindTexture(unitFiltered, denoiseTextures[textureOddFiltered]);
    bindTexture(unitFiltered + 1, denoiseTextures[textureEvenFiltered]);
    bindTexture(unitFiltered + 2, denoiseTextures[textureFiltered]);
    const char* names[5] = {"sm", "od", "fa", "fb", "ff"};
    for (int i = 0; i < 5; i++)
        setInt(blendProgram, names[i], unitSum + i);
    bindTexture(unitBlendEmission, denoiseTextures[textureEmission]);
    setInt(blendProgram, "em", unitBlendEmission);
    setInt(blendProgram, "le", parts.emission);
    GLFN(PFNGLUNIFORM2FPROC, glUniform2f)(GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(blendProgram, "dn"),
                                          passes, oddPasses);
    setRegion(blendProgram, x, y, w, h);
    bindTexture(unitBlendAlbedo, denoiseTextures[textureAlbedo]);
    setInt(blendProgram, "al", unitBlendAlbedo);
    setInt(blendProgram, "lm", parts.linear);
    GLFN(PFNGLUNIFORM2FPROC, glUniform2f)(GLFN(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)(blendProgram, "lr"),
                                          denoiseSettings.linearEps, denoiseSettings.mixPower);
    // Each pixel's error terms (and the whole's local linear fit and the odd half's beside them),
    // their sums along rows, then down columns with the mix: the 7 x 7 window's sums in 7 + 7 reads
    // rather than 49. Then the mix's own terms from the halves, summed the same way, for its error.
    // The light textures are free again by now.
    const unsigned terms[3] = {denoiseTextures[textureLightA], denoiseTextures[textureLightA + 1],
                               denoiseTextures[textureLightA + 2]},
                   rows[2] = {denoiseTextures[textureLightB], denoiseTextures[textureLightB + 1]},
                   mixed[2] = {terms[1], terms[0]};
    setInt(blendProgram, "tm", unitTerms);
    setInt(blendProgram, "tc", unitCounts);
    setInt(blendProgram, "lf", unitLinearFit);
    setInt(blendProgram, "xs", unitBlendHalves);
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
    blendStep(2, rows[0], rows[1], mixed, 2, x, y, w, h);
    blendStep(3, mixed[1], terms[1], rows, 2, x, y, w, h);
    bindTexture(unitBlendHalves, mixed[0]);
    blendStep(4, rows[0], rows[1], &denoiseTextures[textureDenoised], 1, x, y, w, h);
    bindTexture(unitBlendHalves, 0);
    bindTexture(unitLinearFit, 0);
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
