// Sum files without GL: what is written reads back the same, the checksum catches every damaged
// pixel byte, older files still read, and headers written by something else are refused with the
// reason, the frame's and window's in the same words as a features file's.
#include "image/exr.h"

#include <gtest/gtest.h>

#include <Imath/ImathBox.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFloatAttribute.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Writes small sum files, damages some of them, builds others directly with OpenEXR, and checks
// what readSumFile makes of each. Files from writeSumFile must come back with the same pixels and
// header values. Crafted and damaged ones must be refused with a stated reason or read without
// harm. The tests share this region and the constants derived from it, and each works in a
// temporary folder of its own. The last test gives the same bad windows to the sum reader and the
// features reader and expects identical words.
const FrameRegion region = {4, 6, 3, 2};
// Four floats for each of the region's 3 x 2 pixels, 24 in all. This has to follow the region's
// width and height, since buffers are allocated by it.
const size_t values = 3 * 2 * 4;
// The readers get bare pointers and no buffer size, so wherever a header may claim another window
// the buffer has to hold the whole frame.
const size_t frameValues = 1920 * 1080 * 4;
const std::string fingerprint(64, 'a');

// The destructor removes the folder with everything in it, so the files also go when an ASSERT
// leaves the test early.
struct Folder {
    fs::path dir;
    Folder()
    {
        std::string pattern = (fs::temp_directory_path() / "lumarq-sum-XXXXXX").string();
        // mkdtemp replaces the X's in place, which is why it gets the string's own writable
        // buffer.
        dir = mkdtemp(pattern.data());
    }
    ~Folder() { fs::remove_all(dir); }
};

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void spill(const fs::path& path, const std::string& bytes)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a reader opens the path. Truncating keeps no tail of a longer file written there before.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

SumInfo infoFor(const char* passes, bool hasOdd)
{
    // Starting from zero leaves the mapping empty, and callers fill it in only when a case needs
    // one.
    SumInfo info = {};
    info.region = region;
    std::string why;
    EXPECT_TRUE(parsePassSet(passes, &info.passes, &why)) << why;
    snprintf(info.version, sizeof info.version, "test");
    snprintf(info.fingerprint, sizeof info.fingerprint, "%s", fingerprint.c_str());
    snprintf(info.renderer, sizeof info.renderer, "none");
    info.hasOdd = hasOdd;
    // A negative noise means that there is no estimate. A file without the attribute reads back as
    // negative too.
    info.noise = -1.0f;
    return info;
}

// Distinct values in every channel, the odd half about half of them.
std::vector<float> pixels(float scale)
{
    std::vector<float> v(values);
    // Counting from 1 keeps every value above zero, A included. The odd half's A is therefore not
    // zero when handed to the writer, and reading it back as 0 shows that it was dropped.
    for (size_t i = 0; i < values; i++)
        v[i] = scale * (float)(i + 1) * 0.37f;
    return v;
}

// A file written by another program with sum-file attributes: R, G, B and A of 1.0 plus any
// channels and attributes a case adds.
void craft(const fs::path& path, const std::vector<const char*>& extraChannels,
           const std::function<void(Imf::Header&)>& attributes)
{
    Imath::Box2i display(Imath::V2i(0, 0), Imath::V2i(1919, 1079));
    // The region counts rows from the bottom, the file's window from the top, and both corners
    // belong to the box. For y = 6 and h = 2 the rows are 1080 - 6 - 2 = 1072 to 1073, and the
    // columns are 4 to 6.
    Imath::Box2i data(Imath::V2i(region.x, 1080 - region.y - region.h),
                      Imath::V2i(region.x + region.w - 1, 1080 - region.y - 1));
    Imf::Header header(display, data);
    // One plane serves all channels, since each of them holds 1.0 everywhere.
    std::vector<float> one((size_t)region.w * region.h, 1.0f);
    Imf::FrameBuffer frame;
    std::vector<const char*> names = {"R", "G", "B", "A"};
    names.insert(names.end(), extraChannels.begin(), extraChannels.end());
    for (const char* name : names) {
        header.channels().insert(name, Imf::Channel(Imf::FLOAT));
        // OpenEXR finds a pixel at base + x * 4 + y * 4 * w with x and y counted in the whole
        // frame, so the base is moved back by the window's corner. Here that is 4 + 1072 * 3 =
        // 3220 floats. The offset is applied to a float pointer and so counts floats, while the
        // strides count bytes.
        frame.insert(name, Imf::Slice(Imf::FLOAT, (char*)(one.data() - (data.min.x + (size_t)data.min.y * region.w)),
                                      4, 4 * region.w));
    }
    // The case goes first and the defaults only fill what it left out, which lets a case replace
    // an attribute by one of another type.
    attributes(header);
    // What a case set stays as it set it.
    if (header.find("lumarqPasses") == header.end())
        header.insert("lumarqPasses", Imf::StringAttribute("1-2"));
    // One case stores this as text. OpenEXR throws when an attribute is inserted over one of a
    // different type, so the check is needed for more than keeping the value.
    if (header.find("lumarqPassCount") == header.end())
        header.insert("lumarqPassCount", Imf::IntAttribute(2));
    if (header.find("lumarqFingerprint") == header.end())
        header.insert("lumarqFingerprint", Imf::StringAttribute(fingerprint));
    header.insert("lumarqVersion", Imf::StringAttribute("0.9"));
    // The file is completed when this object is destroyed at the end of the function, so callers
    // may read the path as soon as the call returns.
    Imf::OutputFile file(path.c_str(), header);
    file.setFrameBuffer(frame);
    file.writePixels(region.h);
}

TEST(SumFileFormat, WhatIsWrittenReadsBackTheSame)
{
    struct Case { const char* what; bool hasOdd; float noise; const char* mapping; };
    const Case cases[] = {
        {"the sum alone", false, -1.0f, ""},
        {"with the odd half", true, -1.0f, ""},
        {"with the odd half, noise and mapping", true, 1.25f, "scheme-b"},
    };
    Folder f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SumInfo info = infoFor("1-4,9", c.hasOdd);
        info.noise = c.noise;
        snprintf(info.mapping, sizeof info.mapping, "%s", c.mapping);
        // The odd half is passed in every case, and whether it is written depends on hasOdd alone.
        std::vector<float> sums = pixels(1.0f), odd = pixels(0.5f);
        std::string why;
        fs::path path = f.dir / "sum.exr";
        ASSERT_TRUE(writeSumFile(path.c_str(), &info, sums.data(), odd.data(), &why)) << why;

        SumInfo read = {};
        // The written values are all positive, so a -1 left in the sums means that the reader
        // skipped a value.
        std::vector<float> readSums(values, -1.0f), readOdd(values, -1.0f);
        ASSERT_TRUE(readSumFile(path.c_str(), &read, readSums.data(), readOdd.data(), &why)) << why;
        EXPECT_EQ(read.format, 2);
        EXPECT_TRUE(read.hasChecksum);
        EXPECT_EQ(read.hasOdd, c.hasOdd);
        EXPECT_EQ(read.noise, c.noise);
        EXPECT_STREQ(read.mapping, c.mapping);
        EXPECT_EQ(formatPassSet(&read.passes), "1-4,9");
        EXPECT_EQ(read.region.x, region.x);
        EXPECT_EQ(read.region.y, region.y);
        EXPECT_EQ(read.region.w, region.w);
        EXPECT_EQ(read.region.h, region.h);
        EXPECT_EQ(olderSumFileNotice(path.c_str(), &read), "");
        EXPECT_TRUE(readSums == sums);
        // The loop runs only for cases with a half. Every fourth value is an A, which must read as
        // 0 whatever was passed in.
        for (size_t i = 0; c.hasOdd && i < values; i++)
            EXPECT_EQ(readOdd[i], i % 4 == 3 ? 0.0f : odd[i]) << "value " << i << ": the half's A is not kept";
        // The caller that does not want the half still gets the whole file checked.
        ASSERT_TRUE(readSumFile(path.c_str(), &read, readSums.data(), nullptr, &why)) << why;
    }
}

// Every single byte flip either is refused or changes nothing that is read: a file's pixels cannot
// change without the reader saying so.
TEST(SumFileFormat, EveryByteFlipIsRefusedOrHarmless)
{
    Folder f;
    SumInfo info = infoFor("1-4", true);
    std::vector<float> sums = pixels(1.0f), odd = pixels(0.5f);
    std::string why;
    fs::path path = f.dir / "sum.exr", flipped = f.dir / "flipped.exr";
    ASSERT_TRUE(writeSumFile(path.c_str(), &info, sums.data(), odd.data(), &why)) << why;
    SumInfo good = {};
    std::vector<float> goodSums(values), goodOdd(values);
    // The undamaged file is read once as the reference. Its odd half already has A at 0, so later
    // reads can be compared with it value by value.
    ASSERT_TRUE(readSumFile(path.c_str(), &good, goodSums.data(), goodOdd.data(), &why)) << why;
    std::string bytes = slurp(path);
    int refused = 0, checksumRefusals = 0;
    // The lowest and the highest bit of each byte are flipped in turn, one flip per file.
    for (unsigned char mask : {0x01, 0x80}) {
        for (size_t at = 0; at < bytes.size(); at++) {
            std::string damaged = bytes;
            damaged[at] = (char)(damaged[at] ^ mask);
            spill(flipped, damaged);
            SumInfo read = {};
            // A flip in the window may claim any region of the frame: room for the whole frame.
            static std::vector<float> readSums(frameValues), readOdd(frameValues);
            // Only the values that are compared get cleared. Without this, good pixels from an
            // earlier flip could pass for pixels of this one, and clearing the whole frame each
            // time would touch over 8 million floats per buffer.
            std::fill(readSums.begin(), readSums.begin() + values, 0.0f);
            std::fill(readOdd.begin(), readOdd.begin() + values, 0.0f);
            if (!readSumFile(flipped.c_str(), &read, readSums.data(), readOdd.data(), &why)) {
                refused++;
                // Checksum refusals are counted apart from the rest, because the totals at the end
                // must show that pixel damage was caught by the checksum and not by chance
                // elsewhere.
                checksumRefusals += why.find("do not match its checksum") != std::string::npos;
                continue;
            }
            SCOPED_TRACE("byte " + std::to_string(at) + " flipped by " + std::to_string(mask));
            // Only files that were accepted get this far. The window must be unchanged before the
            // pixels are compared, since the same values in another place would still be damage.
            EXPECT_TRUE(read.region.x == region.x && read.region.y == region.y && read.region.w == region.w &&
                        read.region.h == region.h);
            EXPECT_TRUE(std::equal(goodSums.begin(), goodSums.end(), readSums.begin())) << "damaged pixels were read";
            EXPECT_EQ(read.hasOdd, good.hasOdd);
            EXPECT_TRUE(!read.hasOdd || std::equal(goodOdd.begin(), goodOdd.end(), readOdd.begin()))
                << "a damaged half was read";
            EXPECT_EQ(formatPassSet(&read.passes), formatPassSet(&good.passes));
            EXPECT_STREQ(read.fingerprint, good.fingerprint);
        }
    }
    // Each of the 6 pixels holds 7 floats of 4 bytes, and each of them is caught by the checksum.
    EXPECT_GE(checksumRefusals, 2 * 6 * 7 * 4);
    // Strictly more, because damage outside the pixels, in the header for instance, has to be
    // refused for reasons of its own.
    EXPECT_GT(refused, checksumRefusals);
}

TEST(SumFileFormat, OlderFilesReadWithANotice)
{
    Folder f;
    fs::path path = f.dir / "old.exr";
    // Nothing is added, so the file has neither a format attribute nor a checksum, and the reader
    // takes that as format 1.
    craft(path, {}, [](Imf::Header&) {});
    SumInfo read = {};
    std::vector<float> sums(values);
    std::string why;
    ASSERT_TRUE(readSumFile(path.c_str(), &read, sums.data(), nullptr, &why)) << why;
    EXPECT_EQ(read.format, 1);
    EXPECT_FALSE(read.hasChecksum);
    EXPECT_FALSE(read.hasOdd);
    EXPECT_LT(read.noise, 0.0f);
    EXPECT_STREQ(read.mapping, "");
    EXPECT_EQ(sums[0], 1.0f);
    std::string notice = olderSumFileNotice(path.c_str(), &read);
    EXPECT_NE(notice.find(path.string() + " is an older sum file (format 1) with no checksum"), std::string::npos)
        << notice;
}

TEST(SumFileFormat, HeadersFromElsewhereAreRefusedWithTheReason)
{
    const std::string checksum = "sha256:" + std::string(64, '0');
    // The checksum is right in form but does not belong to the pixels. The channel cases use it
    // too and still expect a message about channels, so the channels must be judged before the
    // pixels are compared with the checksum.
    auto formatTwo = [checksum](Imf::Header& h) {
        h.insert("lumarqFormat", Imf::IntAttribute(2));
        h.insert("lumarqChecksum", Imf::StringAttribute(checksum));
    };
    // The message is the part of the reason that must appear, not the whole of it.
    struct Case {
        const char* what;
        std::vector<const char*> channels;
        std::function<void(Imf::Header&)> attributes;
        std::string message;
    };
    // OpenEXR keeps channels sorted by name, so of three odd channels in an older file it is odd.B
    // that gets named, although odd.R was added first.
    const Case cases[] = {
        {"a newer format", {}, [](Imf::Header& h) { h.insert("lumarqFormat", Imf::IntAttribute(3)); },
         "it says it is in sum file format 3, which this lumarq does not read (it reads formats 1 to 2): read it "
         "with a newer lumarq"},
        {"format 2 without a checksum", {}, [](Imf::Header& h) { h.insert("lumarqFormat", Imf::IntAttribute(2)); },
         "it is in sum file format 2 but has no checksum"},
        {"a checksum that does not match", {}, formatTwo,
         "its pixels do not match its checksum: the file was damaged after it was written"},
        {"a checksum of another kind", {},
         [](Imf::Header& h) {
             h.insert("lumarqFormat", Imf::IntAttribute(2));
             h.insert("lumarqChecksum", Imf::StringAttribute("md5:0123"));
         },
         "its checksum \"md5:0123\" is not \"xxh3-128:\" and 32 hexadecimal digits, nor \"sha256:\" and 64"},
        {"a pass count written as text", {},
         [](Imf::Header& h) { h.insert("lumarqPassCount", Imf::StringAttribute("2")); },
         "its header attribute lumarqPassCount is of type string, where a sum file has an int"},
        {"a format written as a float", {},
         [](Imf::Header& h) { h.insert("lumarqFormat", Imf::FloatAttribute(2.0f)); },
         "its header attribute lumarqFormat is of type float, where a sum file has an int"},
        {"a noise written as text", {}, [](Imf::Header& h) { h.insert("lumarqNoise", Imf::StringAttribute("1%")); },
         "its header attribute lumarqNoise is of type string, where a sum file has a float"},
        {"part of the odd half", {"odd.R", "odd.G"}, formatTwo,
         "it has only some of the odd-pass half sum's channels"},
        {"an odd half in an older file", {"odd.R", "odd.G", "odd.B"}, [](Imf::Header&) {},
         "it has a channel \"odd.B\" besides R, G, B and A"},
        {"a channel of another program", {"Z"}, formatTwo,
         "it has a channel \"Z\" besides R, G, B and A and the odd-pass half sum"},
        {"a fingerprint of a megabyte", {},
         [](Imf::Header& h) { h.insert("lumarqFingerprint", Imf::StringAttribute(std::string(1 << 20, 'f'))); },
         "its fingerprint \"ffffffffffffffffffffffffffffffffffffffff... (1048576 characters)\" is not 64"},
    };
    Folder f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path path = f.dir / "crafted.exr";
        craft(path, c.channels, c.attributes);
        SumInfo read = {};
        std::vector<float> sums(frameValues), odd(frameValues);
        std::string why;
        EXPECT_FALSE(readSumFile(path.c_str(), &read, sums.data(), odd.data(), &why));
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
        // The reason may quote header text, but only a shortened piece of it. The fingerprint of 1
        // << 20 = 1048576 characters would otherwise end up in the message whole.
        EXPECT_LT(why.size(), 300u) << "a message echoes too much of the file";
    }
}

// A file with one channel of zeros over `data` inside `display`, and the attributes that make it
// a sum file or a features file far enough to reach the check of where it lies.
void craftWindow(const fs::path& path, const Imath::Box2i& display, const Imath::Box2i& data, bool features)
{
    Imf::Header header(display, data);
    // Both corners belong to the window, hence the + 1: columns 4 to 7 are 4 wide.
    int w = data.max.x - data.min.x + 1, h = data.max.y - data.min.y + 1;
    std::vector<float> zero((size_t)w * h, 0.0f);
    header.channels().insert("R", Imf::Channel(Imf::FLOAT));
    Imf::FrameBuffer frame;
    // The offset has to be signed, because a window above the top has a negative first row. With x
    // = 4, y = -2 and w = 4 it is 4 - 8 = -4 floats, which moves the base forward. It is
    // multiplied by 4 here since the pointer counts bytes.
    frame.insert("R", Imf::Slice(Imf::FLOAT, (char*)zero.data() - (data.min.x + (ptrdiff_t)data.min.y * w) * 4, 4, 4 * w));
    if (features) {
        // The current format number and a well-formed checksum keep the reader from refusing the
        // file before it looks at the window.
        header.insert("lumarqFeaturesFormat", Imf::IntAttribute(featureFileFormat));
        header.insert("lumarqFeaturesFingerprint", Imf::StringAttribute(fingerprint));
        header.insert("lumarqChecksum", Imf::StringAttribute("xxh3-128:" + std::string(32, '0')));
    } else {
        header.insert("lumarqPasses", Imf::StringAttribute("1-2"));
        header.insert("lumarqPassCount", Imf::IntAttribute(2));
        header.insert("lumarqFingerprint", Imf::StringAttribute(fingerprint));
    }
    Imf::OutputFile file(path.c_str(), header);
    file.setFrameBuffer(frame);
    file.writePixels(h);
}

// Sum files and features files hold their region by one rule: a file whose frame is not the frame,
// or whose window strays outside it, is refused in the same words whichever kind it claims to be.
TEST(OpenExrFrame, SumAndFeaturesFilesRefuseAWindowOffTheFrameAlike)
{
    const Imath::Box2i frame(Imath::V2i(0, 0), Imath::V2i(1919, 1079));
    struct Case {
        const char* what;
        Imath::Box2i display, data;
        const char* message;
    };
    // The second frame has the right size and is only shifted by one column, so comparing sizes
    // would not catch it. The window past the right edge ends at column 1923 where the last is
    // 1919, and the one above the top has two rows outside.
    const Case cases[] = {
        {"a 1280 x 720 frame", Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(1279, 719)),
         Imath::Box2i(Imath::V2i(4, 4), Imath::V2i(7, 5)), "its frame is not the 1920 x 1080 frame"},
        {"a frame that does not start at 0, 0", Imath::Box2i(Imath::V2i(1, 0), Imath::V2i(1920, 1079)),
         Imath::Box2i(Imath::V2i(4, 4), Imath::V2i(7, 5)), "its frame is not the 1920 x 1080 frame"},
        {"a window past the right edge", frame, Imath::Box2i(Imath::V2i(1916, 4), Imath::V2i(1923, 5)),
         "its data window does not lie inside the 1920 x 1080 frame"},
        {"a window above the top", frame, Imath::Box2i(Imath::V2i(4, -2), Imath::V2i(7, 1)),
         "its data window does not lie inside the 1920 x 1080 frame"},
    };
    Folder f;
    std::vector<float> buffer((size_t)frameWidth * frameHeight * featureChannels);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path sum = f.dir / "sum.exr", features = f.dir / "features.exr";
        craftWindow(sum, c.display, c.data, false);
        craftWindow(features, c.display, c.data, true);
        SumInfo read = {};
        std::string sumWhy, featuresWhy;
        // No buffers are passed, as the refusal has to come from the header, before there are
        // pixels to store.
        EXPECT_FALSE(readSumFile(sum.c_str(), &read, nullptr, nullptr, &sumWhy));
        EXPECT_EQ(sumWhy, c.message);
        FeatureInfo want = {};
        // This is the window of the first two cases counted from the bottom: rows 4 to 5 from the
        // top give y = 1080 - 5 - 1 = 1074. Their refusal can then only be about the frame. In the
        // other two the window differs from this region as well, and the message must still be the
        // one about the frame.
        want.region = {4, 1074, 4, 2};
        snprintf(want.fingerprint, sizeof want.fingerprint, "%s", fingerprint.c_str());
        EXPECT_FALSE(readFeatureFile(features.c_str(), &want, buffer.data(), &featuresWhy));
        EXPECT_EQ(featuresWhy, c.message);
    }
}

}  // namespace
