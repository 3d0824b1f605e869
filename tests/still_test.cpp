// lumarq-still as a user runs it: a region's pixels against the same pixels of the full frame, the
// float file against the PNG, the time budget, the atlas file, and every kind of bad input or
// failure ending with its message, its exit status and no file left behind.
#include <gtest/gtest.h>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <fcntl.h>
#include <math.h>
#include <png.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "machine_limits.h"
#include "still_fixture.h"

namespace {

// One full 1920 x 1080 frame of two passes for the whole suite: about half a minute.
class StillPicture : public ::testing::Test {
protected:
    static Scratch* full;
    static Image8 png;
    static ImageF exr;

    static void SetUpTestSuite()
    {
        full = new Scratch;
        // The second pass is given three times as long as the first took, compile and start-up
        // included: the first pass's time says how busy the machine is. Away from a terminal the
        // first pass is reported only when it took ten seconds or more; a run that fast has ended
        // by the time the text is looked for.
        auto began = std::chrono::steady_clock::now();
        Running running = startStill({"--passes", "2", "--out", "full.png", "--float-out", "full.exr"}, full->dir,
                                     {}, Limits{machine::idleLimitSeconds(2, 30)});
        bool reported = waitForText(running, "1/2 passes", machine::idleLimitSeconds(1, 30));
        auto now = std::chrono::steady_clock::now();
        running.end = reported ? now + 3 * (now - began) + std::chrono::seconds(30) : now;
        Outcome run = finishStill(running);
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(passesReported(run.err), 2) << run.err;
        ASSERT_TRUE(readPng(full->dir / "full.png", &png));
        ASSERT_TRUE(readExr(full->dir / "full.exr", &exr));
    }
    static void TearDownTestSuite() { delete full; }
    void SetUp() override
    {
        ASSERT_EQ(png.width, W);
        ASSERT_EQ(png.height, H);
    }
};
Scratch* StillPicture::full;
Image8 StillPicture::png;
ImageF StillPicture::exr;

TEST_F(StillPicture, FullFrameIsAPictureAndTheFloatFileIsItsAverage)
{
    ASSERT_EQ(exr.width, W);
    ASSERT_EQ(exr.height, H);
    EXPECT_TRUE(exr.allFloat) << "the float file's R, G and B must be 32-bit float channels";

    // Not a black or a flat frame. After two samples most paths have not yet met a light, so many
    // pixels are still black (about 60 %), but far from all.
    double sum = 0, squares = 0;
    long dark = 0;
    for (unsigned char v : png.rgb) {
        sum += v;
        squares += (double)v * v;
    }
    for (int row = 0; row < H; row++)
        for (int x = 0; x < W; x++)
            dark += png.at(x, row, 0) + png.at(x, row, 1) + png.at(x, row, 2) == 0;
    double mean = sum / png.rgb.size(), spread = sqrt(squares / png.rgb.size() - mean * mean);
    EXPECT_GT(mean, 10.0);
    EXPECT_LT(mean, 245.0);
    EXPECT_GT(spread, 20.0);
    EXPECT_LT(dark, (long)W * H * 8 / 10) << "nearly the whole frame is black";

    // Every channel of every pixel: the PNG is the float average through the presentation's gamma.
    long off = 0;
    std::string first;
    for (int row = 0; row < H; row++)
        for (int x = 0; x < W; x++)
            for (int k = 0; k < 3; k++) {
                float average = exr.at(x, row, k);
                if (std::isfinite(average) && average >= 0.0f && fabsf(png.at(x, row, k) - presented(average)) <= 1.0f)
                    continue;
                if (off++ == 0)
                    first = "column " + std::to_string(x) + ", row " + std::to_string(row) + " from the top, channel " +
                            std::to_string(k) + ": PNG " + std::to_string(png.at(x, row, k)) + ", average " +
                            std::to_string(average);
            }
    EXPECT_EQ(off, 0) << "channels off; the first: " << first;
}

TEST_F(StillPicture, RegionPixelsAreThoseOfTheFullFrame)
{
    struct Case { const char* what; int x, y, w, h; };
    const Case cases[] = {
        // Counted from the bottom left: this one is the last rows of the image file.
        {"bottom-left corner", 0, 0, 16, 16},
        {"top-right corner", W - 16, H - 16, 16, 16},
        {"thin window across the centre, wider than high", 955, 538, 11, 3},
    };
    for (const Case& c : cases) {
        std::string region = std::to_string(c.x) + "," + std::to_string(c.y) + "," + std::to_string(c.w) + "," +
                             std::to_string(c.h);
        SCOPED_TRACE(std::string(c.what) + " (--region " + region + ")");
        Scratch scratch;
        Outcome run = runStill({"--passes", "2", "--region", region, "--out", "part.png", "--float-out", "part.exr"},
                           scratch.dir);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(passesReported(run.err), 2) << run.err;
        EXPECT_EQ(scratch.names(), (std::vector<std::string>{"part.exr", "part.png"}));

        Image8 part;
        ImageF partFloat;
        ASSERT_TRUE(readPng(scratch.dir / "part.png", &part));
        ASSERT_TRUE(readExr(scratch.dir / "part.exr", &partFloat));
        ASSERT_EQ(part.width, c.w);
        ASSERT_EQ(part.height, c.h);
        ASSERT_EQ(partFloat.width, c.w);
        ASSERT_EQ(partFloat.height, c.h);
        // Row r of the region's file is row H - y - h + r of the full frame's file.
        int differ = 0, floatsDiffer = 0;
        for (int r = 0; r < c.h; r++)
            for (int x = 0; x < c.w; x++)
                for (int k = 0; k < 3; k++) {
                    differ += part.at(x, r, k) != png.at(c.x + x, H - c.y - c.h + r, k);
                    floatsDiffer += partFloat.at(x, r, k) != exr.at(c.x + x, H - c.y - c.h + r, k);
                }
        EXPECT_EQ(differ, 0) << "PNG channels differ from the full frame's";
        EXPECT_EQ(floatsDiffer, 0) << "float channels differ from the full frame's";
    }
}

TEST(StillRun, OnePassGivesThatPassNotTheEmptySourceBeforeIt)
{
    // The window shows each frame's source, one sample behind: after one pass that is the empty
    // sum, black. The file must hold the newest sum. The region looks through the door's glass.
    Scratch scratch;
    Outcome run = runStill({"--passes", "1", "--region", "900,600,32,32", "--out", "one.png", "--float-out", "one.exr"},
                           scratch.dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(passesReported(run.err), 1) << run.err;
    Image8 picture;
    ImageF average;
    ASSERT_TRUE(readPng(scratch.dir / "one.png", &picture));
    ASSERT_TRUE(readExr(scratch.dir / "one.exr", &average));
    int lit = 0, floatsLit = 0;
    for (int i = 0; i < 32 * 32; i++) {
        lit += picture.rgb[i * 3] + picture.rgb[i * 3 + 1] + picture.rgb[i * 3 + 2] > 0;
        floatsLit += average.rgb[i * 3] + average.rgb[i * 3 + 1] + average.rgb[i * 3 + 2] > 0.0f;
    }
    EXPECT_GT(lit, 32 * 32 / 2) << "most of the picture is black";
    EXPECT_GE(floatsLit, lit) << "the float file is darker than the picture";
}

TEST(StillRun, SecondsEndTheRunBeforeThePasses)
{
    Scratch scratch;
    Outcome run = runStill({"--passes", "100000", "--seconds", "2", "--region", "0,0,4,4"}, scratch.dir);
    ASSERT_EQ(run.status, 0) << run.err;
    int passes = passesReported(run.err);
    EXPECT_GE(passes, 1) << run.err;
    EXPECT_LT(passes, 1000000) << run.err;
    Image8 picture;
    ASSERT_TRUE(readPng(scratch.dir / "lumarq.png", &picture)) << "the default output is lumarq.png";
    EXPECT_EQ(picture.width, 4);
    EXPECT_EQ(picture.height, 4);
}

TEST(StillRun, CompileReportsOnlyWithVerbose)
{
    // The default shows the progress and the end line; the compile reports are --verbose's.
    struct Case {
        const char* flag;
        bool reports;
        bool endLine;
    };
    for (const Case& c : {Case{nullptr, false, true}, Case{"--verbose", true, true}, Case{"--quiet", false, false}}) {
        SCOPED_TRACE(c.flag ? c.flag : "default");
        Scratch scratch;
        std::vector<std::string> args = {"--passes", "1", "--region", "0,0,1,1", "--out", "p.png"};
        if (c.flag)
            args.push_back(c.flag);
        Outcome run = runStill(args, scratch.dir);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.find("Shader prog ") != std::string::npos, c.reports) << run.err;
        EXPECT_EQ(run.err.find("lumarq-still: 1 pass, ") != std::string::npos, c.endLine) << run.err;
        EXPECT_EQ(run.err.find("SHADER COMPILE LOG"), std::string::npos) << run.err;
    }
}

TEST(StillRun, AtlasFileIsTheTextureTheShaderSamples)
{
    // lumarq-atlas writes the atlas from the bitmap before the upload; lumarq-still reads it back
    // from the texture. Same channels, same way up, same bytes.
    Scratch scratch;
    Outcome run = runStill({"--quiet", "--passes", "1", "--region", "0,0,1,1", "--atlas-out", "atlas.png"}, scratch.dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out + run.err, "") << "--quiet prints nothing";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(scratch.dir.c_str()) != 0)
            _exit(126);
        execl(LUMARQ_ATLAS, LUMARQ_ATLAS, "drawn.png", (char*)nullptr);
        _exit(127);
    }
    int status = -1;
    for (int waited = 0; waited < 3000 && waitpid(pid, &status, WNOHANG) != pid; waited++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!WIFEXITED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "lumarq-atlas failed";
    Image8 read, drawn;
    ASSERT_TRUE(readPng(scratch.dir / "atlas.png", &read));
    ASSERT_TRUE(readPng(scratch.dir / "drawn.png", &drawn));
    EXPECT_EQ(read.width, 2048);
    EXPECT_EQ(read.height, 512);
    EXPECT_TRUE(read.rgb == drawn.rgb) << "the atlas read back differs from the atlas drawn";
}

// Every case is refused before the GL starts: no compile report on standard output, nothing in
// the folder but the one plain file that was there before.
TEST(StillBadInput, RefusedWithItsMessageAndNoFile)
{
    struct Case { const char* what; std::vector<std::string> args; const char* message; };
    const Case cases[] = {
        {"unknown option", {"--bogus"}, "--bogus"},
        {"stray argument", {"picture.png"}, "not expected: picture.png"},
        {"no passes", {"--passes", "0"}, "--passes 0 draws nothing: it needs a sum to start from (--resume)"},
        {"negative passes", {"--passes", "-3"}, "\"-3\" is not a whole number"},
        {"fractional passes", {"--passes", "2.5"}, "\"2.5\" is not a whole number"},
        {"passes not a number", {"--passes", "many"}, "\"many\" is not a whole number"},
        {"passes beyond an int", {"--passes", "16777216000"}, "\"16777216000\" is not a whole number"},
        {"passes past the last that draws samples of its own", {"--passes", "100001"},
         "\"100001\" reaches past pass 100000: later passes would repeat the random numbers of earlier ones"},
        {"a range past the last pass", {"--first-pass", "99990", "--passes", "12"},
         "--first-pass and --passes reach past pass 100000: later passes would repeat"},
        {"passes missing", {"--passes"}, "--passes"},
        {"zero seconds", {"--seconds", "0"}, "--seconds: \"0\" is not a number of seconds above 0"},
        {"negative seconds", {"--seconds", "-1"}, "\"-1\" is not a number of seconds above 0"},
        {"seconds not a number", {"--seconds", "nan"}, "\"nan\" is not a number of seconds above 0"},
        {"endless seconds", {"--seconds", "inf"}, "\"inf\" is not a number of seconds above 0"},
        {"region of three numbers", {"--region", "1,2,3"}, "--region: \"1,2,3\" is not X,Y,W,H"},
        {"region of five numbers", {"--region", "1,2,3,4,5"}, "\"1,2,3,4,5\" is not X,Y,W,H"},
        {"region of words", {"--region", "a,b,c,d"}, "\"a,b,c,d\" is not X,Y,W,H"},
        {"region with spaces", {"--region", "1, 2, 3, 4"}, "\"1, 2, 3, 4\" is not X,Y,W,H"},
        {"empty region", {"--region", "0,0,0,5"}, "\"0,0,0,5\" is empty"},
        {"region past the right edge", {"--region", "1910,0,16,16"}, "\"1910,0,16,16\" reaches outside the 1920 x 1080 frame"},
        {"region past the top", {"--region", "0,1070,16,16"}, "\"0,1070,16,16\" reaches outside"},
        {"region left of the frame", {"--region", "-1,0,16,16"}, "\"-1,0,16,16\" reaches outside"},
        {"region whose sum overflows", {"--region", "2147483647,0,2147483647,1"}, "reaches outside"},
        {"picture with no name", {"--out", ""}, "--out needs a file name"},
        {"two outputs, one file", {"--out", "same.png", "--atlas-out", "same.png"}, "--out same.png and --atlas-out same.png name one file"},
        {"float file to standard output", {"--float-out", "-"}, "--float-out -: only --out can be standard output"},
        {"sum file to standard output", {"--sum-out", "-"}, "--sum-out -: only --out can be standard output"},
        {"pictures along the way to standard output", {"--out", "-", "--write-every", "5"}, "--out - and --write-every do not go together"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        { std::ofstream(scratch.dir / "plain") << "kept"; }
        std::vector<std::string> args = c.args;
        args.push_back("--verbose");  // so that a started GL would say so
        Outcome run = runStill(args, scratch.dir, {}, Limits{20});
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.find("Shader prog"), std::string::npos) << "the GL was started";
        EXPECT_EQ(scratch.names(), std::vector<std::string>{"plain"});
        EXPECT_EQ(slurp(scratch.dir / "plain"), "kept");
    }
}

// Failures after the command line was accepted: no GL, or a write that runs out of room. Each
// says what is missing and leaves no partial file.
TEST(StillFailure, SaysWhatFailedAndLeavesNoPartialFile)
{
    struct Case {
        const char* what;
        std::vector<std::string> args, env;
        long fileBytes;
        const char* message;
        std::vector<std::string> left;   // the whole files that may stay
    };
    const Case cases[] = {
        // Below the shaders' GL a run never meets the suite's shader cache, whose key leaves the
        // version overrides out: it would be served the programs a 4.6 run compiled.
        {"GL capped below 4.6", {}, {"MESA_GL_VERSION_OVERRIDE=3.3", "MESA_SHADER_CACHE_DISABLE=true"}, -1,
         "lumarq-still: no usable OpenGL: no OpenGL 4.6 compatibility context", {}},
        {"no EGL driver", {}, {"__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent/egl_vendor.json"}, -1,
         "lumarq-still: no usable OpenGL: ", {}},
        // Noise from two passes does not compress: 48 x 48 pixels need well over 1 KiB.
        {"picture larger than the disk's room", {"--region", "900,500,48,48"}, {}, 1024,
         "lumarq-still: cannot write picture.png: File too large", {}},
        // 16 x 16 pixels fit in a 2 KiB PNG, not in 3 KiB of floats.
        {"float file larger than the disk's room", {"--region", "900,500,16,16", "--float-out", "average.exr"}, {}, 2048,
         "lumarq-still: cannot write average.exr", {"picture.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        std::vector<std::string> args = {"--passes", "2", "--out", "picture.png"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome run = runStill(args, scratch.dir, c.env, Limits{60, c.fileBytes});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        if (c.fileBytes >= 0) {
            EXPECT_NE(run.err.find("File too large"), std::string::npos) << "the reason is not given: " << run.err;
        }
        EXPECT_EQ(scratch.names(), c.left);
        for (const std::string& name : c.left) {
            Image8 whole;
            EXPECT_TRUE(readPng(scratch.dir / name, &whole)) << name << " is not a whole image";
        }
    }
}

}  // namespace
