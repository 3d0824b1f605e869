#include "image/exr.h"

#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Imath/ImathBox.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <stdexcept>

#include "gpu/settings.h"
#include "image/output.h"

// The header attributes that make an OpenEXR file a sum file.
static const char passesName[] = "lumarqPasses";
static const char passCountName[] = "lumarqPassCount";
static const char versionName[] = "lumarqVersion";
static const char fingerprintName[] = "lumarqFingerprint";
static const char rendererName[] = "lumarqRenderer";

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

int writeSumFile(const char* path, const SumInfo* info, const float* sums, std::string* why)
{
    Imf::Header header = frameHeader(&info->region);
    Imf::FrameBuffer frame;
    const char* channel[4] = {"R", "G", "B", "A"};
    for (int k = 0; k < 4; k++) {
        header.channels().insert(channel[k], Imf::Channel(Imf::FLOAT));
        frame.insert(channel[k], bottomUpSlice((float*)sums, &info->region, k, 4));
    }
    header.insert(passesName, Imf::StringAttribute(formatPassSet(&info->passes)));
    header.insert(passCountName, Imf::IntAttribute((int)passSetSize(&info->passes)));
    header.insert(versionName, Imf::StringAttribute(info->version));
    header.insert(fingerprintName, Imf::StringAttribute(info->fingerprint));
    header.insert(rendererName, Imf::StringAttribute(info->renderer));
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

// Everything a sum file's header must say before a single pixel is read.
static int checkHeader(const Imf::Header& header, SumInfo* info, std::string* why)
{
    const Imf::StringAttribute* passes = textAttribute(header, passesName);
    const Imf::IntAttribute* count = header.findTypedAttribute<Imf::IntAttribute>(passCountName);
    const Imf::StringAttribute* fingerprint = textAttribute(header, fingerprintName);
    if (!passes || !count || !fingerprint) {
        *why = "it is an OpenEXR file but not a lumarq sum file (it has no pass list or fingerprint)";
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
    const char* names[4] = {"R", "G", "B", "A"};
    int found = 0;
    for (Imf::ChannelList::ConstIterator c = header.channels().begin(); c != header.channels().end(); ++c) {
        int k = 0;
        while (k < 4 && strcmp(c.name(), names[k]))
            k++;
        if (k == 4) {
            *why = std::string("it has a channel \"") + c.name() + "\" besides R, G, B and A";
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
    if (found != 15) {
        *why = "it lacks one of the channels R, G, B and A";
        return 0;
    }
    if (!parsePassSet(passes->value().c_str(), &info->passes, why))
        return 0;
    if (passSetSize(&info->passes) != count->value()) {
        *why = "it says it holds " + std::to_string(count->value()) + " passes but lists " +
               std::to_string(passSetSize(&info->passes));
        return 0;
    }
    const std::string& digest = fingerprint->value();
    if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
        *why = "its fingerprint \"" + digest.substr(0, 80) + "\" is not 64 hexadecimal digits";
        return 0;
    }
    info->region.x = data.min.x;
    info->region.w = data.max.x - data.min.x + 1;
    info->region.h = data.max.y - data.min.y + 1;
    info->region.y = (int)renderHeight - 1 - data.max.y;
    copyText(info->fingerprint, sizeof info->fingerprint, digest);
    const Imf::StringAttribute* version = textAttribute(header, versionName);
    const Imf::StringAttribute* renderer = textAttribute(header, rendererName);
    copyText(info->version, sizeof info->version, version ? version->value() : "unknown");
    copyText(info->renderer, sizeof info->renderer, renderer ? renderer->value() : "unknown");
    return 1;
}

int readSumFile(const char* path, SumInfo* info, float* sums, std::string* why)
{
    // The library sizes its tables by the header's window: a file claiming a huge one is refused
    // before anything is allocated for it.
    Imf::Header::setMaxImageSize((int)renderWidth, (int)renderHeight);
    Imf::Header::setMaxTileSize((int)renderWidth, (int)renderHeight);
    std::string reason;
    try {
        struct stat st;
        if (stat(path, &st) != 0) {
            *why = strerror(errno);
            return 0;
        }
        if (!S_ISREG(st.st_mode)) {
            *why = "it is not a regular file";
            return 0;
        }
        Imf::InputFile file(path);
        if (!checkHeader(file.header(), info, why))
            return 0;
        if (!sums)
            return 1;
        Imf::FrameBuffer frame;
        const char* channel[4] = {"R", "G", "B", "A"};
        for (int k = 0; k < 4; k++)
            frame.insert(channel[k], bottomUpSlice(sums, &info->region, k, 4));
        file.setFrameBuffer(frame);
        Imath::Box2i data = file.header().dataWindow();
        file.readPixels(data.min.y, data.max.y);
    } catch (const std::exception& e) {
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
    long long values = (long long)info->region.w * info->region.h * 4;
    for (long long i = 0; i < values; i++)
        if (!isfinite(sums[i])) {
            long long pixel = i / 4;
            int x = info->region.x + (int)(pixel % info->region.w);
            int y = info->region.y + (int)(pixel / info->region.w);
            *why = "its pixel at (" + std::to_string(x) + ", " + std::to_string(y) + ") is not finite";
            return 0;
        }
    return 1;
}
