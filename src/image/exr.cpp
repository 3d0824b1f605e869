#include "image/exr.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Imath/ImathBox.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFloatAttribute.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <openssl/evp.h>
#include <xxhash.h>
#if defined(__x86_64__)
#include <xxh_x86dispatch.h>
#endif
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "gpu/settings.h"
#include "image/output.h"

// The header attributes that make an OpenEXR file a sum file.
static const char passesName[] = "lumarqPasses";
static const char passCountName[] = "lumarqPassCount";
static const char versionName[] = "lumarqVersion";
static const char fingerprintName[] = "lumarqFingerprint";
static const char rendererName[] = "lumarqRenderer";
static const char formatName[] = "lumarqFormat";
static const char checksumName[] = "lumarqChecksum";
static const char noiseName[] = "lumarqNoise";
static const char mappingName[] = "lumarqPassMapping";

// The odd-pass half sum's channels, beside R, G and B.
static const char* const oddChannel[3] = {"odd.R", "odd.G", "odd.B"};

// The odd half of a file when the caller does not want it: the checksum covers it all the same.
static float oddScratch[renderWidth * renderHeight * 4];

// Average pixels in file order, for the float picture.
static float average[renderWidth * renderHeight * 3];

// OpenEXR writes through a stream and seeks back to fill in its offset table: writes at a
// position on the output's descriptor. A failure surfaces as an exception with the reason.
namespace {
struct OutputStream : Imf::OStream {
    OutputFile* output;
    uint64_t position = 0;
    OutputStream(OutputFile* f) : Imf::OStream(f->path), output(f) {}
    void write(const char c[], int n) override
    {
        std::string why;
        if (lseek(output->fd, (off_t)position, SEEK_SET) < 0 || !writeOutput(output, c, (size_t)n, &why))
            throw std::runtime_error(strerror(output->error ? output->error : errno));
        position += (uint64_t)n;
    }
    uint64_t tellp() override { return position; }
    void seekp(uint64_t to) override { position = to; }
};
}  // namespace

// The file replaces path all or nothing, as the PNG does: no reader ever sees half a file.
static int replaceFile(const char* path, const Imf::Header& header, const Imf::FrameBuffer& frame, int rows,
                       std::string* why)
{
    // OpenEXR seeks back as it writes: a pipe cannot take it.
    if (strcmp(path, "-") == 0) {
        *why = "cannot write an OpenEXR file to standard output";
        return 0;
    }
    OutputFile output;
    if (!openOutput(&output, path, why))
        return 0;
    try {
        OutputStream stream(&output);
        Imf::OutputFile file(stream, header, 1);
        file.setFrameBuffer(frame);
        file.writePixels(rows);
    } catch (const std::exception& e) {
        *why = std::string("cannot write ") + path + ": " + e.what();
        abandonOutput(&output);
        return 0;
    }
    return commitOutput(&output, why);
}

// The data window of a region: file rows run top-down, GL's bottom-up.
static Imath::Box2i dataWindow(const FrameRegion* r)
{
    return Imath::Box2i(Imath::V2i(r->x, (int)renderHeight - r->y - r->h),
                        Imath::V2i(r->x + r->w - 1, (int)renderHeight - r->y - 1));
}

// A slice that reads or writes one channel of bottom-up RGBA rows as the file's top-down rows.
// OpenEXR addresses pixel (x, y) at base + x * xStride + y * yStride, with y counted in the file.
static Imf::Slice bottomUpSlice(float* pixels, const FrameRegion* r, int channel, int channels)
{
    Imath::Box2i window = dataWindow(r);
    intptr_t xStride = (intptr_t)sizeof(float) * channels;
    intptr_t yStride = -xStride * r->w;
    // File row window.min.y is the buffer's last row.
    intptr_t base = (intptr_t)(pixels + channel) + (intptr_t)(r->h - 1) * xStride * r->w -
                    window.min.x * xStride - window.min.y * yStride;
    return Imf::Slice(Imf::FLOAT, (char*)base, xStride, yStride);
}

static Imf::Header frameHeader(const FrameRegion* r)
{
    Imath::Box2i display(Imath::V2i(0, 0), Imath::V2i((int)renderWidth - 1, (int)renderHeight - 1));
    Imf::Header header(display, dataWindow(r));
    // Sums of noise barely compress; plain lines keep writing and reading far below a pass.
    header.compression() = Imf::NO_COMPRESSION;
    return header;
}

int writeAverageFile(const char* path, const FrameRegion* r, const float* sums, float passes, std::string* why)
{
    int w = r->w, h = r->h;
    for (int row = 0; row < h; row++)
        for (int col = 0; col < w; col++)
            for (int k = 0; k < 3; k++)
                average[((h - 1 - row) * w + col) * 3 + k] = sums[(row * w + col) * 4 + k] / passes;
    // The average keeps the plain form it has always had: the region alone, from the origin.
    Imf::Header header(w, h);
    Imf::FrameBuffer frame;
    const char* channel[3] = {"R", "G", "B"};
    for (int k = 0; k < 3; k++) {
        header.channels().insert(channel[k], Imf::Channel(Imf::FLOAT));
        frame.insert(channel[k], Imf::Slice(Imf::FLOAT, (char*)(average + k), sizeof(float) * 3, sizeof(float) * 3 * w));
    }
    return replaceFile(path, header, frame, h, why);
}

// The checksum hashes the floats as little-endian bytes, which is how this machine holds them.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the sum checksum hashes floats as held in memory");

// The checksum guards against damage in transit and on disk, not against a writer who means harm
// (nobody signs it, and anyone could write a matching one): XXH3-128 finds such damage as surely
// as a cryptographic hash and runs near memory speed, where SHA-256 cost a farm's merge seconds a
// part on a CPU without SHA instructions. Files that earlier builds wrote with SHA-256 keep reading.
enum ChecksumKind { checksumXxh3, checksumSha256 };
static const struct {
    const char* prefix;
    size_t digits;
} checksumKinds[] = {{"xxh3-128:", 32}, {"sha256:", 64}};

// The kind a stored checksum names, or -1 when it is no checksum this build knows.
static int checksumKind(const std::string& text)
{
    for (int k = 0; k < 2; k++) {
        size_t prefix = strlen(checksumKinds[k].prefix);
        if (text.size() == prefix + checksumKinds[k].digits && text.compare(0, prefix, checksumKinds[k].prefix) == 0 &&
            text.find_first_not_of("0123456789abcdef", prefix) == std::string::npos)
            return k;
    }
    return -1;
}

// A checksum computed piece by piece: the merge hashes each line of a part as it adds it.
struct ChecksumStream {
    int kind;
    EVP_MD_CTX* sha;
    XXH3_state_t* xxh;
};

static void beginChecksum(ChecksumStream* c, int kind)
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

static void addToChecksum(ChecksumStream* c, const void* bytes, size_t n)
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

// The prefix and the hex digest; frees the stream.
static std::string endChecksum(ChecksumStream* c)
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

// The prefix and the hex digest of the sums as held in memory, rows bottom-up, RGBA per pixel,
// then the odd half the same way with its unused A as 0, so what a file carries in A there does
// not matter. The odd half is hashed a row at a time through a copy of the caller's own, so that
// readers in several threads do not share it.
static std::string pixelChecksum(const FrameRegion* r, const float* sums, const float* odd, int kind = checksumXxh3)
{
    size_t rowValues = (size_t)r->w * 4;
    float row[renderWidth * 4];
    ChecksumStream stream;
    beginChecksum(&stream, kind);
    addToChecksum(&stream, sums, rowValues * r->h * sizeof(float));
    for (int y = 0; odd && y < r->h; y++) {
        memcpy(row, odd + y * rowValues, rowValues * sizeof(float));
        for (int x = 0; x < r->w; x++)
            row[x * 4 + 3] = 0.0f;
        addToChecksum(&stream, row, rowValues * sizeof(float));
    }
    return endChecksum(&stream);
}

int writeSumFile(const char* path, const SumInfo* info, const float* sums, const float* odd, std::string* why)
{
    if (info->hasOdd && !odd) {
        *why = std::string("cannot write ") + path + ": the odd-pass half sum is missing";
        return 0;
    }
    if (!info->hasOdd)
        odd = 0;
    Imf::Header header = frameHeader(&info->region);
    Imf::FrameBuffer frame;
    const char* channel[4] = {"R", "G", "B", "A"};
    for (int k = 0; k < 4; k++) {
        header.channels().insert(channel[k], Imf::Channel(Imf::FLOAT));
        frame.insert(channel[k], bottomUpSlice((float*)sums, &info->region, k, 4));
    }
    for (int k = 0; odd && k < 3; k++) {
        header.channels().insert(oddChannel[k], Imf::Channel(Imf::FLOAT));
        frame.insert(oddChannel[k], bottomUpSlice((float*)odd, &info->region, k, 4));
    }
    header.insert(formatName, Imf::IntAttribute(sumFileFormat));
    header.insert(checksumName, Imf::StringAttribute(pixelChecksum(&info->region, sums, odd)));
    header.insert(passesName, Imf::StringAttribute(formatPassSet(&info->passes)));
    header.insert(passCountName, Imf::IntAttribute((int)passSetSize(&info->passes)));
    header.insert(versionName, Imf::StringAttribute(info->version));
    header.insert(fingerprintName, Imf::StringAttribute(info->fingerprint));
    header.insert(rendererName, Imf::StringAttribute(info->renderer));
    if (info->noise >= 0.0f)
        header.insert(noiseName, Imf::FloatAttribute(info->noise));
    if (info->mapping[0])
        header.insert(mappingName, Imf::StringAttribute(info->mapping));
    return replaceFile(path, header, frame, info->region.h, why);
}

static void copyText(char* to, int size, const std::string& from)
{
    snprintf(to, size, "%s", from.c_str());
}

static const Imf::StringAttribute* textAttribute(const Imf::Header& header, const char* name)
{
    return header.findTypedAttribute<Imf::StringAttribute>(name);
}

// A text from a file, cut for a message: a header can hold megabytes.
static std::string quoted(const std::string& text)
{
    return "\"" + (text.size() > 60 ? text.substr(0, 40) + "..." + " (" + std::to_string(text.size()) + " characters)" : text) + "\"";
}

// The attributes a sum file may carry and the type each must have. A wrong type is named as such:
// it comes from another program writing these names, not from a file that lacks them.
static int checkAttributeTypes(const Imf::Header& header, std::string* why)
{
    struct Expected { const char* name; const char* type; const char* said; };
    const Expected expected[] = {
        {passesName, "string", "a string"},     {passCountName, "int", "an int"},
        {versionName, "string", "a string"},    {fingerprintName, "string", "a string"},
        {rendererName, "string", "a string"},   {formatName, "int", "an int"},
        {checksumName, "string", "a string"},   {noiseName, "float", "a float"},
        {mappingName, "string", "a string"},
    };
    for (const Expected& e : expected) {
        Imf::Header::ConstIterator a = header.find(e.name);
        if (a != header.end() && strcmp(a.attribute().typeName(), e.type)) {
            *why = std::string("its header attribute ") + e.name + " is of type " + a.attribute().typeName() +
                   ", where a sum file has " + e.said + ": it was not written by lumarq";
            return 0;
        }
    }
    return 1;
}

// Everything a sum file's header must say before a single pixel is read.
static int checkHeader(const Imf::Header& header, SumInfo* info, std::string* why)
{
    if (header.hasType() && Imf::isDeepData(header.type())) {
        *why = "it is a deep OpenEXR file (several samples per pixel), not a lumarq sum file";
        return 0;
    }
    if (!checkAttributeTypes(header, why))
        return 0;
    const Imf::StringAttribute* passes = textAttribute(header, passesName);
    const Imf::IntAttribute* count = header.findTypedAttribute<Imf::IntAttribute>(passCountName);
    const Imf::StringAttribute* fingerprint = textAttribute(header, fingerprintName);
    if (!passes || !count || !fingerprint) {
        *why = "it is an OpenEXR file but not a lumarq sum file (it has no pass list or fingerprint)";
        return 0;
    }
    const Imf::IntAttribute* format = header.findTypedAttribute<Imf::IntAttribute>(formatName);
    info->format = format ? format->value() : 1;
    if (format && (info->format < 2 || info->format > sumFileFormat)) {
        *why = "it says it is in sum file format " + std::to_string(info->format) + ", which this lumarq does not read" +
               (info->format > sumFileFormat ? " (it reads formats 1 to " + std::to_string((int)sumFileFormat) +
                                                   "): read it with a newer lumarq"
                                             : "");
        return 0;
    }
    const Imf::StringAttribute* checksum = textAttribute(header, checksumName);
    info->hasChecksum = checksum != 0;
    if (info->format >= 2 && !checksum) {
        *why = "it is in sum file format 2 but has no checksum, which every such file carries: its header is damaged";
        return 0;
    }
    if (checksum && checksumKind(checksum->value()) < 0) {
        *why = "its checksum " + quoted(checksum->value()) +
               " is not \"xxh3-128:\" and 32 hexadecimal digits, nor \"sha256:\" and 64";
        return 0;
    }
    Imath::Box2i display = header.displayWindow(), data = header.dataWindow();
    if (display.min.x != 0 || display.min.y != 0 || display.max.x != (int)renderWidth - 1 ||
        display.max.y != (int)renderHeight - 1) {
        *why = "its frame is not the 1920 x 1080 frame";
        return 0;
    }
    if (data.min.x < 0 || data.min.y < 0 || data.max.x >= (int)renderWidth || data.max.y >= (int)renderHeight ||
        data.max.x < data.min.x || data.max.y < data.min.y) {
        *why = "its data window does not lie inside the 1920 x 1080 frame";
        return 0;
    }
    // R, G, B, A always; odd.R, odd.G, odd.B all three or none, and only from format 2 on.
    const char* names[7] = {"R", "G", "B", "A", oddChannel[0], oddChannel[1], oddChannel[2]};
    int known = info->format >= 2 ? 7 : 4;
    int found = 0;
    for (Imf::ChannelList::ConstIterator c = header.channels().begin(); c != header.channels().end(); ++c) {
        int k = 0;
        while (k < known && strcmp(c.name(), names[k]))
            k++;
        if (k == known) {
            *why = "it has a channel " + quoted(c.name()) + " besides R, G, B and A" +
                   (known == 7 ? " and the odd-pass half sum odd.R, odd.G and odd.B" : "");
            return 0;
        }
        if (c.channel().type != Imf::FLOAT || c.channel().xSampling != 1 || c.channel().ySampling != 1) {
            *why = std::string("its channel ") + c.name() + " is " +
                   (c.channel().type == Imf::HALF ? "16-bit half float" :
                    c.channel().type == Imf::UINT ? "32-bit unsigned integer" : "subsampled") +
                   ", not full 32-bit float";
            return 0;
        }
        found |= 1 << k;
    }
    if ((found & 15) != 15) {
        *why = "it lacks one of the channels R, G, B and A";
        return 0;
    }
    if ((found >> 4) != 0 && (found >> 4) != 7) {
        *why = "it has only some of the odd-pass half sum's channels odd.R, odd.G and odd.B";
        return 0;
    }
    info->hasOdd = (found >> 4) == 7;
    if (!parsePassSet(passes->value().c_str(), &info->passes, why))
        return 0;
    if (passSetSize(&info->passes) != count->value()) {
        *why = "it says it holds " + std::to_string(count->value()) + " passes but lists " +
               std::to_string(passSetSize(&info->passes));
        return 0;
    }
    const std::string& digest = fingerprint->value();
    if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
        *why = "its fingerprint " + quoted(digest) + " is not 64 hexadecimal digits";
        return 0;
    }
    info->region.x = data.min.x;
    info->region.w = data.max.x - data.min.x + 1;
    info->region.h = data.max.y - data.min.y + 1;
    info->region.y = (int)renderHeight - 1 - data.max.y;
    copyText(info->fingerprint, sizeof info->fingerprint, digest);
    const Imf::StringAttribute* version = textAttribute(header, versionName);
    const Imf::StringAttribute* renderer = textAttribute(header, rendererName);
    const Imf::FloatAttribute* noise = header.findTypedAttribute<Imf::FloatAttribute>(noiseName);
    const Imf::StringAttribute* mapping = textAttribute(header, mappingName);
    copyText(info->version, sizeof info->version, version ? version->value() : "unknown");
    copyText(info->renderer, sizeof info->renderer, renderer ? renderer->value() : "unknown");
    info->noise = noise && isfinite(noise->value()) ? noise->value() : -1.0f;
    copyText(info->mapping, sizeof info->mapping, mapping ? mapping->value() : "");
    return 1;
}

// A file read through the one descriptor opened for it, so that the header and the pixels come
// from the same file even when its name is given to another file meanwhile.
namespace {
struct InputStream : Imf::IStream {
    int fd;
    uint64_t position = 0, size;
    InputStream(const char* path, int f, uint64_t bytes) : Imf::IStream(path), fd(f), size(bytes) {}
    bool read(char c[], int n) override
    {
        size_t done = 0;
        while (done < (size_t)n) {
            ssize_t got = pread(fd, c + done, (size_t)n - done, (off_t)(position + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throw std::runtime_error(strerror(errno));
            if (got == 0)
                throw std::runtime_error("the file ends early");
            done += (size_t)got;
        }
        position += (uint64_t)n;
        return position < size;
    }
    uint64_t tellg() override { return position; }
    void seekg(uint64_t to) override { position = to; }
};
}  // namespace

// Reads n bytes at a place in the file; false at its end or on an error.
static bool readAt(int fd, char* c, size_t n, uint64_t at)
{
    size_t done = 0;
    errno = 0;
    while (done < n) {
        ssize_t got = pread(fd, c + done, n - done, (off_t)(at + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += (size_t)got;
    }
    return true;
}

static uint32_t littleEndian32(const unsigned char* b)
{
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

// The byte where a single-part scanline file's header ends and its line offset table begins, or 0
// when the header's own words do not add up: magic and version, then attributes (name, type,
// size, value) up to an empty name.
static uint64_t headerLength(int fd, uint64_t fileSize)
{
    std::vector<unsigned char> text;
    uint64_t at = 8;
    auto need = [&](uint64_t end) {
        if (end > fileSize)
            return false;
        if (end <= text.size())
            return true;
        size_t had = text.size();
        text.resize((size_t)std::min<uint64_t>(fileSize, std::max<uint64_t>(end, had * 2 + 65536)));
        return readAt(fd, (char*)text.data() + had, text.size() - had, had);
    };
    for (;;) {
        if (!need(at + 1))
            return 0;
        if (text[at] == 0)
            return at + 1;
        // The name and the type: each a zero-terminated word of at most 255 characters.
        for (int word = 0; word < 2; word++) {
            uint64_t start = at;
            while (need(at + 1) && text[at] != 0 && at - start < 256)
                at++;
            if (!need(at + 1) || text[at] != 0)
                return 0;
            at++;
        }
        if (!need(at + 4))
            return 0;
        uint32_t size = littleEndian32(&text[at]);
        at += 4 + (uint64_t)size;
        if (size > (1u << 30))
            return 0;
    }
}

// Where the pixels of a sum file laid out as writeSumFile lays them out (one part, scanlines of
// 32-bit float channels, no compression, lines top-down each in a block of its own) lie in the
// file, so that they are copied straight from it: OpenEXR's general reader spends several times
// the copy's cost on them, and a farm's merge reads hundreds of such files. Every byte that places
// the pixels is checked first: the header's length, each entry of the line offset table, and, as
// each line is read, its y and size.
struct PlainLayout {
    int channels;
    int slot[7];          // each of the file's channels, in its order: 0-3 R, G, B, A; 4-6 the odd half's
    uint64_t first;       // the first line's block
    uint64_t block;       // a line's block: y, size, then each channel's values
    int top;              // the file's y of its first line
};

// 1 when the file is laid out so; 0 when in any other way, left to the library then.
static int plainLayout(int fd, uint64_t fileSize, const Imf::Header& header, const FrameRegion* r, PlainLayout* p)
{
    if (header.compression() != Imf::NO_COMPRESSION || header.lineOrder() != Imf::INCREASING_Y ||
        header.hasTileDescription())
        return 0;
    unsigned char start[8];
    // Version 2, single part, scanlines, no deep data; long names allowed.
    if (!readAt(fd, (char*)start, 8, 0) || (littleEndian32(start + 4) & ~0x400u) != 2)
        return 0;
    // The file's channels in its own order (sorted by name), each to its place in a pixel of the
    // sum or of the odd half; the header check has vouched for the set.
    const char* names[7] = {"R", "G", "B", "A", oddChannel[0], oddChannel[1], oddChannel[2]};
    p->channels = 0;
    for (Imf::ChannelList::ConstIterator c = header.channels().begin(); c != header.channels().end(); ++c) {
        int k = 0;
        while (k < 7 && strcmp(c.name(), names[k]))
            k++;
        if (k == 7 || p->channels == 7 || c.channel().type != Imf::FLOAT)
            return 0;
        p->slot[p->channels++] = k;
    }
    uint64_t table = headerLength(fd, fileSize);
    if (table == 0)
        return 0;
    int h = r->h;
    p->block = 8 + (uint64_t)r->w * p->channels * sizeof(float);
    p->first = table + 8 * (uint64_t)h;
    if (p->first + p->block * h > fileSize)
        return 0;
    std::vector<uint64_t> offsets((size_t)h);
    if (!readAt(fd, (char*)offsets.data(), 8 * (size_t)h, table))
        return 0;
    for (int k = 0; k < h; k++)
        if (offsets[k] != p->first + p->block * k)
            return 0;
    p->top = (int)renderHeight - r->y - r->h;
    return 1;
}

// A line's block starts with its y and the size of its values: anything else is no line of this file.
static bool lineStartHolds(const unsigned char* b, const PlainLayout* p, int w, int k)
{
    return (int32_t)littleEndian32(b) == p->top + k && littleEndian32(b + 4) == (uint64_t)w * p->channels * sizeof(float);
}

static int readPlainLines(int fd, uint64_t fileSize, const Imf::Header& header, const FrameRegion* r, float* sums,
                          float* odd)
{
    PlainLayout p;
    if (!plainLayout(fd, fileSize, header, r, &p))
        return 0;
    int w = r->w, h = r->h;
    float* target[7];
    for (int c = 0; c < p.channels; c++) {
        if (p.slot[c] >= 4 && !odd)
            return 0;
        target[c] = p.slot[c] < 4 ? sums + p.slot[c] : odd + (p.slot[c] - 4);
    }
    enum { chunkLines = 16 };
    std::vector<unsigned char> chunk((size_t)(p.block * chunkLines));
    for (int k0 = 0; k0 < h; k0 += chunkLines) {
        int lines = std::min((int)chunkLines, h - k0);
        if (!readAt(fd, (char*)chunk.data(), (size_t)(p.block * lines), p.first + p.block * k0))
            return 0;
        for (int j = 0; j < lines; j++) {
            const unsigned char* b = chunk.data() + p.block * j;
            int k = k0 + j;
            if (!lineStartHolds(b, &p, w, k))
                return 0;
            // File line k, top-down, is the buffer's row h - 1 - k.
            size_t row = (size_t)(h - 1 - k) * w * 4;
            const unsigned char* values = b + 8;
            for (int c = 0; c < p.channels; c++, values += (size_t)w * sizeof(float)) {
                float* to = target[c] + row;
                for (int x = 0; x < w; x++)
                    memcpy(to + x * 4, values + x * sizeof(float), sizeof(float));
            }
        }
    }
    return 1;
}

// Pixels that are not finite poison every sum they join; a message names the first, value i of
// the region's RGBA pixels.
static std::string notFinite(const FrameRegion* r, long long i, const char* what)
{
    long long pixel = i / 4;
    int x = r->x + (int)(pixel % r->w);
    int y = r->y + (int)(pixel / r->w);
    return "its " + std::string(what) + "pixel at (" + std::to_string(x) + ", " + std::to_string(y) + ") is not finite";
}

static int checkFinite(const FrameRegion* r, const float* values, int channels, const char* what, std::string* why)
{
    long long count = (long long)r->w * r->h * 4;
    for (long long i = 0; i < count; i++)
        if (i % 4 < channels && !isfinite(values[i])) {
            *why = notFinite(r, i, what);
            return 0;
        }
    return 1;
}

static const char oddWhat[] = "odd-pass half sum's ";
static const char checksumMismatch[] =
    "its pixels do not match its checksum: the file was damaged after it was written; draw or copy it again";

// Opens an OpenEXR file and runs work(fd, size, file) on that one open file, which reads and checks
// its header before any pixel; OpenEXR's failures become reasons a user can act on. 0 with the
// reason in *why.
template <typename Work>
static int withExrFile(const char* path, std::string* why, const Work& work)
{
    // The library sizes its tables by the header's window: a file claiming a huge one is refused
    // before anything is allocated for it.
    Imf::Header::setMaxImageSize((int)renderWidth, (int)renderHeight);
    Imf::Header::setMaxTileSize((int)renderWidth, (int)renderHeight);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = strerror(errno);
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "it is not a regular file";
        close(fd);
        return 0;
    }
    int done = 0;
    try {
        InputStream stream(path, fd, (uint64_t)st.st_size);
        Imf::InputFile file(stream);
        done = work(fd, (uint64_t)st.st_size, file);
    } catch (const std::exception& e) {
        close(fd);
        std::string reason = e.what();
        // The library's words for a window past the limit above.
        if (reason.find("exceeds the maximum") != std::string::npos)
            reason = "its header claims a window larger than the 1920 x 1080 frame";
        else if (reason.find("agic number") != std::string::npos || reason.find("not an image file") != std::string::npos)
            reason = "it is not an OpenEXR file";
        else
            reason = "it is damaged or cut short: " + reason;
        *why = reason;
        return 0;
    }
    close(fd);
    return done;
}

// withExrFile for a sum file: its header read and checked into *info before the work.
template <typename Work>
static int withSumFile(const char* path, SumInfo* info, std::string* why, const Work& work)
{
    return withExrFile(path, why, [&](int fd, uint64_t size, Imf::InputFile& file) {
        return checkHeader(file.header(), info, why) && work(fd, size, file);
    });
}

int readSumFile(const char* path, SumInfo* info, float* sums, float* odd, std::string* why)
{
    std::string stored;
    int read = withSumFile(path, info, why, [&](int fd, uint64_t size, Imf::InputFile& file) {
        if (!sums)
            return 1;
        if (info->hasOdd && !odd)
            odd = oddScratch;
        if (!readPlainLines(fd, size, file.header(), &info->region, sums, info->hasOdd ? odd : 0)) {
            Imf::FrameBuffer frame;
            const char* channel[4] = {"R", "G", "B", "A"};
            for (int k = 0; k < 4; k++)
                frame.insert(channel[k], bottomUpSlice(sums, &info->region, k, 4));
            for (int k = 0; info->hasOdd && k < 3; k++)
                frame.insert(oddChannel[k], bottomUpSlice(odd, &info->region, k, 4));
            file.setFrameBuffer(frame);
            Imath::Box2i data = file.header().dataWindow();
            file.readPixels(data.min.y, data.max.y);
        }
        if (info->hasChecksum)
            stored = textAttribute(file.header(), checksumName)->value();
        return 1;
    });
    if (!read || !sums)
        return read;
    if (info->hasOdd)
        for (long long i = 3; i < (long long)info->region.w * info->region.h * 4; i += 4)
            odd[i] = 0.0f;
    if (info->hasChecksum && pixelChecksum(&info->region, sums, info->hasOdd ? odd : 0, checksumKind(stored)) != stored) {
        *why = checksumMismatch;
        return 0;
    }
    return checkFinite(&info->region, sums, 4, "", why) &&
           (!info->hasOdd || checkFinite(&info->region, odd, 3, oddWhat, why));
}

// The open file of a SumLines, and what reading it needs beyond the caller's fields.
struct SumLinesState {
    int fd;
    PlainLayout layout;
    ChecksumStream checksum;
    std::string stored;
    long long notFinite[2];   // the first value that is not, in the sums and in the odd half; -1 none
    int nextRow[2];           // the rows must come in order, each once, for the checksum
};

int openSumLines(const char* path, SumLines* f, std::string* why)
{
    f->state = 0;
    f->plain = false;
    SumLinesState* s = new SumLinesState();
    s->fd = -1;
    int opened = withSumFile(path, &f->info, why, [&](int fd, uint64_t size, Imf::InputFile& file) {
        // A format-1 file has no checksum; one with a checksum is hashed as it is added.
        if (!plainLayout(fd, size, file.header(), &f->info.region, &s->layout))
            return 1;
        s->fd = dup(fd);
        if (s->fd < 0) {
            *why = std::string("cannot keep it open: ") + strerror(errno);
            return 0;
        }
        if (f->info.hasChecksum) {
            s->stored = textAttribute(file.header(), checksumName)->value();
            beginChecksum(&s->checksum, checksumKind(s->stored));
        }
        s->notFinite[0] = s->notFinite[1] = -1;
        s->nextRow[0] = s->nextRow[1] = 0;
        f->plain = true;
        return 1;
    });
    if (!opened || !f->plain) {
        delete s;
        return opened;
    }
    f->state = s;
    return 1;
}

// The loops over a row's values run for every value of every part a merge adds: vectorised, and
// with AVX2 where the CPU has it, chosen when the program loads.
#define LUMARQ_ROW_LOOP __attribute__((target_clones("avx2", "default"), optimize("O3")))

// Four channel planes of a line into RGBA pixels.
LUMARQ_ROW_LOOP static void interleaveRow(const float* const source[4], int w, float* values)
{
    const float *c0 = source[0], *c1 = source[1], *c2 = source[2], *c3 = source[3];
    for (int x = 0; x < w; x++) {
        values[x * 4 + 0] = c0[x];
        values[x * 4 + 1] = c1[x];
        values[x * 4 + 2] = c2[x];
        values[x * 4 + 3] = c3[x];
    }
}

// Adds a row to its totals; true when a value in it is not finite (all exponent bits set).
LUMARQ_ROW_LOOP static bool addRow(const float* values, size_t count, double* to)
{
    uint32_t any = 0;
    for (size_t i = 0; i < count; i++) {
        uint32_t bits;
        memcpy(&bits, &values[i], 4);
        any |= (uint32_t)((bits & 0x7f800000u) == 0x7f800000u);
        to[i] += values[i];
    }
    return any != 0;
}

int addSumLines(SumLines* f, int half, int row, int rows, double* total, std::string* why)
{
    SumLinesState* s = f->state;
    const FrameRegion* r = &f->info.region;
    int w = r->w, h = r->h;
    if (!s || half < 0 || half > 1 || row != s->nextRow[half] || row + rows > h || (half == 1 && !f->info.hasOdd) ||
        (half == 1 && s->nextRow[0] != h)) {
        *why = "its lines were asked for out of order";
        return 0;
    }
    const PlainLayout* p = &s->layout;
    // The channels of this half lie side by side in a line: the half's span of them is read, and,
    // for the sums, the line's y and size before them.
    int lo = 7, hi = -1;
    for (int c = 0; c < p->channels; c++)
        if ((p->slot[c] >= 4) == (half == 1)) {
            lo = std::min(lo, c);
            hi = std::max(hi, c);
        }
    const float* source[4] = {0, 0, 0, 0};
    static const float zeros[renderWidth] = {};
    source[3] = zeros;   // the odd half's A, hashed as 0
    float line[2 + 7 * renderWidth];
    float values[renderWidth * 4];
    size_t plane = (size_t)w;
    size_t skip = half == 0 ? 0 : 8 + (size_t)lo * plane * sizeof(float);
    size_t bytes = (half == 0 ? 8 : 0) + (size_t)(hi - lo + 1) * plane * sizeof(float);
    const float* planes = line + (half == 0 ? 2 : 0);
    for (int c = lo; c <= hi; c++)
        if ((p->slot[c] >= 4) == (half == 1))
            source[p->slot[c] - 4 * half] = planes + (size_t)(c - lo) * plane;
    for (int y = row; y < row + rows; y++) {
        // The buffer's row y, bottom-up, is the file's line h - 1 - y.
        int k = h - 1 - y;
        if (!readAt(s->fd, (char*)line, bytes, p->first + p->block * k + skip)) {
            *why = errno ? std::string("it cannot be read: ") + strerror(errno) : "it is damaged or cut short: it ends inside its pixels";
            return 0;
        }
        if (half == 0 && !lineStartHolds((const unsigned char*)line, p, w, k)) {
            *why = "it is damaged: line " + std::to_string(k) + " does not say the place the file's offset table gives it";
            return 0;
        }
        size_t count = (size_t)w * 4;
        interleaveRow(source, w, values);
        if (f->info.hasChecksum)
            addToChecksum(&s->checksum, values, count * sizeof(float));
        if (addRow(values, count, total + (size_t)(y - row) * count) && s->notFinite[half] < 0)
            for (size_t i = 0; i < count; i++)
                if (!isfinite(values[i])) {
                    s->notFinite[half] = (long long)y * w * 4 + (long long)i;
                    break;
                }
        s->nextRow[half] = y + 1;
    }
    return 1;
}

int closeSumLines(SumLines* f, std::string* why)
{
    SumLinesState* s = f->state;
    if (!s)
        return 1;
    f->state = 0;
    close(s->fd);
    std::string checksum = f->info.hasChecksum ? endChecksum(&s->checksum) : "";
    int whole = s->nextRow[0] == f->info.region.h && (!f->info.hasOdd || s->nextRow[1] == f->info.region.h);
    long long sumsBad = s->notFinite[0], oddBad = s->notFinite[1];
    std::string stored = s->stored;
    delete s;
    if (!whole) {
        *why = "it was not read to its end";
        return 0;
    }
    if (f->info.hasChecksum && checksum != stored) {
        *why = checksumMismatch;
        return 0;
    }
    if (sumsBad >= 0 || oddBad >= 0) {
        *why = sumsBad >= 0 ? notFinite(&f->info.region, sumsBad, "") : notFinite(&f->info.region, oddBad, oddWhat);
        return 0;
    }
    return 1;
}

std::string olderSumFileNotice(const char* path, const SumInfo* info)
{
    if (info->hasChecksum)
        return "";
    return std::string(path) + " is an older sum file (format 1) with no checksum: its pixels are read unchecked, "
                               "and it has no odd-pass half sum";
}

// A features file: the header attributes that make it one, and its channels, plane by plane.
static const char featuresFormatName[] = "lumarqFeaturesFormat";
static const char featuresFingerprintName[] = "lumarqFeaturesFingerprint";
static const char* const featureChannel[featureChannels] = {
    "albedo.R", "albedo.G", "albedo.B", "albedo.lampShare",  // plane 0: albedo, share of positions on a lamp
    "normal.X", "normal.Y", "normal.Z", "distance",          // plane 1: mean normal, mean distance
    "known.R",  "known.G",  "known.B",  "lamp.cover",        // plane 2: the light known exactly, the lamps' cover
};

// Channel k of a features buffer: plane k / 4, component k % 4.
static Imf::Slice featureSlice(float* features, const FrameRegion* r, int k)
{
    return bottomUpSlice(features + (size_t)(k / 4) * r->w * r->h * 4, r, k % 4, 4);
}

static std::string featureChecksum(const FrameRegion* r, const float* features)
{
    ChecksumStream stream;
    beginChecksum(&stream, checksumXxh3);
    addToChecksum(&stream, features, (size_t)r->w * r->h * featureChannels * sizeof(float));
    return endChecksum(&stream);
}

int writeFeatureFile(const char* path, const FeatureInfo* info, const float* features, std::string* why)
{
    Imf::Header header = frameHeader(&info->region);
    Imf::FrameBuffer frame;
    for (int k = 0; k < featureChannels; k++) {
        header.channels().insert(featureChannel[k], Imf::Channel(Imf::FLOAT));
        frame.insert(featureChannel[k], featureSlice((float*)features, &info->region, k));
    }
    header.insert(featuresFormatName, Imf::IntAttribute(featureFileFormat));
    header.insert(featuresFingerprintName, Imf::StringAttribute(info->fingerprint));
    header.insert(checksumName, Imf::StringAttribute(featureChecksum(&info->region, features)));
    return replaceFile(path, header, frame, info->region.h, why);
}

// Everything a features file's header must say, and that it is the one `want` describes, before
// a single pixel is read.
static int checkFeatureHeader(const Imf::Header& header, const FeatureInfo* want, std::string* why)
{
    if (header.hasType() && Imf::isDeepData(header.type())) {
        *why = "it is a deep OpenEXR file, not a lumarq features file";
        return 0;
    }
    const Imf::IntAttribute* format = header.findTypedAttribute<Imf::IntAttribute>(featuresFormatName);
    const Imf::StringAttribute* fingerprint = textAttribute(header, featuresFingerprintName);
    const Imf::StringAttribute* checksum = textAttribute(header, checksumName);
    if (!format || !fingerprint || !checksum) {
        *why = "it is an OpenEXR file but not a lumarq features file (it has no features format, fingerprint or "
               "checksum)";
        return 0;
    }
    if (format->value() != featureFileFormat) {
        *why = "it is in features file format " + std::to_string(format->value()) + ", and this lumarq reads format " +
               std::to_string((int)featureFileFormat);
        return 0;
    }
    if (checksumKind(checksum->value()) != checksumXxh3) {
        *why = "its checksum " + quoted(checksum->value()) + " is not \"xxh3-128:\" and 32 hexadecimal digits";
        return 0;
    }
    Imath::Box2i display = header.displayWindow(), data = header.dataWindow();
    if (display.min.x != 0 || display.min.y != 0 || display.max.x != (int)renderWidth - 1 ||
        display.max.y != (int)renderHeight - 1) {
        *why = "its frame is not the 1920 x 1080 frame";
        return 0;
    }
    FrameRegion held = {data.min.x, (int)renderHeight - 1 - data.max.y, data.max.x - data.min.x + 1,
                        data.max.y - data.min.y + 1};
    const FrameRegion& r = want->region;
    if (held.x != r.x || held.y != r.y || held.w != r.w || held.h != r.h) {
        *why = "it holds the features of the region " + std::to_string(held.x) + "," + std::to_string(held.y) + "," +
               std::to_string(held.w) + "," + std::to_string(held.h) + ", not this run's " + std::to_string(r.x) +
               "," + std::to_string(r.y) + "," + std::to_string(r.w) + "," + std::to_string(r.h);
        return 0;
    }
    if (fingerprint->value() != want->fingerprint) {
        *why = "it was drawn by another shader, glyph atlas or features program (fingerprint " +
               quoted(fingerprint->value()) + "; this run's is " + want->fingerprint + ")";
        return 0;
    }
    int found = 0, count = 0;
    for (Imf::ChannelList::ConstIterator c = header.channels().begin(); c != header.channels().end(); ++c, count++)
        for (int k = 0; k < featureChannels; k++)
            if (strcmp(c.name(), featureChannel[k]) == 0 && c.channel().type == Imf::FLOAT &&
                c.channel().xSampling == 1 && c.channel().ySampling == 1)
                found |= 1 << k;
    if (count != featureChannels || found != (1 << featureChannels) - 1) {
        *why = "its channels are not the features' twelve 32-bit float channels";
        return 0;
    }
    return 1;
}

int featureFileReplaceable(const char* path, std::string* why)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return 1;  // nothing there to lose; what cannot be written is told with the other outputs
    FILE* file = fopen(path, "rb");
    if (!file) {
        *why = std::string("it cannot be read (") + strerror(errno) + "), so whether it holds features cannot be told";
        return 0;
    }
    // The attribute that makes a file a features file, as a header stores it: name, type name. A
    // header a flipped bit has spoilt elsewhere still carries it, so such a file is still redrawn.
    static const char mark[] = "lumarqFeaturesFormat\0int";
    static char head[65536];
    size_t got = fread(head, 1, sizeof head, file);
    fclose(file);
    static const unsigned char magic[4] = {0x76, 0x2f, 0x31, 0x01};
    if (got < sizeof magic || memcmp(head, magic, sizeof magic) != 0) {
        *why = "it is not an OpenEXR file";
        return 0;
    }
    if (std::search(head, head + got, mark, mark + sizeof mark) == head + got) {
        *why = "it is an OpenEXR file but not a lumarq features file";
        return 0;
    }
    return 1;
}

int readFeatureFile(const char* path, const FeatureInfo* want, float* features, std::string* why)
{
    std::string stored;
    int read = withExrFile(path, why, [&](int, uint64_t, Imf::InputFile& file) {
        if (!checkFeatureHeader(file.header(), want, why))
            return 0;
        Imf::FrameBuffer frame;
        for (int k = 0; k < featureChannels; k++)
            frame.insert(featureChannel[k], featureSlice(features, &want->region, k));
        file.setFrameBuffer(frame);
        Imath::Box2i data = file.header().dataWindow();
        file.readPixels(data.min.y, data.max.y);
        stored = textAttribute(file.header(), checksumName)->value();
        return 1;
    });
    if (read && featureChecksum(&want->region, features) != stored) {
        *why = "its pixels do not match its checksum: the file was damaged after it was written";
        return 0;
    }
    return read;
}
