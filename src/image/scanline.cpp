#include "image/scanline.h"

#include <string.h>

#include <OpenEXR/ImfChannelList.h>
#include <algorithm>
#include <vector>

#include "image/exr_stream.h"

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

int plainLayout(int fd, uint64_t fileSize, const Imf::Header& header, const FrameRegion* r, const char* const* names,
                int count, PlainLayout* p)
{
    if (header.compression() != Imf::NO_COMPRESSION || header.lineOrder() != Imf::INCREASING_Y ||
        header.hasTileDescription())
        return 0;
    unsigned char start[8];
    // Version 2, single part, scanlines, no deep data; long names allowed.
    if (!readAt(fd, (char*)start, 8, 0) || (littleEndian32(start + 4) & ~0x400u) != 2)
        return 0;
    // The file's channels in its own order (sorted by name), each to its place among the names;
    // the header check has vouched for the set.
    p->channels = 0;
    for (Imf::ChannelList::ConstIterator c = header.channels().begin(); c != header.channels().end(); ++c) {
        int k = 0;
        while (k < count && strcmp(c.name(), names[k]))
            k++;
        if (k == count || p->channels == count || p->channels == plainChannelsMost || c.channel().type != Imf::FLOAT)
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
    p->top = frameHeight - r->y - r->h;
    return 1;
}

bool lineStartHolds(const unsigned char* b, const PlainLayout* p, int w, int k)
{
    return (int32_t)littleEndian32(b) == p->top + k && littleEndian32(b + 4) == (uint64_t)w * p->channels * sizeof(float);
}

int readPlainLines(int fd, uint64_t fileSize, const Imf::Header& header, const FrameRegion* r, const char* const* names,
                   int count, float* const* wanted)
{
    PlainLayout p;
    if (!plainLayout(fd, fileSize, header, r, names, count, &p))
        return 0;
    int w = r->w, h = r->h;
    float* target[plainChannelsMost];
    for (int c = 0; c < p.channels; c++)
        target[c] = wanted[p.slot[c]];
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
