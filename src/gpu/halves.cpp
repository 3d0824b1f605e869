/*
 * Keeps a running sum of the odd passes without tracing anything twice. initHalves builds the
 * program, a zeroed float texture and a framebuffer drawing into it; addOddPass then blends the
 * difference of the two accumulation textures onto that texture. It finds them through pingIndex,
 * so it has to run after an odd pass is drawn and before the next pass overwrites the older sum.
 */
#include "gpu/halves.h"

#include "gpu/gl.h"
#include "gpu/gpu.h"
#include "gpu/units.h"

extern const char halfShaderText[];

unsigned oddTexture;
static unsigned halfProgram, halfFramebuffer;

int initHalves()
{
    const char* source[2] = {halfShaderText, 0};
    halfProgram = buildShaderProgram(source);
    GLint linked = 0;
    GLCALL(PFNGLGETPROGRAMIVPROC, glGetProgramiv, halfProgram, GL_LINK_STATUS, &linked);
    glGenTextures(1, &oddTexture);
    glBindTexture(GL_TEXTURE_2D, oddTexture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // The default minification filter wants mipmaps; with level 0 alone the texture would be
    // incomplete and could not be sampled.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, frameWidth, frameHeight, 0, GL_RGBA, GL_FLOAT, 0);
    zeroSums(oddTexture);
    GLCALL(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers, 1, &halfFramebuffer);
    GLCALL(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer, GL_FRAMEBUFFER, halfFramebuffer);
    GLCALL(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D, GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
           GL_TEXTURE_2D, oddTexture, 0);
    GLCALL(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer, GL_FRAMEBUFFER, 0);
    return linked != 0;
}

void addOddPass()
{
    // The newest sum is on the source unit, the one it was drawn from beside it; the atlas stays.
    GLCALL(PFNGLACTIVETEXTUREPROC, glActiveTexture, GL_TEXTURE0 + unitPrevious);
    // With pingIndex 1 the last pass read textures[1] and wrote textures[0].
    glBindTexture(GL_TEXTURE_2D, textures[pingIndex]);
    GLCALL(PFNGLACTIVETEXTUREPROC, glActiveTexture, GL_TEXTURE0 + unitSource);
    // Bound last so that unit 0 is the active one on return.
    glBindTexture(GL_TEXTURE_2D, textures[1 - pingIndex]);
    GLCALL(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer, GL_FRAMEBUFFER, halfFramebuffer);
    GLCALL(PFNGLUSEPROGRAMPROC, glUseProgram, halfProgram);
    GLCALL(PFNGLUNIFORM1IPROC, glUniform1i,
           GLRESULT(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation, -1, halfProgram, "newest"), unitSource);
    GLCALL(PFNGLUNIFORM1IPROC, glUniform1i,
           GLRESULT(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation, -1, halfProgram, "previous"), unitPrevious);
    // Float targets blend unclamped: the odd sum takes in the sample with one rounding, as the sum did.
    glEnable(GL_BLEND);
    // After pass 3 the difference is (s1 + s2 + s3) - (s1 + s2) = s3, which blending adds to the
    // s1 already held.
    glBlendFunc(GL_ONE, GL_ONE);
    glRecti(-1, -1, 1, 1);
    glDisable(GL_BLEND);
    GLCALL(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer, GL_FRAMEBUFFER, 0);
}
