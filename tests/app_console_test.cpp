// The console text of a run: the start-up report, the progress of the render loop under a scripted
// clock, and the order of the entry's calls. Built twice, with the limits off and enforced.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "app/app.h"
#include "gpu/settings.h"
#include "app_fakes.h"
#include "window/window.h"

int lumarqMain(int argc, char** argv, char** envp);

namespace {

const char* limitsLine = enforceLimits ? "            Limits: Enforced\n" : "            Limits: NOT enforced\n";
const char* done = "\n\nDone; close window to quit\n";
const std::string rendering = "\nRendering (Close this window or Esc on render window to abort)\n\n";

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0, end;
    while ((end = text.find('\n', at)) != std::string::npos) {
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// ---- The report ----

struct ReportCase {
    const char* name;
    const char* adapter;
    const char* adapterLine;
};

void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

class Report : public testing::TestWithParam<ReportCase> {};

TEST_P(Report, PrintsBannerCreditsAdapterAndSettings)
{
    script.reset(0, 0);
    script.adapter = GetParam().adapter;
    std::string text = captureStdout(printReport);

    // The banner: six lines of lettering, each indented as drawn, then an empty line.
    std::vector<std::string> banner = lines(text);
    ASSERT_GE(banner.size(), 7u);
    const size_t indents[6] = {4, 4, 5, 5, 5, 9};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(banner[i].find_first_not_of(' '), indents[i]) << "banner line " << i + 1 << ": " << banner[i];
        EXPECT_EQ(banner[i].find_first_not_of(" _.\\/|)>"), std::string::npos) << "banner line " << i + 1;
    }
    EXPECT_EQ(banner[6], "");

    // Everything after it, to the character: the colons of the last five lines in column 19.
    size_t after = text.find("\n\n") + 2;
    EXPECT_EQ(text.substr(after), std::string("-={ lumarq basecode v 2022-02-09 }=-\n"
                                              "-={      Brom / Dulo ^ MoXa      }=-\n"
                                              "\n") +
                                      GetParam().adapterLine +
                                      " Render resolution: 1920 x 1080\n"
                                      "  Max precalc time: 30.00 secs\n"
                                      "        Max frames: 512\n" +
                                      limitsLine);
}

INSTANTIATE_TEST_SUITE_P(
    Adapters, Report,
    testing::Values(ReportCase{"Named", "Mesa Test Adapter 100%", "     What's inside: Mesa Test Adapter 100%\n"},
                    ReportCase{"Unreadable", nullptr, "     What's inside: Unknown!\n"}),
    [](const testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

// ---- The loop's progress ----

// The loop's output cut into its marks: how many dots came before each line it printed.
struct Progress {
    int dots = 0;
    std::vector<std::pair<int, std::string>> lines;
};

Progress readProgress(const std::string& text)
{
    static const std::regex mark(R"(\.| \[\d+, [-0-9.a-z]+ fps\]\n|\n\[LIMIT HIT: [^\]]*\]\n|\n\nDone; close window to quit\n)");
    Progress p;
    size_t at = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), mark); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ((size_t)it->position(), at) << "unexpected text: " << text.substr(at, it->position() - at);
        at = it->position() + it->length();
        if (it->str() == ".")
            p.dots++;
        else
            p.lines.push_back({p.dots, it->str()});
    }
    EXPECT_EQ(at, text.size()) << "unexpected text at the end: " << text.substr(at);
    return p;
}

std::string rateLine(int frames, const char* fps) { return " [" + std::to_string(frames) + ", " + fps + " fps]\n"; }

struct RunCase {
    const char* name;
    unsigned firstTick, step;   // the clock: its first reading and its step per reading
    int frames;                 // the pump of this iteration finds the quit message
    int limitFrame;             // the frame whose check reaches the limit, 0 for none
    const char* limitLine;
    const char* fps;            // the rate every frame-rate line shows under this steady clock
};

void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

class Loop : public testing::TestWithParam<RunCase> {
protected:
    void SetUp() override { limitHit = false; }
};

// The clock moves one step at every reading: once before the loop, once per frame right after
// renderFrame, and once more for each frame-rate line. So the rate shows 40 / 41 of the frame
// pace, which only a fresh reading gives (the frame's own t would show the pace itself).
TEST_P(Loop, PrintsDotsRatesAndTheLimitOnce)
{
    const RunCase& c = GetParam();
    script.reset(c.firstTick, c.step);
    script.quitAtPump = c.frames;
    Progress p = readProgress(captureStdout(renderLoop));

    // With the limits enforced nothing is printed after the limit but the closing notice. In a
    // frame the rate line comes before the limit line.
    int lastPrinted = enforceLimits && c.limitFrame ? c.limitFrame : c.frames;
    std::vector<std::pair<int, std::string>> expected;
    for (int n = 40; n <= lastPrinted; n += 40)
        expected.push_back({n, rateLine(n, c.fps)});
    if (c.limitFrame) {
        auto after = std::upper_bound(expected.begin(), expected.end(), c.limitFrame,
                                      [](int frame, const auto& line) { return frame < line.first; });
        after = expected.insert(after, {c.limitFrame, c.limitLine}) + 1;
        if (enforceLimits)
            expected.insert(after, {c.limitFrame, done});
    }

    EXPECT_EQ(p.lines, expected);
    EXPECT_EQ(p.dots, lastPrinted);
    EXPECT_EQ(limitHit, c.limitFrame != 0);
    // Drawing and swapping go on after the limit: what the frame draws is its own decision.
    EXPECT_EQ(script.frameTimes.size(), (size_t)c.frames);
    EXPECT_EQ(script.swaps, c.frames);
    EXPECT_EQ(script.swappedState, &WindowState);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, Loop,
    testing::Values(
        // 25 ms a reading: frame 512 comes at 13.1 s, first.
        RunCase{"FrameBudget", 1000, 25, 530, 512, "\n[LIMIT HIT: 512/512 frames, 13.10/30.00 secs]\n", "39.024"},
        // 100 ms a reading: frame 293 is read at 293 + 7 rate readings = 300 steps, 30.0 s exactly.
        RunCase{"TimeBudget", 0, 100, 330, 293, "\n[LIMIT HIT: 293/512 frames, 30.00/30.00 secs]\n", "9.756"},
        // The 32-bit tick counter wraps at the 40th reading: the rates stay as they were.
        RunCase{"TickWrap", 0xFFFFFFFFu - 999u, 25, 100, 0, "", "39.024"}),
    [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// renderFrame gets the time measured in the previous iteration, right after its renderFrame and
// before the rate reading: 0 for the first frame.
TEST(Loop, RenderFrameGetsThePreviousIterationsTime)
{
    limitHit = false;
    script.reset(5000, 25);
    script.quitAtPump = 42;
    captureStdout(renderLoop);
    ASSERT_EQ(script.frameTimes.size(), 42u);
    EXPECT_EQ(script.frameTimes[0], 0.0f);
    EXPECT_FLOAT_EQ(script.frameTimes[1], 0.025f);
    EXPECT_FLOAT_EQ(script.frameTimes[40], 1.0f);    // frame 40's own reading, before its rate line
    EXPECT_FLOAT_EQ(script.frameTimes[41], 1.05f);   // frame 41's, one step later for that line
}

// A quit found by the pump still lets that iteration draw, swap and print its dot.
TEST(Loop, QuitEndsAfterTheIterationThatSawIt)
{
    for (int quitAt : {1, 2, 40}) {
        limitHit = false;
        script.reset(0, 1);
        script.quitAtPump = quitAt;
        std::string text = captureStdout(renderLoop);
        EXPECT_EQ(script.pumps, quitAt);
        EXPECT_EQ(script.frameTimes.size(), (size_t)quitAt);
        EXPECT_EQ(script.swaps, quitAt);
        EXPECT_EQ(readProgress(text).dots, quitAt) << text;
    }
}

struct ElapsedCase {
    unsigned start, now;
    float seconds;
};

TEST(Loop, ElapsedSecondsSurviveTheTickWrap)
{
    const ElapsedCase cases[] = {
        {0, 0, 0.0f},
        {1000, 2500, 1.5f},
        {0xFFFFFF9Cu, 900, 1.0f},          // 100 ms before the wrap to 900 ms after it
        {0xFFFFFFFFu, 0, 0.001f},
        {0, 0xFFFFFFFFu, 4294967.295f},    // the longest interval the counter can tell
    };
    for (const ElapsedCase& c : cases)
        EXPECT_FLOAT_EQ(elapsedSeconds(c.start, c.now), c.seconds) << c.start << " -> " << c.now;
}

// ---- The entry ----

class Entry : public testing::Test {
protected:
    void SetUp() override
    {
        limitHit = false;
        script.reset(0, 1);
        WindowState.instance = nullptr;
        WindowState.fullscreen = 0;
    }
};

TEST_F(Entry, FailedWindowClosesThenWarnsAndPrintsNothingMore)
{
    script.windowOpens = 0;
    int code = -1;
    std::string text = captureStdout([&] { code = lumarqMain(1, nullptr, nullptr); });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(script.calls, (std::vector<std::string>{
                                "initWindow", "closeWindow",
                                "notice Oh dear: Window init error! We're gonna have to abort..."}));
    EXPECT_EQ(text, captureStdout(printReport));
    EXPECT_EQ(script.frameTimes.size(), 0u);
}

TEST_F(Entry, RunsSetUpLoopAndTeardownInOrder)
{
    script.quitAtPump = 2;
    int code = -1;
    std::string text = captureStdout([&] { code = lumarqMain(1, nullptr, nullptr); });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(script.calls,
              (std::vector<std::string>{"initWindow", "initResources", "renderFrame", "closeWindow"}));
    EXPECT_EQ(text, captureStdout(printReport) + "\nCompiling shaders...\nShader prog 1: OK\n" + rendering + "..");
    // The record the window is made from: this module, and always the exclusive display mode.
    EXPECT_EQ(WindowState.instance, (void*)&script);
    EXPECT_EQ(WindowState.fullscreen, 1);
    EXPECT_STREQ(WindowState.className, "MOXA");
}

}  // namespace
