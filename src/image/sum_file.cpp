/*
 * Writes raw pass sums to OpenEXR files and reads them back, with what is needed to resume or
 * merge them kept in header attributes. Writing hashes the buffers first, so the digest goes into
 * the header ahead of the pixels. Reading goes through withSumFile, which turns the header into a
 * SumInfo and refuses a bad one before its work callback sees any pixels. The later steps lean on
 * that order: they use the format, region and hasOdd found there. Once the pixels are in memory,
 * readSumFile compares their digest with the stored one and then looks for values that are not
 * finite.
 */
#include "image/sum_file.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFloatAttribute.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfPartType.h>

#include "image/checksum.h"
#include "image/exr_frame.h"
#include "image/exr_stream.h"
#include "image/scanline.h"
#include "image/sum_format.h"

// The header attributes that make an OpenEXR file a sum file, beside checksumName.
static const char passesName[] = "lumarqPasses";
static const char passCountName[] = "lumarqPassCount";
static const char versionName[] = "lumarqVersion";
static const char fingerprintName[] = "lumarqFingerprint";
static const char rendererName[] = "lumarqRenderer";
static const char formatName[] = "lumarqFormat";
static const char noiseName[] = "lumarqNoise";
static const char mappingName[] = "lumarqPassMapping";

// The order carries meaning: index k below 4 is component k of the sums and k from 4 on is
// component k - 4 of the odd half. checkSumChannels also uses k as a bit number, and takes just
// the first four names for a format 1 file.
const char* const sumChannel[7] = {"R", "G", "B", "A", "odd.R", "odd.G", "odd.B"};

// The trailing space matters, as notFinite puts this straight between "its " and "pixel at".
const char oddWhat[] = "odd-pass half sum's ";
const char checksumMismatch[] =
    "its pixels do not match its checksum: the file was damaged after it was written; draw or copy it again";

// The odd half of a file when the caller does not want it: the checksum covers it all the same.
static float oddScratch[frameWidth * frameHeight * 4];

// The prefix and the hex digest of the sums as held in memory, rows bottom-up, RGBA per pixel,
// then the odd half the same way with its unused A as 0, so what a file carries in A there does
// not matter. The odd half is hashed a row at a time through a copy of the caller's own, so that
// readers in several threads do not share it.
static std::string pixelChecksum(const FrameRegion* r, const float* sums, const float* odd, int kind = checksumXxh3)
{
    size_t rowValues = (size_t)r->w * 4;
    // Holds one row of a full frame, so the region must be no wider than frameWidth.
    float row[frameWidth * 4];
    ChecksumStream stream;
    beginChecksum(&stream, kind);
    addToChecksum(&stream, sums, rowValues * r->h * sizeof(float));
    // A null odd adds nothing to the hash, so a file without the half is hashed over its RGBA sums
    // alone.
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
    // From here on the pointer alone decides both the number of channels and what is hashed, so a
    // buffer passed while hasOdd is false is neither written nor covered by the checksum.
    if (!info->hasOdd)
        odd = 0;
    Imf::Header header = frameHeader(&info->region);
    Imf::FrameBuffer frame;
    for (int k = 0; k < (odd ? 7 : 4); k++) {
        header.channels().insert(sumChannel[k], Imf::Channel(Imf::FLOAT));
        // For example, k = 5 is odd.G, component 5 % 4 = 1 of the odd buffer. The loop ends at 6,
        // so the odd half's unused A never gets a channel.
        frame.insert(sumChannel[k], bottomUpSlice((float*)(k < 4 ? sums : odd), &info->region, k % 4, 4));
    }
    header.insert(formatName, Imf::IntAttribute(sumFileFormat));
    header.insert(checksumName, Imf::StringAttribute(pixelChecksum(&info->region, sums, odd)));
    header.insert(passesName, Imf::StringAttribute(formatPassSet(&info->passes)));
    // Repeats what the pass list already implies, so that checkHeader can compare the two and
    // refuse a file where they differ.
    header.insert(passCountName, Imf::IntAttribute((int)passSetSize(&info->passes)));
    header.insert(versionName, Imf::StringAttribute(info->version));
    header.insert(fingerprintName, Imf::StringAttribute(info->fingerprint));
    header.insert(rendererName, Imf::StringAttribute(info->renderer));
    // An unknown noise is left out rather than stored as a negative number; checkHeader turns the
    // missing attribute back into -1.
    if (info->noise >= 0.0f)
        header.insert(noiseName, Imf::FloatAttribute(info->noise));
    if (info->mapping[0])
        header.insert(mappingName, Imf::StringAttribute(info->mapping));
    return replaceFile(path, header, frame, info->region.h, why);
}

// Cuts text that does not fit and always ends it with a zero: a 32-byte field keeps at most 31
// characters. An overlong version, renderer or mapping is thus shortened, not refused.
static void copyText(char* to, int size, const std::string& from)
{
    snprintf(to, size, "%s", from.c_str());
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
        // A missing attribute passes here; checkSumAttributes decides which ones a file cannot do
        // without.
        if (a != header.end() && strcmp(a.attribute().typeName(), e.type)) {
            *why = std::string("its header attribute ") + e.name + " is of type " + a.attribute().typeName() +
                   ", where a sum file has " + e.said + ": it was not written by lumarq";
            return 0;
        }
    }
    return 1;
}

// That the header makes the file a sum file in a format this build reads, with its checksum when
// the format has one: info->format and info->hasChecksum.
static int checkSumAttributes(const Imf::Header& header, SumInfo* info, std::string* why)
{
    if (header.hasType() && Imf::isDeepData(header.type())) {
        *why = "it is a deep OpenEXR file (several samples per pixel), not a lumarq sum file";
        return 0;
    }
    // Must come before the typed lookups below. They give null for an attribute of another type
    // just as for a missing one, so a format stored as text would otherwise pass for format 1.
    if (!checkAttributeTypes(header, why))
        return 0;
    if (!textAttribute(header, passesName) || !header.findTypedAttribute<Imf::IntAttribute>(passCountName) ||
        !textAttribute(header, fingerprintName)) {
        *why = "it is an OpenEXR file but not a lumarq sum file (it has no pass list or fingerprint)";
        return 0;
    }
    const Imf::IntAttribute* format = header.findTypedAttribute<Imf::IntAttribute>(formatName);
    info->format = format ? format->value() : 1;
    // Format 1 is known by the attribute's absence, so a file that states 1 is refused like one
    // that states 0. A 3 is refused too, with the advice to use a newer build.
    if (format && (info->format < 2 || info->format > sumFileFormat)) {
        *why = "it says it is in sum file format " + std::to_string(info->format) + ", which this lumarq does not read" +
               (info->format > sumFileFormat ? " (it reads formats 1 to " + std::to_string((int)sumFileFormat) +
                                                   "): read it with a newer lumarq"
                                             : "");
        return 0;
    }
    const Imf::StringAttribute* checksum = textAttribute(header, checksumName);
    // Set by the checksum's presence, not by the format: a format 1 file that does carry one is
    // verified as well.
    info->hasChecksum = checksum != 0;
    if (info->format >= 2 && !checksum) {
        *why = "it is in sum file format 2 but has no checksum, which every such file carries: its header is damaged";
        return 0;
    }
    // Settled here because readSumFile later picks the hash from this text's kind without testing
    // it again.
    if (checksum && checksumKind(checksum->value()) < 0) {
        *why = "its checksum " + quoted(checksum->value()) +
               " is not \"xxh3-128:\" and 32 hexadecimal digits, nor \"sha256:\" and 64";
        return 0;
    }
    return 1;
}

// R, G, B, A always; odd.R, odd.G, odd.B all three or none, and only from format 2 on:
// info->hasOdd.
static int checkSumChannels(const Imf::Header& header, SumInfo* info, std::string* why)
{
    // In format 1 the odd names are not known, so a channel odd.R there is refused as a stray one.
    int known = info->format >= 2 ? 7 : 4;
    int found = 0;
    for (Imf::ChannelList::ConstIterator c = header.channels().begin(); c != header.channels().end(); ++c) {
        int k = 0;
        while (k < known && strcmp(c.name(), sumChannel[k]))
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
        // Bit k stands for sumChannel[k]: R, G, B and A give 15, and all seven give 127, whose
        // upper part 127 >> 4 is 7.
        found |= 1 << k;
    }
    if ((found & 15) != 15) {
        *why = "it lacks one of the channels R, G, B and A";
        return 0;
    }
    // With odd.R and odd.B but no odd.G the upper part is 5, neither none nor all.
    if ((found >> 4) != 0 && (found >> 4) != 7) {
        *why = "it has only some of the odd-pass half sum's channels odd.R, odd.G and odd.B";
        return 0;
    }
    info->hasOdd = (found >> 4) == 7;
    return 1;
}

// Everything a sum file's header must say before a single pixel is read.
static int checkHeader(const Imf::Header& header, SumInfo* info, std::string* why)
{
    FrameRegion region;
    // The attributes go first because checkSumChannels needs info->format, and because the pass
    // list, pass count and fingerprint are used below without a null test.
    if (!checkSumAttributes(header, info, why) || !headerRegion(header, &region, why) ||
        !checkSumChannels(header, info, why))
        return 0;
    if (!parsePassSet(textAttribute(header, passesName)->value().c_str(), &info->passes, why))
        return 0;
    int count = header.findTypedAttribute<Imf::IntAttribute>(passCountName)->value();
    if (passSetSize(&info->passes) != count) {
        *why = "it says it holds " + std::to_string(count) + " passes but lists " +
               std::to_string(passSetSize(&info->passes));
        return 0;
    }
    const std::string& digest = textAttribute(header, fingerprintName)->value();
    // Exactly 64 lowercase digits, so the copy below fits its 72-byte field uncut.
    if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
        *why = "its fingerprint " + quoted(digest) + " is not 64 hexadecimal digits";
        return 0;
    }
    info->region = region;
    copyText(info->fingerprint, sizeof info->fingerprint, digest);
    const Imf::StringAttribute* version = textAttribute(header, versionName);
    const Imf::StringAttribute* renderer = textAttribute(header, rendererName);
    const Imf::FloatAttribute* noise = header.findTypedAttribute<Imf::FloatAttribute>(noiseName);
    const Imf::StringAttribute* mapping = textAttribute(header, mappingName);
    copyText(info->version, sizeof info->version, version ? version->value() : "unknown");
    copyText(info->renderer, sizeof info->renderer, renderer ? renderer->value() : "unknown");
    // An infinite or NaN estimate counts as unknown, like a missing one.
    info->noise = noise && isfinite(noise->value()) ? noise->value() : -1.0f;
    copyText(info->mapping, sizeof info->mapping, mapping ? mapping->value() : "");
    return 1;
}

// The work runs only after the header has passed, so it may rely on *info. Its own 0 becomes the
// result, and it must then set *why itself.
int withSumFile(const char* path, SumInfo* info, std::string* why,
                const std::function<int(int fd, uint64_t size, Imf::InputFile& file)>& work)
{
    return withExrFile(path, why, [&](int fd, uint64_t size, Imf::InputFile& file) {
        return checkHeader(file.header(), info, why) && work(fd, size, file);
    });
}

// Undoes the buffer's layout, four values to a pixel and rows from the bottom. In a region at (10,
// 20) that is 100 wide, value 1234 belongs to pixel 308, row 3 and column 8, and is reported as
// (18, 23).
std::string notFinite(const FrameRegion* r, long long i, const char* what)
{
    long long pixel = i / 4;
    int x = r->x + (int)(pixel % r->w);
    int y = r->y + (int)(pixel / r->w);
    return "its " + std::string(what) + "pixel at (" + std::to_string(x) + ", " + std::to_string(y) + ") is not finite";
}

// Stops at the first bad value. `channels` is 4 for the sums and 3 for the odd half, whose fourth
// value is skipped, but i still counts all four so that notFinite can place it.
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

// The pixels of an open sum file whose header is checked: straight from the file when it is laid
// out as this build writes it, through the library otherwise.
static void readSumPixels(int fd, uint64_t size, Imf::InputFile& file, const SumInfo* info, float* sums, float* odd)
{
    int channels = info->hasOdd ? 7 : 4;
    float* target[7];
    // Each target is the address of its component in the first pixel; the reader steps four floats
    // from there. For k = 6 that is odd + 2.
    for (int k = 0; k < channels; k++)
        target[k] = (k < 4 ? sums : odd) + k % 4;
    // A 0 may come after some lines were already copied. That does no harm, because the library
    // then reads the whole data window into the same buffers.
    if (readPlainLines(fd, size, file.header(), &info->region, sumChannel, channels, target))
        return;
    Imf::FrameBuffer frame;
    for (int k = 0; k < channels; k++)
        frame.insert(sumChannel[k], bottomUpSlice(k < 4 ? sums : odd, &info->region, k % 4, 4));
    file.setFrameBuffer(frame);
    Imath::Box2i data = file.header().dataWindow();
    file.readPixels(data.min.y, data.max.y);
}

int readSumFile(const char* path, SumInfo* info, float* sums, float* odd, std::string* why)
{
    // Keeps the digest beyond the callback, since the comparison is made after withSumFile has
    // returned.
    std::string stored;
    int read = withSumFile(path, info, why, [&](int fd, uint64_t size, Imf::InputFile& file) {
        // A null sums asks for the header alone: success here means *info is filled, and no pixel
        // has been checked.
        if (!sums)
            return 1;
        // Changes the captured parameter itself, so the steps after the callback also work on the
        // scratch buffer.
        if (info->hasOdd && !odd)
            odd = oddScratch;
        readSumPixels(fd, size, file, info, sums, odd);
        if (info->hasChecksum)
            stored = textAttribute(file.header(), checksumName)->value();
        return 1;
    });
    if (!read || !sums)
        return read;
    // The file has no A for the odd half, so those values are set here and the caller never sees
    // what its buffer held before.
    if (info->hasOdd)
        for (long long i = 3; i < (long long)info->region.w * info->region.h * 4; i += 4)
            odd[i] = 0.0f;
    // Hashes with the kind the file names, so sha256 files verify as well as xxh3 ones; the prefix
    // is part of the compared text. On a mismatch the buffers already hold the refused pixels, so
    // the caller must not use them.
    if (info->hasChecksum && pixelChecksum(&info->region, sums, info->hasOdd ? odd : 0, checksumKind(stored)) != stored) {
        *why = checksumMismatch;
        return 0;
    }
    // Comes after the checksum, so damage is reported as damage, and a bad value named here was
    // already there when the digest was made, if the file has one.
    return checkFinite(&info->region, sums, 4, "", why) &&
           (!info->hasOdd || checkFinite(&info->region, odd, 3, oddWhat, why));
}

std::string olderSumFileNotice(const char* path, const SumInfo* info)
{
    // Goes by the checksum, not the format number, so a format 1 file that was verified gives no
    // notice.
    if (info->hasChecksum)
        return "";
    return std::string(path) + " is an older sum file (format 1) with no checksum: its pixels are read unchecked, "
                               "and it has no odd-pass half sum";
}
