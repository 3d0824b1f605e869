#include "image/checksum.h"

#include <string.h>

#if defined(__x86_64__)
#include <xxh_x86dispatch.h>
#endif

// The checksum hashes the floats as little-endian bytes, which is how this machine holds them.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the sum checksum hashes floats as held in memory");

const char checksumName[] = "lumarqChecksum";

static const struct {
    const char* prefix;
    size_t digits;
} checksumKinds[] = {{"xxh3-128:", 32}, {"sha256:", 64}};

int checksumKind(const std::string& text)
{
    for (int k = 0; k < 2; k++) {
        size_t prefix = strlen(checksumKinds[k].prefix);
        if (text.size() == prefix + checksumKinds[k].digits && text.compare(0, prefix, checksumKinds[k].prefix) == 0 &&
            text.find_first_not_of("0123456789abcdef", prefix) == std::string::npos)
            return k;
    }
    return -1;
}

void beginChecksum(ChecksumStream* c, int kind)
{
    c->kind = kind;
    c->sha = 0;
    c->xxh = 0;
    if (kind == checksumSha256) {
        c->sha = EVP_MD_CTX_new();
        EVP_DigestInit_ex(c->sha, EVP_sha256(), 0);
    } else {
        c->xxh = XXH3_createState();
        XXH3_128bits_reset(c->xxh);
    }
}

void addToChecksum(ChecksumStream* c, const void* bytes, size_t n)
{
    if (c->sha)
        EVP_DigestUpdate(c->sha, bytes, n);
    else
#if defined(__x86_64__)
        // The library's plain entry is built for the oldest x86-64 (SSE2); this one picks AVX2 or
        // AVX-512 where the CPU has them and gives the same hash. Hashing is a fifth of a merge.
        XXH3_128bits_update_dispatch(c->xxh, bytes, n);
#else
        XXH3_128bits_update(c->xxh, bytes, n);
#endif
}

std::string endChecksum(ChecksumStream* c)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (c->sha) {
        EVP_DigestFinal_ex(c->sha, digest, &size);
        EVP_MD_CTX_free(c->sha);
    } else {
        XXH128_canonical_t canonical;
        XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(c->xxh));
        XXH3_freeState(c->xxh);
        memcpy(digest, canonical.digest, sizeof canonical.digest);
        size = sizeof canonical.digest;
    }
    c->sha = 0;
    c->xxh = 0;
    std::string text = checksumKinds[c->kind].prefix;
    static const char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < size; i++) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}
