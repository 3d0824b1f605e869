#include "image/exr.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdint.h>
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
#include <algorithm>
#include <functional>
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

// The prefix and the hex digest of the sums as held in memory, rows bottom-up, RGBA per pixel,
// then the odd half the same way with its unused A as 0, so what a file carries in A there does
// not matter. The odd half is hashed a row at a time through a copy of the caller's own, so that
// readers in several threads do not share it.
static std::string pixelChecksum(const FrameRegion* r, const float* sums, const float* odd, int kind = checksumXxh3)
{
    size_t rowValues = (size_t)r->w * 4;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    float row[renderWidth * 4];
    auto oddRows = [&](const std::function<void(const float*, size_t)>& update) {
        for (int y = 0; odd && y < r->h; y++) {
            memcpy(row, odd + y * rowValues, rowValues * sizeof(float));
            for (int x = 0; x < r->w; x++)
                row[x * 4 + 3] = 0.0f;
            update(row, rowValues * sizeof(float));
        }
    };
    if (kind == checksumSha256) {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_sha256(), 0);
        EVP_DigestUpdate(context, sums, rowValues * r->h * sizeof(float));
        oddRows([&](const float* p, size_t n) { EVP_DigestUpdate(context, p, n); });
        EVP_DigestFinal_ex(context, digest, &size);
        EVP_MD_CTX_free(context);
    } else {
        XXH3_state_t* state = XXH3_createState();
        XXH3_128bits_reset(state);
        XXH3_128bits_update(state, sums, rowValues * r->h * sizeof(float));
        oddRows([&](const float* p, size_t n) { XXH3_128bits_update(state, p, n); });
        XXH128_canonical_t canonical;
        XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state));
        XXH3_freeState(state);
        memcpy(digest, canonical.digest, sizeof canonical.digest);
        size = sizeof canonical.digest;
    }
    std::string text = checksumKinds[kind].prefix;
    static const char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < size; i++) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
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

// The pixels of a sum file laid out as writeSumFile lays them out (one part, scanlines of 32-bit
// float channels, no compression, lines top-down each in a block of its own) are copied straight
// from the file into `sums` and `odd`: OpenEXR's general reader spends several times the copy's cost on
// them, and a farm's merge reads hundreds of such files. Every byte that places the pixels is
// checked first: the header's length, each entry of the line offset table, each line's y and
// size. 1 when read; 0 when the file is laid out in any other way, left to the library then.
static int readPlainLines(int fd, uint64_t fileSize, const Imf::Header& header, const FrameRegion* r, float* sums,
                          float* odd)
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
    float* target[7];
    int channels = 0;
    for (Imf::ChannelList::ConstIterator c = header.channels().begin(); c != header.channels().end(); ++c) {
        int k = 0;
        while (k < 7 && strcmp(c.name(), names[k]))
            k++;
        if (k == 7 || channels == 7 || c.channel().type != Imf::FLOAT || (k >= 4 && !odd))
            return 0;
        target[channels++] = k < 4 ? sums + k : odd + (k - 4);
    }
    uint64_t table = headerLength(fd, fileSize);
    if (table == 0)
        return 0;
    int w = r->w, h = r->h;
    uint64_t lineBytes = (uint64_t)w * channels * sizeof(float), block = 8 + lineBytes;
    uint64_t first = table + 8 * (uint64_t)h;
    if (first + block * h > fileSize)
        return 0;
    std::vector<uint64_t> offsets((size_t)h);
    if (!readAt(fd, (char*)offsets.data(), 8 * (size_t)h, table))
        return 0;
    for (int k = 0; k < h; k++)
        if (offsets[k] != first + block * k)
            return 0;
    int top = (int)renderHeight - r->y - r->h;   // the file's y of its first line
    enum { chunkLines = 16 };
    std::vector<unsigned char> chunk((size_t)(block * chunkLines));
    for (int k0 = 0; k0 < h; k0 += chunkLines) {
        int lines = std::min((int)chunkLines, h - k0);
        if (!readAt(fd, (char*)chunk.data(), (size_t)(block * lines), first + block * k0))
            return 0;
        for (int j = 0; j < lines; j++) {
            const unsigned char* b = chunk.data() + block * j;
            int k = k0 + j;
            if ((int32_t)littleEndian32(b) != top + k || littleEndian32(b + 4) != lineBytes)
                return 0;
            // File line k, top-down, is the buffer's row h - 1 - k.
            size_t row = (size_t)(h - 1 - k) * w * 4;
            const unsigned char* values = b + 8;
            for (int c = 0; c < channels; c++, values += (size_t)w * sizeof(float)) {
                float* to = target[c] + row;
                for (int x = 0; x < w; x++)
                    memcpy(to + x * 4, values + x * sizeof(float), sizeof(float));
            }
        }
    }
    return 1;
}

// Pixels that are not finite poison every sum they join; a message names the first.
static int checkFinite(const FrameRegion* r, const float* values, int channels, const char* what, std::string* why)
{
    long long count = (long long)r->w * r->h * 4;
    for (long long i = 0; i < count; i++)
        if (i % 4 < channels && !isfinite(values[i])) {
            long long pixel = i / 4;
            int x = r->x + (int)(pixel % r->w);
            int y = r->y + (int)(pixel / r->w);
            *why = "its " + std::string(what) + "pixel at (" + std::to_string(x) + ", " + std::to_string(y) +
                   ") is not finite";
            return 0;
        }
    return 1;
}

int readSumFile(const char* path, SumInfo* info, float* sums, float* odd, std::string* why)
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
    std::string reason;
    std::string stored;
    try {
        InputStream stream(path, fd, (uint64_t)st.st_size);
        Imf::InputFile file(stream);
        if (!checkHeader(file.header(), info, why)) {
            close(fd);
            return 0;
        }
        if (sums) {
            if (info->hasOdd && !odd)
                odd = oddScratch;
            Imf::FrameBuffer frame;
            const char* channel[4] = {"R", "G", "B", "A"};
            for (int k = 0; k < 4; k++)
                frame.insert(channel[k], bottomUpSlice(sums, &info->region, k, 4));
            for (int k = 0; info->hasOdd && k < 3; k++)
                frame.insert(oddChannel[k], bottomUpSlice(odd, &info->region, k, 4));
            if (!readPlainLines(fd, (uint64_t)st.st_size, file.header(), &info->region, sums, info->hasOdd ? odd : 0)) {
                file.setFrameBuffer(frame);
                Imath::Box2i data = file.header().dataWindow();
                file.readPixels(data.min.y, data.max.y);
            }
            if (info->hasChecksum)
                stored = textAttribute(file.header(), checksumName)->value();
        }
    } catch (const std::exception& e) {
        close(fd);
        reason = e.what();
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
    if (!sums)
        return 1;
    if (info->hasOdd)
        for (long long i = 3; i < (long long)info->region.w * info->region.h * 4; i += 4)
            odd[i] = 0.0f;
    if (info->hasChecksum && pixelChecksum(&info->region, sums, info->hasOdd ? odd : 0, checksumKind(stored)) != stored) {
        *why = "its pixels do not match its checksum: the file was damaged after it was written; draw or copy it again";
        return 0;
    }
    return checkFinite(&info->region, sums, 4, "", why) &&
           (!info->hasOdd || checkFinite(&info->region, odd, 3, "odd-pass half sum's ", why));
}

std::string olderSumFileNotice(const char* path, const SumInfo* info)
{
    if (info->hasChecksum)
        return "";
    return std::string(path) + " is an older sum file (format 1) with no checksum: its pixels are read unchecked, "
                               "and it has no odd-pass half sum";
}
