// The checksums lumarq's sum and features files carry, as "prefix:hex digest" texts in the header
// attribute checksumName.
//
// The checksum guards against damage in transit and on disk, not against a writer who means harm
// (nobody signs it, and anyone could write a matching one): XXH3-128 finds such damage as surely
// as a cryptographic hash and runs near memory speed, where SHA-256 cost a farm's merge seconds a
// part on a CPU without SHA instructions. Files that earlier builds wrote with SHA-256 keep reading.
#pragma once

#include <stddef.h>

#include <string>

#include <openssl/evp.h>
#include <xxhash.h>

extern const char checksumName[];

enum ChecksumKind { checksumXxh3, checksumSha256 };

// The kind a stored checksum names, or -1 when it is no checksum this build knows.
int checksumKind(const std::string& text);

// A checksum computed piece by piece: the merge hashes each line of a part as it adds it.
struct ChecksumStream {
    int kind;
    EVP_MD_CTX* sha;
    XXH3_state_t* xxh;
};

void beginChecksum(ChecksumStream* c, int kind);
void addToChecksum(ChecksumStream* c, const void* bytes, size_t n);
// The prefix and the hex digest; frees the stream.
std::string endChecksum(ChecksumStream* c);
