#include "image/sum_lines.h"

#include <errno.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "image/checksum.h"
#include "image/exr_frame.h"
#include "image/exr_stream.h"
#include "image/scanline.h"
#include "image/sum_format.h"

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
        if (!plainLayout(fd, size, file.header(), &f->info.region, sumChannel, 7, &s->layout))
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
    static const float zeros[frameWidth] = {};
    source[3] = zeros;   // the odd half's A, hashed as 0
    float line[2 + 7 * frameWidth];
    float values[frameWidth * 4];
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
