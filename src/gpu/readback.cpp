/*
 * Moves windows of the frame's textures between GL and the caller's buffers. Sums and denoised
 * pixels are fetched straight from their textures, while readPicture draws the presentation pass
 * and reads the back buffer. The sum is located through pingIndex, so an upload replaces what the
 * next pass builds on.
 */
#include "gpu/readback.h"

#include "gpu/denoise.h"
#include "gpu/gl.h"
#include "gpu/gpu.h"
#include "gpu/halves.h"

// The newest sum is the texture the last pass wrote, the one the next pass reads.
static unsigned newestSum()
{
    return textures[1 - pingIndex];
}

static void readTexture(unsigned texture, const FrameRegion& r, size_t size, float* into)
{
    // A 10 x 4 window needs 10 * 4 * 16 = 640 bytes; given a smaller size, GL raises an error
    // instead of writing past the buffer.
    GLFN(PFNGLGETTEXTURESUBIMAGEPROC, glGetTextureSubImage)(texture, 0, r.x, r.y, 0, r.w, r.h, 1, GL_RGBA, GL_FLOAT,
                                                            size, into);
}

void readSums(const FrameRegion& r, float* sums, float* odd, size_t size)
{
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    readTexture(newestSum(), r, size, sums);
    if (odd)
        readTexture(oddTexture, r, size, odd);
}

void uploadSums(const FrameRegion& r, const float* sums, const float* odd)
{
    GLFN(PFNGLTEXTURESUBIMAGE2DPROC, glTextureSubImage2D)(newestSum(), 0, r.x, r.y, r.w, r.h, GL_RGBA, GL_FLOAT, sums);
    if (odd)
        GLFN(PFNGLTEXTURESUBIMAGE2DPROC, glTextureSubImage2D)(oddTexture, 0, r.x, r.y, r.w, r.h, GL_RGBA, GL_FLOAT, odd);
}

void readDenoised(const FrameRegion& r, float* denoised, size_t size)
{
    // The benchmark, which drew and read back without waiting, was seen to get a texture's older
    // contents.
    glFinish();
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    readTexture(denoiseTextures[textureDenoised], r, size, denoised);
}

void readPicture(const FrameRegion& r, bool denoised, float passes, unsigned char* rgb)
{
    // Binds on the active unit, which must be unit 0, where presentationPass samples.
    glBindTexture(GL_TEXTURE_2D, denoised ? denoiseTextures[textureDenoised] : newestSum());
    presentationPass(passes);
    glFinish();
    glReadBuffer(GL_BACK);
    // A row 5 pixels wide is 15 bytes; the default alignment of 4 would pad it to 16.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(r.x, r.y, r.w, r.h, GL_RGB, GL_UNSIGNED_BYTE, rgb);
}

void readAtlas(unsigned char* rgb, size_t size)
{
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    GLFN(PFNGLGETTEXTUREIMAGEPROC, glGetTextureImage)(textures[2], 0, GL_RGB, GL_UNSIGNED_BYTE, size, rgb);
}

void finishPasses()
{
    glFinish();
}
