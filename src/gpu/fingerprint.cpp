#include "gpu/fingerprint.h"

#include <stdio.h>
#include <string.h>

#include <openssl/evp.h>

#include "atlas/atlas.h"
#include "gpu/denoise.h"
#include "gpu/gl.h"
#include "gpu/gpu.h"

static unsigned char atlasBytes[atlasWidth * atlasHeight * 4];

// SHA-256 of the pieces, one after the other, as 64 hexadecimal digits in text[65]; 1 or 0.
static int digestOf(const void* const* pieces, const size_t* sizes, int count, char* text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    int ok = md && EVP_DigestInit_ex(md, EVP_sha256(), 0);
    for (int i = 0; ok && i < count; i++)
        ok = EVP_DigestUpdate(md, pieces[i], sizes[i]);
    ok = ok && EVP_DigestFinal_ex(md, digest, &size);
    EVP_MD_CTX_free(md);
    if (!ok || size != 32)
        return 0;
    for (unsigned i = 0; i < size; i++)
        snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return 1;
}

int sampleFingerprint(char* text)
{
    // The atlas as the shader samples it, read back rather than taken from the drawing: another
    // machine's fonts draw another atlas, and so another picture.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    GLFN(PFNGLGETTEXTUREIMAGEPROC, glGetTextureImage)(textures[2], 0, GL_RGBA, GL_UNSIGNED_BYTE,
                                                      sizeof atlasBytes, atlasBytes);
    const void* pieces[2] = {traceSource[0], atlasBytes};
    const size_t sizes[2] = {strlen(traceSource[0]), sizeof atlasBytes};
    return digestOf(pieces, sizes, 2, text);
}

int featureFingerprint(const char* sample, int positions, char* text)
{
    char count[16];
    snprintf(count, sizeof count, "\n%d\n", positions);
    const void* pieces[3] = {sample, count, featureShaderText};
    const size_t sizes[3] = {strlen(sample), strlen(count), strlen(featureShaderText)};
    return digestOf(pieces, sizes, 3, text);
}
