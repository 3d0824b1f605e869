// Reading sum and features files: the plain scanline files lumarq writes are copied straight from
// the file, every other layout goes through OpenEXR's reader, and both give the same pixels to the
// bit. A plain file whose bytes that place the pixels do not add up is refused, not read out of place.
#include "image/exr.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <Imath/ImathBox.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const int frameWidth = 1920, frameHeight = 1080;

// Distinct values in every channel of every pixel of each RGBA plane, so that a value read into
// the wrong channel, pixel, row or plane shows.
std::vector<float> pattern(const FrameRegion& r, int planes = 1)
{
    std::vector<float> sums((size_t)r.w * r.h * 4 * planes);
    for (size_t i = 0; i < sums.size(); i++)
        sums[i] = (float)(i % 4) * 1000.0f + (float)(i / 4) * 0.25f + 0.125f;
    return sums;
}

// `read`, a frame-sized buffer filled with -1 before, holds `written` at its start and nothing past it.
void expectReadAsWritten(const std::vector<float>& read, const std::vector<float>& written)
{
    EXPECT_EQ(memcmp(read.data(), written.data(), written.size() * sizeof(float)), 0);
    size_t past = written.size();
    while (past < read.size() && read[past] == -1.0f)
        past++;
    EXPECT_EQ(past, read.size()) << "a value was written past the region, at " << past;
}

SumInfo infoFor(const FrameRegion& r)
{
    SumInfo info = {};
    info.region = r;
    clearPassSet(&info.passes);
    addPassRange(&info.passes, 1, 4);
    snprintf(info.version, sizeof info.version, "test");
    snprintf(info.fingerprint, sizeof info.fingerprint, "%064d", 7);
    snprintf(info.renderer, sizeof info.renderer, "test");
    info.noise = -1.0f;
    return info;
}

// A sum file written by OpenEXR itself with a layout of the test's choosing: what another tool
// that rewrites the file could leave.
void writeWithLibrary(const fs::path& path, const FrameRegion& r, const std::vector<float>& sums,
                      Imf::Compression compression, Imf::LineOrder order, const std::string& checksum = "")
{
    Imath::Box2i display(Imath::V2i(0, 0), Imath::V2i(frameWidth - 1, frameHeight - 1));
    Imath::Box2i data(Imath::V2i(r.x, frameHeight - r.y - r.h), Imath::V2i(r.x + r.w - 1, frameHeight - r.y - 1));
    Imf::Header header(display, data);
    header.compression() = compression;
    header.lineOrder() = order;
    header.insert("lumarqPasses", Imf::StringAttribute("1-4"));
    header.insert("lumarqPassCount", Imf::IntAttribute(4));
    header.insert("lumarqFingerprint", Imf::StringAttribute(std::string(63, '0') + "7"));
    if (!checksum.empty()) {
        header.insert("lumarqFormat", Imf::IntAttribute(2));
        header.insert("lumarqChecksum", Imf::StringAttribute(checksum));
    }
    // Rows top-down in the file, bottom-up in the buffer.
    Imf::FrameBuffer frame;
    const char* names[4] = {"R", "G", "B", "A"};
    intptr_t xStride = 4 * sizeof(float), yStride = -xStride * r.w;
    for (int k = 0; k < 4; k++) {
        header.channels().insert(names[k], Imf::Channel(Imf::FLOAT));
        intptr_t base = (intptr_t)(sums.data() + k) + (intptr_t)(r.h - 1) * xStride * r.w - data.min.x * xStride -
                        data.min.y * yStride;
        frame.insert(names[k], Imf::Slice(Imf::FLOAT, (char*)base, xStride, yStride));
    }
    Imf::OutputFile file(path.c_str(), header);
    file.setFrameBuffer(frame);
    file.writePixels(r.h);
}

struct ReadCase {
    const char* name;
    FrameRegion region;
    bool byLumarq;                 // written by writeSumFile, else by the library with these:
    Imf::Compression compression;
    Imf::LineOrder order;
};

class SumRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SumRead, GivesTheWrittenPixelsToTheBit)
{
    const ReadCase& c = GetParam();
    fs::path path = fs::temp_directory_path() / ("lumarq-sum-read-" + std::to_string(getpid()) + ".exr");
    std::vector<float> sums = pattern(c.region);
    SumInfo written = infoFor(c.region);
    std::string why;
    if (c.byLumarq)
        ASSERT_TRUE(writeSumFile(path.c_str(), &written, sums.data(), nullptr, &why)) << why;
    else
        writeWithLibrary(path, c.region, sums, c.compression, c.order);
    // The buffer is frame-sized and filled with a marker, so a write past the region shows too.
    std::vector<float> read((size_t)frameWidth * frameHeight * 4, -1.0f);
    SumInfo info;
    bool ok = readSumFile(path.c_str(), &info, read.data(), nullptr, &why);
    fs::remove(path);
    ASSERT_TRUE(ok) << why;
    EXPECT_EQ(info.region.x, c.region.x);
    EXPECT_EQ(info.region.y, c.region.y);
    EXPECT_EQ(info.region.w, c.region.w);
    EXPECT_EQ(info.region.h, c.region.h);
    expectReadAsWritten(read, sums);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SumRead,
    ::testing::Values(
        ReadCase{"whole_frame", {0, 0, 1920, 1080}, true, Imf::NO_COMPRESSION, Imf::INCREASING_Y},
        ReadCase{"one_pixel_top_right", {1919, 1079, 1, 1}, true, Imf::NO_COMPRESSION, Imf::INCREASING_Y},
        ReadCase{"odd_region", {3, 5, 37, 11}, true, Imf::NO_COMPRESSION, Imf::INCREASING_Y},
        ReadCase{"plain_by_the_library", {100, 200, 64, 64}, false, Imf::NO_COMPRESSION, Imf::INCREASING_Y},
        ReadCase{"compressed", {100, 200, 64, 64}, false, Imf::ZIP_COMPRESSION, Imf::INCREASING_Y},
        ReadCase{"lines_bottom_up", {100, 200, 64, 64}, false, Imf::NO_COMPRESSION, Imf::DECREASING_Y}),
    [](const ::testing::TestParamInfo<ReadCase>& p) { return std::string(p.param.name); });

// The checksum lumarq writes names its algorithm, and a file that an earlier build wrote with a
// SHA-256 checksum still reads, its checksum verified.
TEST(SumReadChecksum, NamesItsAlgorithmAndEarlierSha256FilesRead)
{
    const FrameRegion r = {40, 50, 16, 8};
    std::vector<float> sums = pattern(r);
    fs::path path = fs::temp_directory_path() / ("lumarq-sum-sha-" + std::to_string(getpid()) + ".exr");
    SumInfo written = infoFor(r);
    std::string why;
    ASSERT_TRUE(writeSumFile(path.c_str(), &written, sums.data(), nullptr, &why)) << why;
    {
        Imf::InputFile file(path.c_str());
        const std::string& stored = file.header().typedAttribute<Imf::StringAttribute>("lumarqChecksum").value();
        EXPECT_EQ(stored.rfind("xxh3-128:", 0), 0u) << stored;
        EXPECT_EQ(stored.size(), 9u + 32u) << stored;
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256((const unsigned char*)sums.data(), sums.size() * sizeof(float), digest);
    std::string sha = "sha256:";
    for (unsigned char b : digest) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", b);
        sha += hex;
    }
    std::vector<float> read(sums.size());
    for (bool damaged : {false, true}) {
        std::vector<float> stored = sums;
        stored[5] += damaged ? 1.0f : 0.0f;
        writeWithLibrary(path, r, stored, Imf::NO_COMPRESSION, Imf::INCREASING_Y, sha);
        SumInfo info;
        why.clear();
        bool ok = readSumFile(path.c_str(), &info, read.data(), nullptr, &why);
        EXPECT_EQ(ok, !damaged) << why;
        if (damaged)
            EXPECT_NE(why.find("do not match its checksum"), std::string::npos) << why;
        else
            EXPECT_TRUE(info.hasChecksum);
    }
    fs::remove(path);
}

// Damage to the bytes that place the pixels of a plain file: the offset table, a line's own y and
// size, the end of the file. Never are pixels read out of place. A damaged offset table alone is
// only an index gone wrong: OpenEXR's reader rebuilds it from the lines' own y, so such a file
// reads whole, with the right pixels; anything else is refused with a reason.
struct DamageCase {
    const char* name;
    bool rebuilt;   // the lines are intact and OpenEXR finds them without the table
    // Changes the file's bytes; `table` is where the line offset table starts, `line` the size
    // of one line's block.
    void (*damage)(std::string& bytes, size_t table, size_t line, int rows);
};

void put64(std::string& bytes, size_t at, uint64_t v) { memcpy(&bytes[at], &v, 8); }
void put32(std::string& bytes, size_t at, uint32_t v) { memcpy(&bytes[at], &v, 4); }
uint64_t get64(const std::string& bytes, size_t at)
{
    uint64_t v;
    memcpy(&v, &bytes[at], 8);
    return v;
}

class SumReadDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(SumReadDamage, IsRefused)
{
    const FrameRegion r = {10, 20, 8, 6};
    fs::path path = fs::temp_directory_path() / ("lumarq-sum-damage-" + std::to_string(getpid()) + ".exr");
    std::vector<float> sums = pattern(r);
    SumInfo written = infoFor(r);
    std::string why;
    ASSERT_TRUE(writeSumFile(path.c_str(), &written, sums.data(), nullptr, &why)) << why;
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    size_t line = 8 + (size_t)r.w * 4 * sizeof(float);
    size_t table = bytes.size() - (size_t)r.h * line - 8 * (size_t)r.h;
    ASSERT_EQ(get64(bytes, table), table + 8 * r.h) << "the fixture's idea of the layout is wrong";
    GetParam().damage(bytes, table, line, r.h);
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }
    std::vector<float> read((size_t)r.w * r.h * 4);
    SumInfo info;
    why.clear();
    bool ok = readSumFile(path.c_str(), &info, read.data(), nullptr, &why);
    fs::remove(path);
    if (GetParam().rebuilt && ok)
        EXPECT_EQ(memcmp(read.data(), sums.data(), sums.size() * sizeof(float)), 0) << "read out of place";
    else {
        EXPECT_FALSE(ok) << "read as if whole";
        EXPECT_FALSE(why.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Damage, SumReadDamage,
    ::testing::Values(
        // Two lines' entries swapped: each points at a whole line, the wrong one.
        DamageCase{"offsets_swapped", true,
                   [](std::string& b, size_t t, size_t, int) {
                       uint64_t a = get64(b, t + 8), c = get64(b, t + 16);
                       put64(b, t + 8, c);
                       put64(b, t + 16, a);
                   }},
        DamageCase{"offset_past_the_end", true, [](std::string& b, size_t t, size_t, int) { put64(b, t + 8, b.size() + 100); }},
        DamageCase{"line_says_another_y", false,
                   [](std::string& b, size_t t, size_t line, int rows) {
                       size_t at = t + 8 * rows + 2 * line;
                       uint32_t y;
                       memcpy(&y, &b[at], 4);
                       put32(b, at, y + 1);
                   }},
        DamageCase{"line_says_another_size", false,
                   [](std::string& b, size_t t, size_t line, int rows) { put32(b, t + 8 * rows + line + 4, 12); }},
        DamageCase{"cut_inside_the_last_line", false, [](std::string& b, size_t, size_t, int) { b.resize(b.size() - 5); }},
        DamageCase{"cut_inside_the_table", false, [](std::string& b, size_t t, size_t, int) { b.resize(t + 12); }}),
    [](const ::testing::TestParamInfo<DamageCase>& p) { return std::string(p.param.name); });

}  // namespace

// What the merge does with a sum file: opened, then added into double totals a band of rows at a
// time, hashed and checked on the way. Against readSumFile on the same file: the same verdict,
// the same words when refused (where both meet the same fault), and, when whole, totals that are
// the file's pixels to the bit.
struct BandCase {
    const char* name;
    FrameRegion region;
    bool halves;
    int band;             // rows added at a time
    bool sameWords;       // readSumFile meets the same fault; else only the verdicts must agree
    // Changes the file's bytes; `pixels` is where the first line's block starts, `line` its size.
    void (*damage)(std::string& bytes, size_t pixels, size_t line, int rows);
    // Puts a value in the sums or the odd half before the file is written (its checksum then
    // vouches for it).
    void (*poison)(std::vector<float>& sums, std::vector<float>& odd);
};

class SumBands : public ::testing::TestWithParam<BandCase> {};

TEST_P(SumBands, AddAsReadSumFileReads)
{
    const BandCase& c = GetParam();
    const FrameRegion& r = c.region;
    fs::path path = fs::temp_directory_path() / ("lumarq-sum-bands-" + std::to_string(getpid()) + ".exr");
    std::vector<float> sums = pattern(r), odd(sums.size());
    for (size_t i = 0; i < odd.size(); i++)
        odd[i] = sums[i] * 0.5f + 3.0f;
    if (c.poison)
        c.poison(sums, odd);
    SumInfo written = infoFor(r);
    written.hasOdd = c.halves;
    std::string why;
    ASSERT_TRUE(writeSumFile(path.c_str(), &written, sums.data(), odd.data(), &why)) << why;
    if (c.damage) {
        std::string bytes;
        {
            std::ifstream in(path, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        size_t line = 8 + (size_t)r.w * (c.halves ? 7 : 4) * sizeof(float);
        size_t pixels = bytes.size() - (size_t)r.h * line;
        c.damage(bytes, pixels, line, r.h);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    std::vector<float> read(sums.size()), readOdd(sums.size());
    SumInfo info;
    std::string readWhy;
    bool readOk = readSumFile(path.c_str(), &info, read.data(), readOdd.data(), &readWhy);

    SumLines file;
    std::string addWhy;
    ASSERT_TRUE(openSumLines(path.c_str(), &file, &addWhy)) << addWhy;
    ASSERT_TRUE(file.plain) << "a file as lumarq writes it goes band by band";
    EXPECT_EQ(file.info.hasOdd, c.halves);
    // Marked totals: a value added outside the region's rows shows.
    std::vector<double> total(sums.size(), 0.5), totalOdd(sums.size(), 0.5);
    bool addOk = true;
    size_t rowValues = (size_t)r.w * 4;
    for (int half = 0; half < (c.halves ? 2 : 1) && addOk; half++)
        for (int row = 0; row < r.h && addOk; row += c.band)
            addOk = addSumLines(&file, half, row, std::min(c.band, r.h - row),
                                (half ? totalOdd : total).data() + row * rowValues, &addWhy);
    std::string closeWhy;
    bool closed = closeSumLines(&file, &closeWhy);
    if (addOk) {
        addOk = closed;
        addWhy = closeWhy;
    }
    fs::remove(path);
    EXPECT_EQ(addOk, readOk) << "added: " << addWhy << "\nread: " << readWhy;
    if (!readOk && c.sameWords) {
        EXPECT_EQ(addWhy, readWhy);
    }
    if (!readOk || !addOk)
        return;
    for (size_t i = 0; i < sums.size(); i++) {
        ASSERT_EQ(total[i], (double)read[i] + 0.5) << "sums, value " << i;
        if (c.halves) {
            ASSERT_EQ(totalOdd[i], (double)readOdd[i] + 0.5) << "odd half, value " << i;
        }
    }
}

void flipByte(std::string& bytes, size_t at) { bytes[at] = (char)(bytes[at] ^ 0x10); }

INSTANTIATE_TEST_SUITE_P(
    Files, SumBands,
    ::testing::Values(
        BandCase{"whole_width_with_halves", {0, 0, 1920, 5}, true, 2, true, nullptr, nullptr},
        BandCase{"band_not_a_divisor", {3, 5, 37, 11}, true, 3, true, nullptr, nullptr},
        BandCase{"no_halves", {3, 5, 37, 11}, false, 8, true, nullptr, nullptr},
        BandCase{"one_pixel", {1919, 1079, 1, 1}, true, 8, true, nullptr, nullptr},
        // A value's bit flipped in the sums (the first line's R) and in the odd half (the last line's).
        BandCase{"sums_damaged", {3, 5, 37, 11}, true, 4, true,
                 [](std::string& b, size_t pixels, size_t, int) { flipByte(b, pixels + 8 + 37 * 4 * 3 + 5); }, nullptr},
        BandCase{"odd_half_damaged", {3, 5, 37, 11}, true, 4, true,
                 [](std::string& b, size_t, size_t, int) { flipByte(b, b.size() - 9); }, nullptr},
        // Pixels that are not finite, under a checksum that matches them: the first one is named.
        BandCase{"sums_not_finite", {3, 5, 37, 11}, true, 4, true, nullptr,
                 [](std::vector<float>& s, std::vector<float>&) { s[37 * 4 * 6 + 9] = INFINITY, s[37 * 4 * 8 + 2] = NAN; }},
        BandCase{"odd_half_not_finite", {3, 5, 37, 11}, true, 4, true, nullptr,
                 [](std::vector<float>&, std::vector<float>& o) { o[37 * 4 * 10 + 1] = -INFINITY; }},
        BandCase{"both_not_finite_names_the_sums", {3, 5, 37, 11}, true, 4, true, nullptr,
                 [](std::vector<float>& s, std::vector<float>& o) { o[5] = NAN, s[37 * 4 * 10] = NAN; }},
        // A line whose own y or size is not its place: refused, never added out of place.
        BandCase{"line_says_another_y", {3, 5, 37, 11}, true, 4, false,
                 [](std::string& b, size_t pixels, size_t line, int) { b[pixels + 3 * line] ^= 1; }, nullptr},
        BandCase{"line_says_another_size", {3, 5, 37, 11}, true, 4, false,
                 [](std::string& b, size_t pixels, size_t line, int) { b[pixels + 7 * line + 4] ^= 4; }, nullptr}),
    [](const ::testing::TestParamInfo<BandCase>& p) { return std::string(p.param.name); });

// The rows go in order, each once, the sums before the odd half: anything else is refused rather
// than hashed in another order.
TEST(SumBandsOrder, RowsOutOfOrderAreRefused)
{
    const FrameRegion r = {3, 5, 6, 4};
    fs::path path = fs::temp_directory_path() / ("lumarq-sum-order-" + std::to_string(getpid()) + ".exr");
    std::vector<float> sums = pattern(r);
    SumInfo written = infoFor(r);
    written.hasOdd = true;
    std::string why;
    ASSERT_TRUE(writeSumFile(path.c_str(), &written, sums.data(), sums.data(), &why)) << why;
    std::vector<double> total(sums.size());
    struct Step { int half, row, rows; bool ok; };
    const std::vector<std::vector<Step>> orders = {
        {{0, 1, 1, false}},                                   // not from row 0
        {{0, 0, 2, true}, {0, 0, 2, false}},                  // a row twice
        {{0, 0, 2, true}, {1, 0, 2, false}},                  // the odd half before the sums are done
        {{0, 0, 3, true}, {0, 3, 2, false}},                  // past the last row
    };
    for (const std::vector<Step>& steps : orders) {
        SumLines file;
        ASSERT_TRUE(openSumLines(path.c_str(), &file, &why)) << why;
        for (const Step& s : steps)
            EXPECT_EQ(addSumLines(&file, s.half, s.row, s.rows, total.data(), &why) != 0, s.ok)
                << "half " << s.half << " row " << s.row;
        EXPECT_FALSE(closeSumLines(&file, &why)) << "closed as whole after missing rows";
    }
    fs::remove(path);
}

namespace {

// Features files take the same straight path when lumarq wrote them, and the library's otherwise:
// the same twelve channels in their three planes to the bit either way, nothing past the region.
struct FeatureReadCase {
    const char* name;
    FrameRegion region;
    bool rewritten;  // copied by the library with ZIP compression, its header kept
};

class FeatureRead : public ::testing::TestWithParam<FeatureReadCase> {};

// The file at `path` copied by OpenEXR into `to`, compressed, every attribute kept.
void rewriteCompressed(const fs::path& path, const fs::path& to, const FrameRegion& r)
{
    Imf::InputFile in(path.c_str());
    Imf::Header header = in.header();
    header.compression() = Imf::ZIP_COMPRESSION;
    std::vector<float> values((size_t)r.w * r.h * featureChannels);
    Imath::Box2i data = header.dataWindow();
    Imf::FrameBuffer frame;
    int k = 0;
    for (Imf::ChannelList::ConstIterator c = header.channels().begin(); c != header.channels().end(); ++c, k++) {
        intptr_t xStride = featureChannels * sizeof(float), yStride = xStride * r.w;
        intptr_t base = (intptr_t)(values.data() + k) - data.min.x * xStride - data.min.y * yStride;
        frame.insert(c.name(), Imf::Slice(Imf::FLOAT, (char*)base, xStride, yStride));
    }
    in.setFrameBuffer(frame);
    in.readPixels(data.min.y, data.max.y);
    Imf::OutputFile out(to.c_str(), header);
    out.setFrameBuffer(frame);
    out.writePixels(r.h);
}

TEST_P(FeatureRead, GivesTheWrittenFeaturesToTheBit)
{
    const FeatureReadCase& c = GetParam();
    fs::path path = fs::temp_directory_path() / ("lumarq-features-read-" + std::to_string(getpid()) + ".exr");
    fs::path copy = fs::temp_directory_path() / ("lumarq-features-zip-" + std::to_string(getpid()) + ".exr");
    FeatureInfo info = {};
    info.region = c.region;
    snprintf(info.fingerprint, sizeof info.fingerprint, "%064d", 9);
    std::vector<float> features = pattern(c.region, featureChannels / 4);
    std::string why;
    ASSERT_TRUE(writeFeatureFile(path.c_str(), &info, features.data(), &why)) << why;
    if (c.rewritten)
        rewriteCompressed(path, copy, c.region);
    std::vector<float> read((size_t)frameWidth * frameHeight * featureChannels, -1.0f);
    bool ok = readFeatureFile((c.rewritten ? copy : path).c_str(), &info, read.data(), &why);
    fs::remove(path);
    fs::remove(copy);
    ASSERT_TRUE(ok) << why;
    expectReadAsWritten(read, features);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FeatureRead,
    ::testing::Values(FeatureReadCase{"whole_frame", {0, 0, 1920, 1080}, false},
                      FeatureReadCase{"odd_region", {3, 5, 37, 11}, false},
                      FeatureReadCase{"compressed_by_the_library", {3, 5, 37, 11}, true}),
    [](const ::testing::TestParamInfo<FeatureReadCase>& p) { return std::string(p.param.name); });

}  // namespace
