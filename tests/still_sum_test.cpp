// Sum files as users and batch systems use them: passes split into ranges and merged, a run
// resumed, a job split into shares, stopped by signals, killed and restarted from its checkpoint,
// and every sum file that must be refused, from other machines or damaged on the way.
#include <gtest/gtest.h>

#include <Imath/ImathBox.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <math.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "image/exr.h"
#include "still_fixture.h"

namespace {

// 32 x 32 pixels keep a pass in milliseconds; the stop tests need passes long enough to be caught
// in the middle of one, a few tenths of a second.
const std::string small = "900,500,32,32";
// 240 x 135 is 32400 pixels against the 1024 of the small region, so a pass costs about 32 times
// as much.
const std::string slow = "720,405,240,135";

// Runs lumarq-still inside the scratch folder, so the bare file names in args are made and found
// there and s.names() shows what a run left.
Outcome run(const Scratch& s, std::vector<std::string> args, const std::vector<std::string>& env = {})
{
    return runStill(args, s.dir, env, Limits{120});
}

// lumarq-merge takes the output's name first and the inputs after it, so args[0] is the file a
// test reads back.
Outcome merge(const Scratch& s, const std::vector<std::string>& args)
{
    return runStill(args, s.dir, {}, Limits{60}, LUMARQ_MERGE);
}

// Sums are equal within float rounding: the same samples added in another order.
void expectSumsClose(const SumImage& a, const SumImage& b, double relative)
{
    // A failed ASSERT leaves only this helper, and the calling test goes on. The size must match
    // before the loop, because b is indexed by a's length.
    ASSERT_EQ(a.rgba.size(), b.rgba.size());
    // Values out of tolerance are counted and not reported one by one, so a bad sum gives one
    // failure line with the count.
    size_t far = 0;
    // The tolerance scales with the larger of the two values. With 1e-6, 2.0 against 2.000001
    // passes, since about 1e-6 is under 2e-6, and 2.0 against 2.00001 counts as far. The 1e-30
    // gives values at or next to zero some room, where a purely relative limit shrinks to nothing.
    for (size_t i = 0; i < a.rgba.size(); i++)
        if (fabs(a.rgba[i] - b.rgba[i]) > relative * std::max(fabs(a.rgba[i]), fabs(b.rgba[i])) + 1e-30)
            far++;
    EXPECT_EQ(far, 0u) << "values differ beyond float rounding";
}

// Pictures are compared in 8-bit steps: a rounding difference in the sums may tip a channel to the
// neighbouring level, so 127 against 128 passes and 127 against 129 fails.
void expectPicturesWithin1(const fs::path& a, const fs::path& b)
{
    Image8 x, y;
    ASSERT_TRUE(readPng(a, &x));
    ASSERT_TRUE(readPng(b, &y));
    ASSERT_EQ(x.rgb.size(), y.rgb.size());
    int worst = 0;
    for (size_t i = 0; i < x.rgb.size(); i++)
        worst = std::max(worst, std::abs(x.rgb[i] - y.rgb[i]));
    EXPECT_LE(worst, 1);
}

// One single run of passes 1 to 8 over the small region, shared by the comparisons.
class SumFiles : public ::testing::Test {
protected:
    // A pointer, so that the folder is made when the suite starts and destroyed when it ends, and
    // not with the program's static objects.
    static Scratch* one;
    // Filled once and only read by the tests, so they can run in any order.
    static SumImage single;
    static void SetUpTestSuite()
    {
        // The eight passes are drawn in one process with no resume, which makes this sum the
        // reference both for exact comparisons and for those within rounding.
        one = new Scratch;
        Outcome r = run(*one, {"--passes", "8", "--region", small, "--sum-out", "sum.exr", "--out", "one.png"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(readSum(one->dir / "sum.exr", &single));
    }
    static void TearDownTestSuite() { delete one; }
};
Scratch* SumFiles::one;
SumImage SumFiles::single;

// The file under test is the one the suite's setup wrote, so a failure here also casts doubt on
// the comparisons in the other SumFiles tests.
TEST_F(SumFiles, HeaderSaysWhatTheSumHolds)
{
    EXPECT_EQ(single.passes, "1-8");
    EXPECT_EQ(single.passCount, 8);
    EXPECT_EQ(single.version, "1.0");
    // regex_match must match the whole string: exactly 64 lowercase hex digits with nothing before
    // or after them.
    EXPECT_TRUE(std::regex_match(single.fingerprint, std::regex("[0-9a-f]{64}"))) << single.fingerprint;
    // llvmpipe is Mesa's software rasterizer. The suite expects to run on it, and this line fails
    // on a machine where another renderer draws.
    EXPECT_NE(single.renderer.find("llvmpipe"), std::string::npos) << single.renderer;
    // The region counted from the bottom-left is the data window counted from the top-left.
    EXPECT_EQ(single.x0, 900);
    // 1080 - 500 - 32 = 548: the region's top edge is 532 rows above the bottom of the frame,
    // which leaves 548 rows over it.
    EXPECT_EQ(single.y0, 1080 - 500 - 32);
    EXPECT_EQ(single.width, 32);
    EXPECT_EQ(single.height, 32);
    // A header can be right over pixels that are all zero. All four channels are added, in double,
    // to rule that out.
    double total = 0;
    for (float v : single.rgba)
        total += v;
    EXPECT_GT(total, 0.0) << "an empty sum";
}

TEST_F(SumFiles, RangesDrawnApartAndMergedEqualOneRun)
{
    Scratch s;
    Outcome a = run(s, {"--passes", "3", "--region", small, "--sum-out", "a.exr", "--verbose"});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(run(s, {"--first-pass", "4", "--passes", "5", "--region", small, "--sum-out", "b.exr"}).status, 0);
    EXPECT_EQ(s.names(), (std::vector<std::string>{"a.exr", "b.exr"})) << "a sum alone writes no picture";
    Outcome m = merge(s, {"merged.exr", "b.exr", "a.exr"});
    ASSERT_EQ(m.status, 0) << m.err;
    ASSERT_EQ(merge(s, {"other-order.exr", "a.exr", "b.exr"}).status, 0);
    SumImage merged, reversed;
    ASSERT_TRUE(readSum(s.dir / "merged.exr", &merged));
    ASSERT_TRUE(readSum(s.dir / "other-order.exr", &reversed));
    EXPECT_EQ(merged.passes, "1-8");
    EXPECT_EQ(merged.passCount, 8);
    EXPECT_EQ(merged.fingerprint, single.fingerprint);
    EXPECT_TRUE(merged.rgba == reversed.rgba) << "the order of the inputs changed the sum";
    expectSumsClose(merged, single, 1e-6);

    // The merged sum becomes the picture through the same presentation pass.
    Outcome p = run(s, {"--resume", "merged.exr", "--passes", "0", "--out", "merged.png", "--verbose"});
    ASSERT_EQ(p.status, 0) << p.err;
    expectPicturesWithin1(s.dir / "merged.png", one->dir / "one.png");
    // A run that draws nothing leaves the path tracer, the slowest program to build, unbuilt.
    auto reports = [](const std::string& text) {
        size_t count = 0;
        for (size_t at = text.find("Shader prog "); at != std::string::npos; at = text.find("Shader prog ", at + 1))
            count++;
        return count;
    };
    EXPECT_EQ(reports(p.err), reports(a.err) - 1) << "drawing:\n" << a.err << "\nnothing drawn:\n" << p.err;
}

// Here equality is exact, unlike after a merge: the resumed run starts from the stored 32-bit
// floats and adds passes 5 to 8 one after another, as the single run did.
TEST_F(SumFiles, ResumingAddsTheSameSumsBitForBit)
{
    Scratch s;
    ASSERT_EQ(run(s, {"--passes", "4", "--region", small, "--sum-out", "first.exr"}).status, 0);
    // With --resume, --passes counts the passes to add: 4 held and 4 more end at pass 8. No
    // --region is given; the sum file's own region is used, or the comparison with the reference
    // would fail.
    Outcome r = run(s, {"--resume", "first.exr", "--passes", "4", "--sum-out", "all.exr", "--out", "all.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("resuming from first.exr: it holds passes 1-4; drawing passes 5-8"), std::string::npos) << r.err;
    SumImage all;
    ASSERT_TRUE(readSum(s.dir / "all.exr", &all));
    EXPECT_EQ(all.passes, "1-8");
    EXPECT_TRUE(all.rgba == single.rgba) << "the same additions in the same order gave other bits";
    expectPicturesWithin1(s.dir / "all.png", one->dir / "one.png");
}

// Each share is its own run that knows only its index, the number of shares and the whole job's
// --passes, so the runs need nothing from each other until the merge.
TEST_F(SumFiles, SharesOfAJobMergeIntoTheWholeJob)
{
    Scratch s;
    // The output's name goes in first because the whole vector becomes lumarq-merge's argument
    // list.
    std::vector<std::string> parts = {"whole.exr"};
    for (int i = 0; i < 3; i++) {
        std::string part = "part-" + std::to_string(i) + ".exr";
        // Shares count from 0, so 0/3, 1/3 and 2/3 make the job. The checkpoint is the only output
        // named and serves as the share's sum file.
        Outcome r = run(s, {"--passes", "8", "--share", std::to_string(i) + "/3", "--region", small, "--checkpoint", part});
        ASSERT_EQ(r.status, 0) << r.err;
        parts.push_back(part);
    }
    SumImage first;
    ASSERT_TRUE(readSum(s.dir / "part-0.exr", &first));
    // The remainder goes to the first shares: passes 1-3, 4-6 and 7-8.
    EXPECT_EQ(first.passes, "1-3") << "8 passes in 3 shares: 3, 3 and 2";
    ASSERT_EQ(merge(s, parts).status, 0);
    SumImage whole;
    ASSERT_TRUE(readSum(s.dir / "whole.exr", &whole));
    EXPECT_EQ(whole.passes, "1-8");
    expectSumsClose(whole, single, 1e-6);
}

// Stop signals in the middle of a pass: it finishes, every output is written for the passes done,
// and the status is the one a shell reports for the signal.
TEST(StopSignals, ThePassInFlightFinishesAndEveryOutputIsKept)
{
    struct Case { int signal; const char* name; int status; };
    const Case cases[] = {{SIGTERM, "SIGTERM", 143}, {SIGINT, "SIGINT", 130}, {SIGHUP, "SIGHUP", 129}};
    // The three run side by side: each is stopped once it says it is drawing, which away from a
    // terminal it first says after ten seconds, so that a pass is done however slow the machine.
    Scratch scratches[3];
    Running runs[3];
    for (int i = 0; i < 3; i++)
        runs[i] = startStill({"--passes", "1000", "--region", slow, "--sum-out", "sum.exr", "--out", "p.png",
                              "--float-out", "f.exr"},
                             scratches[i].dir, {}, Limits{120});
    for (int i = 0; i < 3; i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const Scratch& s = scratches[i];
        Running& r = runs[i];
        EXPECT_TRUE(waitForText(r, "/1000 passes, ", 90)) << slurp(r.errFile);
        kill(r.pid, c.signal);
        Outcome o = finishStill(r);
        EXPECT_EQ(o.status, c.status) << o.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(o.err, m, std::regex(std::string("stopped by ") + c.name +
                                                           " after (\\d+) pass(es)?: kept passes ([-0-9]+) in "
                                                           "sum.exr, f.exr, p.png\n")))
            << o.err;
        int drawn = std::stoi(m[1]);
        EXPECT_GE(drawn, 1);
        std::string held = drawn == 1 ? "1" : "1-" + std::to_string(drawn);
        EXPECT_EQ(m[3], held);
        SumImage sum;
        ASSERT_TRUE(readSum(s.dir / "sum.exr", &sum));
        EXPECT_EQ(sum.passes, held);
        EXPECT_EQ(sum.passCount, drawn);
        Image8 picture;
        EXPECT_TRUE(readPng(s.dir / "p.png", &picture));
        ImageF average;
        EXPECT_TRUE(readExr(s.dir / "f.exr", &average));
        EXPECT_EQ(s.names(), (std::vector<std::string>{"f.exr", "p.png", "sum.exr"})) << "a temporary file was left";
    }
}

TEST(StopSignals, ASecondSignalEndsTheRunAtOnceWithNoFile)
{
    // During a pass nothing is being saved: the run ends at once, with one line that says what
    // is kept, which is only what a checkpoint saved before. The run is held still (SIGSTOP) while
    // the two signals are sent, so both reach it during the same pass however fast the machine
    // draws; they are of two kinds, since two of one kind pending together are one. Which of the
    // two it takes as the first is the kernel's choice: the run ends by the other.
    struct Case { const char* what; std::vector<std::string> args; const char* waitFor; int first, second;
                  std::string told; std::vector<std::string> left; };
    const Case cases[] = {
        // Away from a terminal the first progress line comes once the run has drawn for ten seconds.
        {"a sum and a picture", {"--sum-out", "sum.exr", "--out", "p.png"}, "/1000 passes, ", SIGTERM, SIGINT,
         "lumarq-still: ended by a second stop signal before saving: wrote nothing\n", {}},
        // A checkpoint's save holds the stops back; they come once the file is whole.
        {"a checkpoint", {"--checkpoint", "job.exr", "--checkpoint-every", "0.3"}, "checkpoint job.exr: passes ", SIGTERM,
         SIGHUP,
         "lumarq-still: ended by a second stop signal before saving: wrote nothing; the checkpoint job.exr keeps "
         "passes ",
         {"job.exr"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        std::vector<std::string> args = {"--passes", "1000", "--region", slow};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Running r = startStill(args, s.dir, {}, Limits{300});
        ASSERT_TRUE(waitForText(r, c.waitFor, 240)) << slurp(r.errFile);
        ASSERT_TRUE(holdStill(r.pid)) << "the run was not held still";
        kill(r.pid, c.first);
        kill(r.pid, c.second);
        kill(r.pid, SIGCONT);
        Outcome o = finishStill(r);
        EXPECT_TRUE(o.signal == c.first || o.signal == c.second) << "ended by signal " << o.signal << "\n" << o.err;
        EXPECT_NE(o.err.find(c.told), std::string::npos) << o.err;
        EXPECT_EQ(s.names(), c.left) << "a file was left by a run ended at once";
        if (!c.left.empty()) {
            SumImage kept;
            EXPECT_TRUE(readSum(s.dir / "job.exr", &kept)) << "the checkpoint is not whole";
            EXPECT_NE(o.err.find("keeps passes " + kept.passes + "\n"), std::string::npos) << o.err;
        }
    }
}

// A stop is heard in every phase of a run, within about a pass's time, and every stop ends with
// 128 + the signal and a line that says what was kept: the features (drawn in bands a stop ends
// between), a resume's start-up. The run is held still (SIGSTOP) from the moment it says where it
// is until the signals are sent, so they come there however fast the machine.
TEST(StopSignals, EveryPhaseEndsWithItsStatusAndALine)
{
    struct Case { const char* what; std::vector<std::string> args; const char* waitFor; std::vector<int> signals;
                  int status; std::string told; std::vector<std::string> left; };
    const std::vector<std::string> featuresAlone = {"--region", "480,270,960,540", "--passes", "0", "--features",
                                                    "f.exr"};
    const Case cases[] = {
        {"SIGINT while the features alone are drawn", featuresAlone, "drawing the features of", {SIGINT}, 130,
         "lumarq-still: stopped by SIGINT while the features were drawn: wrote nothing\n", {}},
        {"SIGTERM while a denoised run's features are drawn",
         {"--region", "0,540,960,540", "--passes", "6", "--denoise", "--features", "f.exr", "--out", "o.png",
          "--raw-out", "r.png", "--checkpoint", "c.exr"},
         "drawing the features of", {SIGTERM}, 143,
         "lumarq-still: stopped by SIGTERM while the features were drawn: wrote nothing\n", {}},
        // Two kinds, since two of one kind pending together are one; either may count as the first.
        {"two signals while the features are drawn", featuresAlone, "drawing the features of", {SIGTERM, SIGHUP}, -1,
         "lumarq-still: ended by a second stop signal before saving: wrote nothing\n", {}},
        {"SIGTERM during a resume's start-up", {"--resume", "old.exr", "--passes", "0", "--out", "p.png"},
         "is an older sum file", {SIGTERM}, 143, "lumarq-still: stopped by SIGTERM after 0 passes: kept passes 1 in p.png\n",
         {"old.exr", "p.png"}},
    };
    Scratch sums;
    ASSERT_EQ(run(sums, {"--passes", "1", "--region", small, "--sum-out", "one.exr"}).status, 0);
    SumImage one;
    ASSERT_TRUE(readSum(sums.dir / "one.exr", &one));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        writeOldSumFile(s.dir / "old.exr", one);
        Running r = startStill(c.args, s.dir, {}, Limits{120});
        ASSERT_TRUE(waitForText(r, c.waitFor, 100)) << slurp(r.errFile);
        ASSERT_TRUE(holdStill(r.pid)) << "the run was not held still";
        for (int signal : c.signals)
            kill(r.pid, signal);
        kill(r.pid, SIGCONT);
        Outcome o = finishStill(r);
        if (c.status < 0)
            EXPECT_TRUE(o.signal == c.signals[0] || o.signal == c.signals[1]) << "status " << o.status << "\n" << o.err;
        else
            EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_NE(o.err.find(c.told), std::string::npos) << o.err;
        std::vector<std::string> left = c.left;
        if (std::find(left.begin(), left.end(), "old.exr") == left.end())
            left.insert(left.begin(), "old.exr");
        EXPECT_EQ(s.names(), left) << "a file was written, or a temporary file left";
    }
}

// Killed outright, a checkpointed job loses at most the time since its last checkpoint: the same
// command line resumes and ends with the uninterrupted run's sum, bit for bit. The run to be killed
// checkpoints after every pass and writes slowly (the writers' test hook sleeps between pieces), so
// it is still drawing when the kill comes however fast the machine draws: 12 passes drawn in half
// a second once ended before their first checkpoint.
TEST(Checkpoint, AKilledJobResumesFromItsCheckpoint)
{
    Scratch killed, whole;
    std::vector<std::string> job = {"--passes", "12", "--region", slow, "--checkpoint", "job.exr",
                                    "--checkpoint-every", "0.001"};
    Running r = startStill(job, killed.dir, {"LUMARQ_TEST_WRITE_PAUSE_MS=2"}, Limits{300});
    ASSERT_TRUE(waitForText(r, "checkpoint job.exr", 90)) << slurp(r.errFile);
    kill(r.pid, SIGKILL);
    Outcome first = finishStill(r);
    ASSERT_EQ(first.signal, SIGKILL);
    EXPECT_EQ(killed.names(), std::vector<std::string>{"job.exr"}) << "a temporary file was left";
    SumImage saved;
    ASSERT_TRUE(readSum(killed.dir / "job.exr", &saved));

    Outcome again = runStill(job, killed.dir, {}, Limits{120});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("resuming from job.exr: it holds passes " + saved.passes), std::string::npos) << again.err;
    Outcome complete = runStill(job, killed.dir, {}, Limits{120});
    EXPECT_EQ(complete.status, 0) << complete.err;
    EXPECT_NE(complete.err.find("all of this job's; writing the outputs"), std::string::npos) << complete.err;

    ASSERT_EQ(runStill(job, whole.dir, {}, Limits{120}).status, 0);
    SumImage resumed, uninterrupted;
    ASSERT_TRUE(readSum(killed.dir / "job.exr", &resumed));
    ASSERT_TRUE(readSum(whole.dir / "job.exr", &uninterrupted));
    EXPECT_EQ(resumed.passes, "1-12");
    EXPECT_TRUE(resumed.rgba == uninterrupted.rgba) << "the resumed job's sum differs from the uninterrupted one's";
}

// One checkpoint, one run: a second run given it is refused while the first holds it, and a file
// put in its place during the run is left alone, the run ending without a checkpoint of its own.
TEST(Checkpoint, OneRunAtATimeAndNeverOverAnotherRunsFile)
{
    Scratch s, other, elsewhere;
    ASSERT_EQ(runStill({"--passes", "2", "--region", slow, "--sum-out", "other.exr"}, other.dir, {}, Limits{120}).status,
              0);
    std::vector<std::string> job = {"--passes", "1000", "--region", slow, "--checkpoint", "job.exr",
                                    "--checkpoint-every", "1"};
    Running first = startStill(job, s.dir, {}, Limits{120});
    ASSERT_TRUE(waitForText(first, "checkpoint job.exr: passes ", 90)) << slurp(first.errFile);
    // Held still just after a checkpoint, a second before the next, while another run tries the
    // checkpoint and a file is put in its place: it is still drawing when it next looks at the
    // file however fast the machine draws (1000 passes of this region once ended before that).
    kill(first.pid, SIGSTOP);

    // From another folder, so that each run's output files are its own.
    std::vector<std::string> again = job;
    again[5] = (s.dir / "job.exr").string();
    Outcome second = runStill(again, elsewhere.dir, {}, Limits{120});
    EXPECT_EQ(second.status, 2) << second.err;
    EXPECT_EQ(second.err, "lumarq-still: another run is drawing into the checkpoint " + again[5] +
                              ": wait for it to end, or give this run another --checkpoint\n");
    EXPECT_EQ(elsewhere.names(), std::vector<std::string>{});

    // Another job's sum of the same region, put in place as a copy finishes: by a rename.
    fs::copy(other.dir / "other.exr", s.dir / "incoming.exr");
    fs::rename(s.dir / "incoming.exr", s.dir / "job.exr");
    kill(first.pid, SIGCONT);
    Outcome ended = finishStill(first);
    EXPECT_EQ(ended.status, 1) << ended.err;
    EXPECT_NE(ended.err.find("lumarq-still: the checkpoint job.exr was replaced by another run or by hand: it now "
                             "holds passes 1-2 of this fingerprint, not the passes 1"),
              std::string::npos)
        << ended.err;
    EXPECT_NE(ended.err.find("did not write job.exr"), std::string::npos) << ended.err;
    EXPECT_EQ(slurp(s.dir / "job.exr"), slurp(other.dir / "other.exr")) << "the other run's file was replaced";
    EXPECT_EQ(s.names(), (std::vector<std::string>{"job.exr"}));

    // The lock goes with the run: the next run takes the checkpoint up.
    Outcome after = runStill({"--passes", "2", "--region", slow, "--checkpoint", "job.exr"}, s.dir, {}, Limits{120});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_NE(after.err.find("resuming from job.exr: it holds passes 1-2, all of this job's"), std::string::npos)
        << after.err;
}

// Hand-made sum files: a valid header with what a test changes, over 4 x 4 pixels.
struct Crafted {
    // The tests fill this struct by position, as in {FLOAT, 1920, 1080, NAN}, so the order of the
    // fields matters and a new one belongs at the end.
    Imf::PixelType type = Imf::FLOAT;
    int displayWidth = 1920, displayHeight = 1080;
    float value = 1.0f;
    // False leaves out every lumarq attribute, which makes a valid OpenEXR file that is not a sum.
    bool lumarqHeader = true;
    std::string passes = "1-2";
};

// Window, fingerprint, version and renderer come from a real sum, so a crafted file differs from
// an acceptable one only in what the test changed and is refused for that reason.
void craft(const fs::path& path, const SumImage& like, const Crafted& c)
{
    // OpenEXR boxes include their last pixel: 1920 columns run from 0 to 1919.
    Imath::Box2i display(Imath::V2i(0, 0), Imath::V2i(c.displayWidth - 1, c.displayHeight - 1));
    Imath::Box2i data(Imath::V2i(like.x0, like.y0), Imath::V2i(like.x0 + like.width - 1, like.y0 + like.height - 1));
    Imf::Header header(display, data);
    std::vector<float> pixels((size_t)like.width * like.height, c.value);
    // 0x3c00 is 1.0 as a half float. These pixels are used only for HALF channels, where c.value
    // has no effect.
    std::vector<uint16_t> halves(pixels.size(), 0x3c00);
    Imf::FrameBuffer frame;
    // The four channels read the same buffer, so every channel of every pixel holds one value.
    for (const char* name : {"R", "G", "B", "A"}) {
        header.channels().insert(name, Imf::Channel(c.type));
        char* base = c.type == Imf::HALF ? (char*)halves.data() : (char*)pixels.data();
        size_t size = c.type == Imf::HALF ? 2 : 4;
        // OpenEXR finds a pixel at base + x * xStride + y * yStride with frame coordinates, so the
        // base is moved back by the window's corner. For a 4 x 4 window at (4, 1072) that is 4 +
        // 1072 * 4 = 4292 elements, and the corner lands on the buffer's first one.
        frame.insert(name, Imf::Slice(c.type, base - (like.x0 + (size_t)like.y0 * like.width) * size, size,
                                      size * like.width));
    }
    // No checksum is written, so these files read as the older format. That lets a bad value reach
    // the check meant for it and not stop at a checksum mismatch.
    if (c.lumarqHeader) {
        header.insert("lumarqPasses", Imf::StringAttribute(c.passes));
        // Fixed at 2, so a valid list given in Crafted must name two passes, as "1-2" and "5-6"
        // do.
        header.insert("lumarqPassCount", Imf::IntAttribute(2));
        header.insert("lumarqFingerprint", Imf::StringAttribute(like.fingerprint));
        header.insert("lumarqVersion", Imf::StringAttribute(like.version));
        header.insert("lumarqRenderer", Imf::StringAttribute(like.renderer));
    }
    Imf::OutputFile file(path.c_str(), header);
    file.setFrameBuffer(frame);
    file.writePixels(like.height);
}

// Rewrites the four numbers of a box attribute in place: a header that claims what the file is not.
void claimWindow(const fs::path& path, const char* attribute, int width, int height)
{
    std::string bytes = slurp(path);
    // An attribute is stored as its name, a zero byte, its type, a zero byte, a 4-byte size and
    // the value. The zeros are added as characters because a "\0" string literal would add
    // nothing.
    std::string key = std::string(attribute) + '\0' + "box2i" + '\0';
    size_t where = bytes.find(key);
    ASSERT_NE(where, std::string::npos);
    int box[4] = {0, 0, width - 1, height - 1};
    // The 4 skips the size field. Sixteen bytes replace sixteen, so every offset later in the file
    // stays right; the numbers go in as the machine stores them, which suits the format on
    // little-endian hosts.
    memcpy(&bytes[where + key.size() + 4], box, sizeof box);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class Refusals : public ::testing::Test {
protected:
    static Scratch* s;
    static SumImage like;
    static void SetUpTestSuite()
    {
        s = new Scratch;
        // Passes 1-2 and 3-4 of the small region, 4-5 overlapping them, another region, and an atlas
        // drawn with other fonts.
        const std::vector<std::vector<std::string>> runs = {
            {"--passes", "2", "--region", "4,4,4,4", "--sum-out", "a.exr", "--float-out", "average.exr"},
            {"--first-pass", "3", "--passes", "2", "--region", "4,4,4,4", "--sum-out", "b.exr"},
            {"--first-pass", "4", "--passes", "2", "--region", "4,4,4,4", "--sum-out", "overlap.exr"},
            {"--passes", "2", "--region", "8,4,4,4", "--sum-out", "elsewhere.exr"},
        };
        for (const auto& args : runs)
            ASSERT_EQ(run(*s, args).status, 0);
        Outcome fonts = run(*s, {"--first-pass", "3", "--passes", "2", "--region", "4,4,4,4", "--sum-out", "fonts.exr"},
                            {"FONTCONFIG_FILE=" OTHER_FONTS_CONFIG});
        ASSERT_EQ(fonts.status, 0) << fonts.err;
        ASSERT_TRUE(readSum(s->dir / "a.exr", &like));

        fs::copy(s->dir / "b.exr", s->dir / "truncated.exr");
        fs::resize_file(s->dir / "truncated.exr", fs::file_size(s->dir / "b.exr") - 100);
        craft(s->dir / "half.exr", like, {Imf::HALF});
        craft(s->dir / "nan.exr", like, {Imf::FLOAT, 1920, 1080, NAN});
        craft(s->dir / "infinite.exr", like, {Imf::FLOAT, 1920, 1080, INFINITY});
        craft(s->dir / "plain.exr", like, {Imf::FLOAT, 1920, 1080, 1.0f, false});
        craft(s->dir / "frame.exr", like, {Imf::FLOAT, 1280, 720});
        craft(s->dir / "badpasses.exr", like, {Imf::FLOAT, 1920, 1080, 1.0f, true, "2-1"});
        // Files from before the checksum: one to read, and two whose finite sums add past the
        // largest float.
        craft(s->dir / "older.exr", like, {Imf::FLOAT, 1920, 1080, 1.0f, true, "5-6"});
        craft(s->dir / "large-1.exr", like, {Imf::FLOAT, 1920, 1080, 3e38f, true, "1-2"});
        craft(s->dir / "large-2.exr", like, {Imf::FLOAT, 1920, 1080, 3e38f, true, "3-4"});
        // One bit of the last pixel row, as a copy over a network may change it.
        std::string bytes = slurp(s->dir / "b.exr");
        bytes[bytes.size() - 7] ^= 0x10;
        std::ofstream(s->dir / "flipped.exr", std::ios::binary) << bytes;
        craft(s->dir / "huge.exr", like, {});
        claimWindow(s->dir / "huge.exr", "displayWindow", 100000, 100000);
        claimWindow(s->dir / "huge.exr", "dataWindow", 100000, 100000);
        craft(s->dir / "hugewindow.exr", like, {});
        claimWindow(s->dir / "hugewindow.exr", "dataWindow", 100000, 100000);
        std::ofstream(s->dir / "text.exr") << "not an image";
        // Opening a FIFO for reading waits for a writer that never comes.
        ASSERT_EQ(mkfifo((s->dir / "fifo.exr").c_str(), 0644), 0);
        // This build's sums as a long job leaves them: every range a file can list, and the last
        // pass there is.
        ASSERT_TRUE(withPasses(s->dir / "a.exr", s->dir / "ranges.exr", maxPassRanges));
        ASSERT_TRUE(withPasses(s->dir / "a.exr", s->dir / "last.exr", 0));
    }
    // A copy of `from` with another pass list: `ranges` single passes 1, 3, 5..., or with 0 the
    // passes 99991 to 100000.
    static bool withPasses(const fs::path& from, const fs::path& to, int ranges)
    {
        SumInfo info;
        std::string why;
        std::vector<float> sums((size_t)W * H * 4);
        if (!readSumFile(from.c_str(), &info, sums.data(), nullptr, &why))
            return false;
        clearPassSet(&info.passes);
        for (int i = 0; i < ranges; i++)
            addPassRange(&info.passes, 2 * i + 1, 2 * i + 1);
        if (ranges == 0)
            addPassRange(&info.passes, lastPassNumber - 9, lastPassNumber);
        info.hasOdd = false;
        return writeSumFile(to.c_str(), &info, sums.data(), nullptr, &why);
    }
    static void TearDownTestSuite() { delete s; }
};
Scratch* Refusals::s;
SumImage Refusals::like;

TEST_F(Refusals, MergeRefusesWithTheFileAndTheReasonAndWritesNothing)
{
    // `whole`, when given, is the command line instead of out.exr and the inputs.
    struct Case { const char* what; std::vector<std::string> inputs; std::string message;
                  std::vector<std::string> whole = {}; };
    const Case cases[] = {
        {"overlapping passes", {"a.exr", "b.exr", "overlap.exr"}, "overlap.exr: it and b.exr both hold pass 4"},
        {"another fingerprint", {"a.exr", "fonts.exr"}, "fonts.exr: drawn by another shader or glyph atlas: its fingerprint is "},
        {"another region", {"a.exr", "elsewhere.exr"}, "elsewhere.exr: it covers the region 8,4,4,4, a.exr covers 4,4,4,4"},
        {"a flipped bit", {"a.exr", "flipped.exr"}, "flipped.exr: its pixels do not match its checksum: the file was damaged after it was written"},
        {"sums past the largest float", {"large-1.exr", "large-2.exr"}, "the sums at pixel (4, 4) add up to more than the largest 32-bit float"},
        {"an average, not a sum", {"a.exr", "average.exr"}, "average.exr: it is an OpenEXR file but not a lumarq sum file"},
        {"not OpenEXR at all", {"a.exr", "text.exr"}, "text.exr: it is not an OpenEXR file"},
        {"truncated", {"a.exr", "truncated.exr"}, "truncated.exr: it is damaged or cut short"},
        {"a 100000 x 100000 frame", {"huge.exr", "a.exr"}, "huge.exr: its header claims a window larger than the 1920 x 1080 frame"},
        {"a window past the frame", {"hugewindow.exr", "a.exr"}, "hugewindow.exr: its header claims a window larger"},
        {"half-float channels", {"a.exr", "half.exr"}, "half.exr: its channel A is 16-bit half float, not full 32-bit float"},
        {"a NaN", {"nan.exr"}, "nan.exr: its pixel at (4, 4) is not finite"},
        {"an infinity", {"infinite.exr"}, "infinite.exr: its pixel at (4, 4) is not finite"},
        {"a 1280 x 720 frame", {"frame.exr"}, "frame.exr: its frame is not the 1920 x 1080 frame"},
        {"a malformed pass list", {"badpasses.exr"}, "badpasses.exr: its pass list \"2-1\" is not ascending ranges"},
        {"a missing file", {"a.exr", "missing.exr"}, "missing.exr: No such file or directory"},
        {"an input as the output", {}, "a.exr is both an input and the output", {"a.exr", "a.exr", "b.exr"}},
        {"a FIFO", {"a.exr", "fifo.exr"}, "fifo.exr: it is a FIFO, not a regular file"},
        {"an empty pass list", {"a.exr", "b.exr"}, "--passes needs a value", {"--passes", "", "out.exr", "a.exr"}},
        // The output's name forgotten: the first input would be replaced by the others' passes.
        {"a sum file at OUT", {}, "a.exr is a sum file already (passes 1-2), and OUT would replace it", {"a.exr", "b.exr"}},
    };
    std::string before = slurp(s->dir / "a.exr");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"out.exr"};
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        if (!c.whole.empty())
            args = c.whole;
        Outcome m = merge(*s, args);
        EXPECT_EQ(m.status, 2) << m.err;
        EXPECT_NE(m.err.find("lumarq-merge: " + c.message), std::string::npos) << m.err;
        EXPECT_TRUE(m.err.find("nothing written") != std::string::npos || m.err.find("--help") != std::string::npos)
            << m.err;
        EXPECT_FALSE(fs::exists(s->dir / "out.exr"));
        EXPECT_EQ(slurp(s->dir / "a.exr"), before) << "an input was replaced";
    }
    // Named by -o, a sum file is the output and every name after it an input; so is a FIFO told at once
    // when a file is only described.
    fs::copy(s->dir / "a.exr", s->dir / "named.exr");
    Outcome named = merge(*s, {"-o", "named.exr", "b.exr"});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_NE(named.err.find("named.exr: passes 3-4 (2) from 1 file"), std::string::npos) << named.err;
    fs::remove(s->dir / "named.exr");
    Outcome described = merge(*s, {"--describe", "fifo.exr"});
    EXPECT_EQ(described.status, 2) << described.err;
    EXPECT_EQ(described.out, "bad it is a FIFO, not a regular file\n");
    Outcome fonts = merge(*s, {"out.exr", "a.exr", "fonts.exr"});
    SumImage other;
    ASSERT_TRUE(readSum(s->dir / "fonts.exr", &other));
    EXPECT_NE(other.fingerprint, like.fingerprint) << "an atlas of other fonts kept the fingerprint";
    EXPECT_NE(fonts.err.find(other.fingerprint), std::string::npos) << "both fingerprints are named";
    EXPECT_NE(fonts.err.find(like.fingerprint), std::string::npos) << "both fingerprints are named";
}

// A file from before the checksum still merges and resumes, and the user is told it was not checked.
TEST_F(Refusals, OlderFilesStillReadWithANotice)
{
    // A folder of its own, since the merge and the resume below succeed and write files.
    Scratch t;
    fs::copy(s->dir / "a.exr", t.dir / "a.exr");
    fs::copy(s->dir / "older.exr", t.dir / "older.exr");
    // Passes 1-2 and 5-6 leave a gap, which a merge allows: the list simply keeps two ranges.
    Outcome m = merge(t, {"merged.exr", "a.exr", "older.exr"});
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_NE(m.err.find("lumarq-merge: older.exr is an older sum file (format 1) with no checksum"), std::string::npos)
        << m.err;
    // The notice must name only the file it is about; a.exr carries a checksum.
    EXPECT_EQ(m.err.find("a.exr is an older"), std::string::npos) << m.err;
    SumInfo info;
    std::string why;
    std::vector<float> sums((size_t)W * H * 4);
    ASSERT_TRUE(readSumFile((t.dir / "merged.exr").c_str(), &info, sums.data(), nullptr, &why)) << why;
    EXPECT_EQ(info.format, 2);
    EXPECT_TRUE(info.hasChecksum) << "the merged file is written in the current format";
    EXPECT_EQ(formatPassSet(&info.passes), "1-2,5-6");

    Outcome r = run(t, {"--resume", "older.exr", "--passes", "0", "--out", "older.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("lumarq-still: older.exr is an older sum file (format 1) with no checksum"), std::string::npos)
        << r.err;
}

TEST_F(Refusals, ResumeAndCheckpointRefuseBeforeAnyPass)
{
    struct Case { const char* what; std::vector<std::string> args; std::string message; };
    const Case cases[] = {
        {"another fingerprint", {"--resume", "fonts.exr", "--passes", "1"}, "cannot resume from fonts.exr: it was drawn by another shader or glyph atlas"},
        {"passes it already holds", {"--resume", "b.exr", "--first-pass", "2", "--passes", "2"}, "cannot resume from b.exr: it already holds pass 3 of the passes 2-3"},
        {"another region", {"--resume", "a.exr", "--region", "8,4,4,4", "--passes", "1"}, "cannot resume from a.exr: it covers the region 4,4,4,4, not 8,4,4,4"},
        {"a damaged file", {"--resume", "truncated.exr", "--passes", "1"}, "cannot resume from truncated.exr: it is damaged or cut short"},
        {"a flipped bit", {"--resume", "flipped.exr", "--passes", "1"}, "cannot resume from flipped.exr: its pixels do not match its checksum"},
        {"half floats", {"--resume", "half.exr", "--passes", "1"}, "its channel A is 16-bit half float"},
        {"a 100000 x 100000 frame", {"--resume", "huge.exr", "--passes", "1"}, "its header claims a window larger"},
        {"a FIFO", {"--resume", "fifo.exr", "--passes", "1"}, "cannot resume from fifo.exr: it is a FIFO, not a regular file"},
        {"a checkpoint of another region", {"--checkpoint", "a.exr", "--passes", "4"}, "cannot resume from a.exr: it covers the region 4,4,4,4, not 0,0,1920,1080"},
        {"a checkpoint of other passes", {"--checkpoint", "b.exr", "--passes", "4", "--region", "4,4,4,4"}, "cannot resume from b.exr: it holds passes 3-4, not the start of this job's passes 1-4"},
        {"a checkpoint of another share", {"--checkpoint", "a.exr", "--passes", "8", "--share", "1/2", "--region", "4,4,4,4"}, "it holds passes 1-2, not the start of this job's passes 5-8"},
        {"a checkpoint of other fonts", {"--checkpoint", "fonts.exr", "--first-pass", "3", "--passes", "4", "--region", "4,4,4,4"}, "it was drawn by another shader or glyph atlas"},
        {"an empty share", {"--passes", "3", "--share", "3/4", "--sum-out", "x.exr"}, "share 3/4 of 3 passes is empty: 4 shares need at least 4 passes"},
        {"a share out of range", {"--passes", "8", "--share", "4/4"}, "the share I runs from 0 to N - 1"},
        {"share and resume", {"--resume", "a.exr", "--share", "0/2"}, "--resume and --share do not go together"},
        {"a share past the last pass", {"--first-pass", "99999", "--passes", "4", "--share", "1/2", "--sum-out", "x.exr"}, "--first-pass and --passes reach past"},
        {"the resumed sum as an output", {"--resume", "a.exr", "--passes", "1", "--float-out", "./a.exr"}, "--resume a.exr and --float-out ./a.exr name one file"},
        {"no passes into a new checkpoint", {"--passes", "0", "--checkpoint", "new.exr"}, "--passes 0 draws nothing, and the --checkpoint file does not exist yet"},
        {"a full pass list and a range apart from it", {"--resume", "ranges.exr", "--first-pass", "3000", "--passes", "1"}, "cannot resume from ranges.exr: it lists 1024 pass ranges, the most a sum file holds, and pass 3000 would start another; draw passes that join one of its ranges, such as --first-pass 2048"},
        {"one pass past the last", {"--resume", "last.exr", "--passes", "1"}, "last.exr ends at pass 100000: 1 more pass reaches past pass 100000"},
        {"two passes past the last", {"--resume", "last.exr", "--passes", "2"}, "last.exr ends at pass 100000: 2 more passes reach past pass 100000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> before = s->names();
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--out", "refused.png"});
        Outcome r = run(*s, args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("passes, "), std::string::npos) << "a pass was drawn";
        EXPECT_EQ(r.err.find("resuming from"), std::string::npos) << "a refused sum was announced as resumed";
        EXPECT_EQ(s->names(), before) << "a file was written";
    }
}

// A sum listing as many ranges as a file holds still takes passes that join its last range.
TEST_F(Refusals, AFullPassListGrowsAtItsEnd)
{
    Scratch t;
    fs::copy(s->dir / "ranges.exr", t.dir / "ranges.exr");
    // Without --first-pass the run goes on after the last pass held, 2047, and draws 2048 and
    // 2049. They extend the last range, so the list still has 1024 of them.
    Outcome r = run(t, {"--resume", "ranges.exr", "--passes", "2", "--sum-out", "more.exr"});
    ASSERT_EQ(r.status, 0) << r.err;
    SumImage more;
    ASSERT_TRUE(readSum(t.dir / "more.exr", &more));
    // The 14 characters are the length of "2045,2047-2049": the last range grew and the one before
    // it is untouched.
    EXPECT_EQ(more.passes.substr(more.passes.size() - 14), "2045,2047-2049");
}

}  // namespace
