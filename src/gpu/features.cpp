// The features' drawing: the programs built from the path tracer's text, and the order in which
// they draw the surface, its edges, the lamp shares' reach, and the light known exactly's two
// parts over the pixels that need them.
#include <string.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "gpu/denoise.h"
#include "gpu/denoise_draw.h"
#include "gpu/gl.h"
#include "gpu/gpu.h"
#include "gpu/units.h"

// The features' programs: the surface's albedo, normal and distance, and the light known exactly
// in two parts, the pane's reflection and the lamps'; the one that puts their shuffled or listed
// drawings in place, and the lamp shares' reach along the rows.
static const int featureProgramCount = 3;
static unsigned featurePrograms[featureProgramCount], placeProgram, reachProgram;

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
    if (!buildSteps(featureText.c_str(), "const int fm = 0;", "const int fm = ", featurePrograms, featureProgramCount))
        return 0;
    placeProgram = build(featurePlaceText);
    reachProgram = build(featureReachText);
    return featureProgramsLinked();
}

void releaseFeaturePrograms()
{
    for (unsigned& program : featurePrograms) {
        if (program)
            GLFN(PFNGLDELETEPROGRAMPROC, glDeleteProgram)(program);
        program = 0;
    }
    for (unsigned* program : {&placeProgram, &reachProgram}) {
        if (*program)
            GLFN(PFNGLDELETEPROGRAMPROC, glDeleteProgram)(*program);
        *program = 0;
    }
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

// Part `part` of the light known exactly over the pixels of the rectangle `flagged` marks, listed,
// and put in their pixels: the lamps' part reads the rows' reach (fr) and adds the pane's part
// already in place (fk, on unitPaneLight); the pane's reads neither.
static void drawListedPart(int part, int x, int y, int w, int h, const std::vector<char>& flagged)
{
    int rows = listPixels(x, y, w, h, flagged, denoiseTextures[textureLightB + 1], denoiseTextures[textureLightB + 2]);
    if (!rows)
        return;
    unsigned program = featurePrograms[part];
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

// The pane's part over the pixels within one of a pixel where the pane was met (0 elsewhere, as the
// part finds there), then the lamps' over the pixels near a lamp.
static void drawKnownLight(int x, int y, int w, int h, int r0, int r1)
{
    std::vector<char> besidePane((size_t)w * h, 0);
    for (int py = 0; py < h; py++)
        for (int px = 0; px < w; px++)
            for (int j = std::max(y + py - 1, 0); j <= std::min(y + py + 1, (int)frameHeight - 1); j++)
                for (int i = std::max(x + px - 1, 0); i <= std::min(x + px + 1, (int)frameWidth - 1); i++)
                    besidePane[(size_t)py * w + px] |= paneMet[(size_t)j * frameWidth + i];
    clearRegion(denoiseTextures[textureEmission], x, y, w, h);
    drawListedPart(1, x, y, w, h, besidePane);
    drawListedPart(2, x, y, w, h, nearLamps(x, y, w, h, r0, r1));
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
    // The tracer's sum sampler, unused by the features, reads the rows' reach; on a unit of the
    // denoiser's own, so the frame's source on unit 0 stays bound.
    drawKnownLight(x, y, w, h, r0, r1);
    for (int unit : {(int)unitShuffled, unitShuffled + 1, (int)unitEdgeIndex})
        bindTexture(unit, 0);
    GLFN(PFNGLACTIVETEXTUREPROC, glActiveTexture)(GL_TEXTURE0 + unitSource);
}
