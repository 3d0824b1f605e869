// Reading sum files: the plain scanline files lumarq writes are copied straight from the file, every
// other layout goes through OpenEXR's reader, and both give the same pixels to the bit. A plain file
// whose bytes that place the pixels do not add up is refused, not read out of place.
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

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const int frameWidth = 1920, frameHeight = 1080;

// Distinct values in every channel of every pixel, so that a value read into the wrong channel,
// pixel or row shows.
std::vector<float> pattern(const FrameRegion& r)
{
    std::vector<float> sums((size_t)r.w * r.h * 4);
    for (size_t i = 0; i < sums.size(); i++)
        sums[i] = (float)(i % 4) * 1000.0f + (float)(i / 4) * 0.25f + 0.125f;
    return sums;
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
    EXPECT_EQ(memcmp(read.data(), sums.data(), sums.size() * sizeof(float)), 0);
    size_t past = sums.size();
    while (past < read.size() && read[past] == -1.0f)
        past++;
    EXPECT_EQ(past, read.size()) << "a value was written past the region, at " << past;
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
