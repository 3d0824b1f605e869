#include "image/feature_file.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfPartType.h>
#include <algorithm>

#include "image/checksum.h"
#include "image/exr_frame.h"
#include "image/exr_stream.h"
#include "image/scanline.h"

// A features file: the header attributes that make it one, beside checksumName, and its channels,
// plane by plane.
static const char featuresFormatName[] = "lumarqFeaturesFormat";
static const char featuresFingerprintName[] = "lumarqFeaturesFingerprint";
static const char* const featureChannel[featureChannels] = {
    "albedo.R", "albedo.G", "albedo.B", "albedo.lampShare",  // plane 0: albedo, share of positions on a lamp
    "normal.X", "normal.Y", "normal.Z", "distance",          // plane 1: mean normal, mean distance
    "known.R",  "known.G",  "known.B",  "lamp.cover",        // plane 2: the light known exactly, the lamps' cover
};

// Channel k of a features buffer: plane k / 4, component k % 4 of its pixels.
static float* featurePlane(float* features, const FrameRegion* r, int k)
{
    return features + (size_t)(k / 4) * r->w * r->h * 4;
}

static Imf::Slice featureSlice(float* features, const FrameRegion* r, int k)
{
    return bottomUpSlice(featurePlane(features, r, k), r, k % 4, 4);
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
// a single pixel is read. With `told`, any region and fingerprint are taken and told there instead.
static int checkFeatureHeader(const Imf::Header& header, const FeatureInfo* want, std::string* why,
                              FeatureInfo* told = 0)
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
    FrameRegion held;
    if (!headerRegion(header, &held, why))
        return 0;
    if (told && fingerprint->value().size() >= sizeof told->fingerprint) {
        *why = "its fingerprint " + quoted(fingerprint->value()) + " is longer than any this lumarq writes";
        return 0;
    }
    if (told) {
        told->region = held;
        snprintf(told->fingerprint, sizeof told->fingerprint, "%s", fingerprint->value().c_str());
        want = told;
    }
    if (!sameRegion(held, want->region)) {
        *why = "it holds the features of the region " + describeRegion(held) + ", not this run's " +
               describeRegion(want->region);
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
    std::string reason;
    int fd = openInputFile(path, &st, &reason);
    if (fd < 0) {
        *why = "it cannot be read (" + reason + "), so whether it holds features cannot be told";
        return 0;
    }
    // The attribute that makes a file a features file, as a header stores it: name, type name. A
    // header a flipped bit has spoilt elsewhere still carries it, so such a file is still redrawn.
    static const char mark[] = "lumarqFeaturesFormat\0int";
    static char head[65536];
    size_t got = (size_t)st.st_size < sizeof head ? (size_t)st.st_size : sizeof head;
    if (!readAt(fd, head, got, 0))
        got = 0;
    close(fd);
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

// Reads the file into `features` when its header passes the check, then its checksum; with
// `found`, of whatever region and fingerprint the header tells.
static int readChecked(const char* path, const FeatureInfo* want, FeatureInfo* found, float* features,
                       std::string* why)
{
    std::string stored;
    int read = withExrFile(path, why, [&](int fd, uint64_t size, Imf::InputFile& file) {
        if (!checkFeatureHeader(file.header(), want, why, found))
            return 0;
        want = found ? found : want;
        // Straight from the file when it is laid out as this build writes it, as a sum file is.
        float* target[featureChannels];
        for (int k = 0; k < featureChannels; k++)
            target[k] = featurePlane(features, &want->region, k) + k % 4;
        if (!readPlainLines(fd, size, file.header(), &want->region, featureChannel, featureChannels, target)) {
            Imf::FrameBuffer frame;
            for (int k = 0; k < featureChannels; k++)
                frame.insert(featureChannel[k], featureSlice(features, &want->region, k));
            file.setFrameBuffer(frame);
            Imath::Box2i data = file.header().dataWindow();
            file.readPixels(data.min.y, data.max.y);
        }
        stored = textAttribute(file.header(), checksumName)->value();
        return 1;
    });
    if (read && featureChecksum(&want->region, features) != stored) {
        *why = "its pixels do not match its checksum: the file was damaged after it was written";
        return 0;
    }
    return read;
}

int readFeatureFile(const char* path, const FeatureInfo* want, float* features, std::string* why)
{
    return readChecked(path, want, 0, features, why);
}

int readAnyFeatureFile(const char* path, FeatureInfo* found, float* features, std::string* why)
{
    return readChecked(path, 0, found, features, why);
}
