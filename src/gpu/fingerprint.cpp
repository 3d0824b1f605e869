#include "gpu/fingerprint.h"

#include <stdio.h>
#include <string.h>

#include <openssl/evp.h>

#include "atlas/atlas.h"
#include "gpu/gl.h"
#include "gpu/gpu.h"

static unsigned char atlasBytes[atlasWidth * atlasHeight * 4];

int sampleFingerprint(char* text)
{
    // The atlas as the shader samples it, read back rather than taken from the drawing: another
    // machine's fonts draw another atlas, and so another picture.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    GLFN(PFNGLGETTEXTUREIMAGEPROC, glGetTextureImage)(textures[2], 0, GL_RGBA, GL_UNSIGNED_BYTE,
                                                      sizeof atlasBytes, atlasBytes);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    int ok = md && EVP_DigestInit_ex(md, EVP_sha256(), 0) &&
             EVP_DigestUpdate(md, traceSource[0], strlen(traceSource[0])) &&
             EVP_DigestUpdate(md, atlasBytes, sizeof atlasBytes) && EVP_DigestFinal_ex(md, digest, &size);
    EVP_MD_CTX_free(md);
    if (!ok || size != 32)
        return 0;
    for (unsigned i = 0; i < size; i++)
        snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return 1;
}
