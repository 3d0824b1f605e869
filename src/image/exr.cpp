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
#include <stdexcept>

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
static const char checksumPrefix[] = "sha256:";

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

// "sha256:" and the hex digest of the sums as held in memory, rows bottom-up, RGBA per pixel,
// then the odd half the same way with its unused A as 0, so what a file carries in A there
// does not matter. The pixels are hashed a row at a time through a small copy for the odd half.
static std::string pixelChecksum(const FrameRegion* r, const float* sums, const float* odd)
{
    size_t rowValues = (size_t)r->w * 4;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), 0);
    EVP_DigestUpdate(context, sums, rowValues * r->h * sizeof(float));
    if (odd) {
        static float row[renderWidth * 4];
        for (int y = 0; y < r->h; y++) {
            memcpy(row, odd + y * rowValues, rowValues * sizeof(float));
            for (int x = 0; x < r->w; x++)
                row[x * 4 + 3] = 0.0f;
            EVP_DigestUpdate(context, row, rowValues * sizeof(float));
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context, digest, &size);
    EVP_MD_CTX_free(context);
    std::string text = checksumPrefix;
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
    if (checksum && (checksum->value().size() != sizeof checksumPrefix - 1 + 64 ||
                     checksum->value().compare(0, sizeof checksumPrefix - 1, checksumPrefix) ||
                     checksum->value().find_first_not_of("0123456789abcdef", sizeof checksumPrefix - 1) !=
                         std::string::npos)) {
        *why = "its checksum " + quoted(checksum->value()) + " is not \"sha256:\" and 64 hexadecimal digits";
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
            file.setFrameBuffer(frame);
            Imath::Box2i data = file.header().dataWindow();
            file.readPixels(data.min.y, data.max.y);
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
    if (info->hasChecksum && pixelChecksum(&info->region, sums, info->hasOdd ? odd : 0) != stored) {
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
