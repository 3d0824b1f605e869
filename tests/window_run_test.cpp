// The real programs on a virtual screen, started as a user starts them: the Linux build under Xvfb,
// the Windows build under Wine. They draw the real picture, so the limits below allow for frames of
// the path tracer on llvmpipe as this machine draws them: its cores and how busy they are.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "machine_limits.h"
#include "window_process.h"

namespace {

const Seconds startLimit = machine::limit(1, 60);   // report, shader compilation and the first frame
const Seconds quitLimit = machine::limit(2, 0);     // the frame in progress and one more iteration
const Seconds boxLimit = machine::limit(0, 15);     // no GPU work: the X server and SDL's box

const std::string rendering = "\nRendering (Close this window or Esc on render window to abort)\n\n";
const std::string compiling = "\nCompiling shaders...\n";
const std::string credits = "-={ lumarq basecode v 2022-02-09 }=-\n-={      Brom / Dulo ^ MoXa      }=-\n\n"
                            "     What's inside: ";
const std::string settings = " Render resolution: 1920 x 1080\n"
                             "  Max precalc time: 30.00 secs\n"
                             "        Max frames: 512\n"
                             "            Limits: "
                             + std::string(LUMARQ_ENFORCE_LIMITS ? "Enforced\n" : "NOT enforced\n");

bool ended(const Child& app, int code) { return app.exited && WIFEXITED(app.status) && WEXITSTATUS(app.status) == code; }

// The text up to the end of the settings report, with the adapter line's name in *adapter.
bool splitReport(const std::string& text, std::string* report, std::string* adapter)
{
    size_t at = text.find(credits), end = text.find(settings);
    if (at == std::string::npos || end == std::string::npos)
        return false;
    size_t line = at + credits.size();
    *adapter = text.substr(line, text.find('\n', line) - line);
    *report = text.substr(0, end + settings.size());
    return true;
}

// Mesa's overrides at a GL and GLSL below what the shaders declare, for the run's own process.
const std::vector<std::string> lowGl = {"MESA_GL_VERSION_OVERRIDE=3.3", "MESA_GLSL_VERSION_OVERRIDE=330"};

enum class Gl { full, belowTheShaders };

std::vector<std::string> linuxEnv(const VirtualScreen& screen, Gl gl = Gl::full)
{
    // Compiled shaders come from a cache only when the test run names one of its own, emptied when
    // the run began (the suite does); Mesa's default cache would carry them from one build's run to
    // the next. A failed compile is never cached, so its log always shows. Mesa's cache key leaves
    // out the version overrides, though: a run below the shaders' GL would be served the programs a
    // 4.6 run compiled into the same cache, and would draw with them. Such a run never uses one.
    auto env = screen.env();
    const char* cache = getenv("LUMARQ_TEST_SHADER_CACHE");
    if (cache && gl == Gl::full)
        env.insert(env.end(), {"MESA_SHADER_CACHE_DISABLE=false", std::string("MESA_SHADER_CACHE_DIR=") + cache});
    else
        env.push_back("MESA_SHADER_CACHE_DISABLE=true");
    if (gl == Gl::belowTheShaders)
        env.insert(env.end(), lowGl.begin(), lowGl.end());
    return env;
}

// The time one more frame takes, from how long a frame took in the same run, timed from a moment
// before it began (so an over-estimate): a loaded machine slows both alike.
Seconds afterFrame(std::chrono::steady_clock::time_point since)
{
    auto frame = std::chrono::duration_cast<Seconds>(std::chrono::steady_clock::now() - since);
    return std::max(quitLimit, 3 * frame);
}

bool pressKey(const VirtualScreen& screen, unsigned long window, const char* key)
{
    // Typed as a user types: into the window that has the keyboard focus.
    std::string id = std::to_string(window);
    return runCommand({"xdotool", "windowfocus", "--sync", id}, screen.env(), std::chrono::seconds(20)) == 0 &&
           runCommand({"xdotool", "key", key}, screen.env(), std::chrono::seconds(20)) == 0;
}

enum class Quit { escKey, closeRequest, interrupt, terminate, hangUp };

struct QuitCase {
    const char* name;
    Quit how;
};

void PrintTo(const QuitCase& c, std::ostream* out) { *out << c.name; }

// Asks the run to end as a user would: Esc in the window, the window manager's close request, or
// the signal that Ctrl+C, kill or a closed terminal sends.
bool requestQuit(Child& app, const VirtualScreen& screen, unsigned long window, Quit how)
{
    switch (how) {
    case Quit::escKey:
        return pressKey(screen, window, "Escape");
    case Quit::closeRequest:
        return sendCloseRequest(screen, window);
    case Quit::interrupt:
        app.kill(SIGINT);
        break;
    case Quit::terminate:
        app.kill(SIGTERM);
        break;
    case Quit::hangUp:
        app.kill(SIGHUP);
        break;
    }
    return true;
}

int countOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class LinuxQuit : public testing::TestWithParam<QuitCase> {};

// Every way to end a run goes through the quit path: the iteration that sees the request still
// draws and reports, then the teardown puts the display back and main returns 0. A signal that
// killed the process instead would leave a changed display mode behind on X11. The program is held
// (SIGSTOP) while it sets up, once the window is up, and the request made then: the loop's first
// iteration sees it, so the whole case costs one real frame. A request in the middle of a frame is
// the busy cases' below.
TEST_P(LinuxQuit, EndsWithExitZeroAfterOneMoreIteration)
{
    VirtualScreen screen(1920, 1080);
    Child app;
    start(app, {LUMARQ_BINARY}, linuxEnv(screen));
    ASSERT_TRUE(app.waitFor([](const std::string& s) { return s.find(compiling) != std::string::npos; }, startLimit))
        << app.describe();
    app.kill(SIGSTOP);
    // Everything it printed before it stopped: whether its loop had begun.
    app.waitFor([](const std::string&) { return false; }, std::chrono::seconds(1));
    bool looping = app.stdoutText.find(rendering) != std::string::npos;

    unsigned long window = findWindow(screen, "lumarq by Brom", std::chrono::seconds(30));
    ASSERT_NE(window, 0u) << "no window titled \"lumarq by Brom\"\n" << app.describe();
    std::string geometry;
    runCommand({"xdotool", "getwindowgeometry", std::to_string(window)}, screen.env(), std::chrono::seconds(20),
               &geometry);
    EXPECT_NE(geometry.find("Position: 0,0"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Geometry: 1920x1080"), std::string::npos) << geometry;

    auto asked = std::chrono::steady_clock::now();
    bool requested = requestQuit(app, screen, window, GetParam().how);
    app.kill(SIGCONT);
    ASSERT_TRUE(requested);
    // The set-up's end and the first frame (with the driver's compile when the cache is cold); the
    // teardown after it is given three times as long.
    ASSERT_TRUE(app.waitFor([](const std::string& s) { return dotsAfter(s, rendering) >= 1; }, startLimit))
        << "no frame ended after the quit request\n" << app.describe();
    ASSERT_TRUE(app.waitExit(afterFrame(asked))) << "still running after the quit request\n" << app.describe();
    EXPECT_TRUE(ended(app, 0)) << app.describe();

    std::string report, adapter;
    ASSERT_TRUE(splitReport(app.stdoutText, &report, &adapter)) << app.describe();
    EXPECT_FALSE(adapter.empty());
    // Held before its loop began, the run draws the one iteration that saw the request; held just
    // after, the frame in progress and that one.
    EXPECT_GE(dotsAfter(app.stdoutText, rendering), 1) << app.describe();
    EXPECT_LE(dotsAfter(app.stdoutText, rendering), looping ? 2 : 1) << "frames drawn after the request\n"
                                                                     << app.describe();
}

INSTANTIATE_TEST_SUITE_P(Requests, LinuxQuit,
                         testing::Values(QuitCase{"EscKey", Quit::escKey}, QuitCase{"CloseRequest", Quit::closeRequest},
                                         QuitCase{"Interrupt", Quit::interrupt},
                                         QuitCase{"Terminate", Quit::terminate}),
                         [](const testing::TestParamInfo<QuitCase>& info) { return info.param.name; });

// A request made while a frame is being drawn ends the run after that frame and exactly one more
// iteration, whichever way it comes. The program is stopped to stand for a long frame, the request
// made, and the program let go; the low GL keeps the frames quick.
class LinuxQuitWhileBusy : public testing::TestWithParam<QuitCase> {};

TEST_P(LinuxQuitWhileBusy, EndsAfterThatFrameAndOneMoreIteration)
{
    VirtualScreen screen(1920, 1080);
    auto env = linuxEnv(screen, Gl::belowTheShaders);
    Child app;
    start(app, {LUMARQ_BINARY}, env);
    ASSERT_TRUE(app.waitFor([](const std::string& s) { return dotsAfter(s, rendering) >= 1; }, startLimit))
        << app.describe();
    unsigned long window = findWindow(screen, "lumarq by Brom", std::chrono::seconds(30));
    ASSERT_NE(window, 0u) << "no window titled \"lumarq by Brom\"\n" << app.describe();

    app.kill(SIGSTOP);
    // Everything it printed before it stopped.
    app.waitFor([](const std::string&) { return false; }, std::chrono::seconds(1));
    int before = dotsAfter(app.stdoutText, rendering);
    ASSERT_TRUE(requestQuit(app, screen, window, GetParam().how));
    app.kill(SIGCONT);
    ASSERT_TRUE(app.waitExit(quitLimit)) << "still running after the quit request\n" << app.describe();
    EXPECT_TRUE(ended(app, 0)) << app.describe();
    int more = dotsAfter(app.stdoutText, rendering) - before;
    EXPECT_GE(more, 1) << app.describe();
    EXPECT_LE(more, 2) << "frames drawn after the request\n" << app.describe();
}

INSTANTIATE_TEST_SUITE_P(Requests, LinuxQuitWhileBusy,
                         testing::Values(QuitCase{"EscKey", Quit::escKey}, QuitCase{"CloseRequest", Quit::closeRequest},
                                         QuitCase{"Interrupt", Quit::interrupt},
                                         QuitCase{"Terminate", Quit::terminate}, QuitCase{"HangUp", Quit::hangUp}),
                         [](const testing::TestParamInfo<QuitCase>& info) { return info.param.name; });

// A screen that cannot show 1920 x 1080: no GPU work, the warning box, and once it is dismissed a
// clean exit with nothing printed after the report.
TEST(LinuxStart, ScreenWithoutFullHdModeShowsTheBoxAndExitsZero)
{
    VirtualScreen screen(1280, 720);
    Child app;
    start(app, {LUMARQ_BINARY}, linuxEnv(screen));
    unsigned long box = findWindow(screen, "Oh dear", boxLimit);
    ASSERT_NE(box, 0u) << "no message box titled \"Oh dear\"\n" << app.describe();
    EXPECT_TRUE(app.running()) << "the box must hold the program until it is dismissed\n" << app.describe();

    ASSERT_TRUE(pressKey(screen, box, "Return"));
    ASSERT_TRUE(app.waitExit(boxLimit)) << app.describe();
    EXPECT_TRUE(ended(app, 0)) << app.describe();
    std::string report, adapter;
    ASSERT_TRUE(splitReport(app.stdoutText, &report, &adapter)) << app.describe();
    EXPECT_EQ(app.stdoutText, report) << "printed after the report";
}

// No display at all: no box can be shown either, so the same words go to the console.
TEST(LinuxStart, NoDisplayPrintsTheNoticeAndExitsZero)
{
    Child app;
    start(app, {LUMARQ_BINARY}, {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(app.waitExit(boxLimit)) << app.describe();
    EXPECT_TRUE(ended(app, 0)) << app.describe();
    std::string report, adapter;
    ASSERT_TRUE(splitReport(app.stdoutText, &report, &adapter)) << app.describe();
    EXPECT_EQ(app.stdoutText.substr(report.size()), "Oh dear: Window init error! We're gonna have to abort...\n");
}

// Started with SIGHUP ignored (nohup), lumarq leaves it so: a closed terminal does not end the run.
// A GL that compiles nothing makes frames quick; only the signal matters here.
TEST(LinuxStart, UnderNohupAHangUpDoesNotEndTheRun)
{
    VirtualScreen screen(1920, 1080);
    auto env = linuxEnv(screen, Gl::belowTheShaders);
    Child app;
    start(app, {"nohup", LUMARQ_BINARY}, env);
    ASSERT_TRUE(app.waitFor([](const std::string& s) { return dotsAfter(s, rendering) >= 1; }, startLimit))
        << app.describe();

    app.kill(SIGHUP);
    // Taken as a quit request, it would allow one more iteration; by default it would end the
    // process at once. A margin covers the frames still on their way through the pipe.
    int after = dotsAfter(app.stdoutText, rendering) + 20;
    EXPECT_TRUE(app.waitFor([&](const std::string& s) { return dotsAfter(s, rendering) >= after; }, quitLimit))
        << app.describe();
    app.kill(SIGTERM);
    ASSERT_TRUE(app.waitExit(quitLimit)) << app.describe();
    EXPECT_TRUE(ended(app, 0)) << app.describe();
}

// A GL below the level the shaders need: each compile log says why nothing draws, the frames tick
// all the same, and Esc ends the run with exit 0. It is not a window failure: no "Oh dear" box.
TEST(LinuxStart, BelowTheShadersGlLevelTheRunGoesOn)
{
    VirtualScreen screen(1920, 1080);
    auto env = linuxEnv(screen, Gl::belowTheShaders);
    Child app;
    start(app, {LUMARQ_BINARY}, env);
    ASSERT_TRUE(app.waitFor([](const std::string& s) { return dotsAfter(s, rendering) >= 1; }, startLimit))
        << app.describe();
    EXPECT_EQ(countOf(app.stdoutText, "SHADER COMPILE LOG (Prog "), 2) << app.describe();

    unsigned long window = findWindow(screen, "lumarq by Brom", std::chrono::seconds(30));
    ASSERT_NE(window, 0u) << "no window titled \"lumarq by Brom\"\n" << app.describe();
    ASSERT_TRUE(pressKey(screen, window, "Escape"));
    ASSERT_TRUE(app.waitExit(quitLimit)) << app.describe();
    EXPECT_TRUE(ended(app, 0)) << app.describe();
}

// On a real Xorg server the display mode really changes: 1920 x 1080 while lumarq runs, and the
// desktop's own mode once it has ended, however it was asked to end. The request comes as soon as
// the mode has changed, while shaders compile, so the run mostly draws one frame and ends.
const std::string desktopMode = "1920x1440 on a 1920x1440 screen";
const std::string fullHdMode = "1920x1080 on a 1920x1080 screen";

// Polls until the screen shows `mode` while the program runs; SDL maps the window before it
// switches the mode, so the window is up by then too.
bool modeWhileRunning(const VirtualScreen& screen, Child& app, const std::string& mode, Seconds limit)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    while (app.running() && std::chrono::steady_clock::now() < end) {
        if (screenMode(screen) == mode)
            return app.running();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class XorgQuit : public testing::TestWithParam<QuitCase> {};

TEST_P(XorgQuit, TheDesktopModeComesBackAndTheExitIsZero)
{
    XorgScreen screen({"1920x1440", "1920x1080"});
    if (!screen.failure.empty())
        GTEST_SKIP() << screen.failure;
    ASSERT_EQ(screenMode(screen), desktopMode);

    Child app;
    start(app, {LUMARQ_BINARY}, linuxEnv(screen));
    ASSERT_TRUE(modeWhileRunning(screen, app, fullHdMode, startLimit)) << screenMode(screen) << "\n" << app.describe();
    unsigned long window = findWindow(screen, "lumarq by Brom", std::chrono::seconds(30));
    ASSERT_NE(window, 0u) << "no window titled \"lumarq by Brom\"\n" << app.describe();

    ASSERT_TRUE(requestQuit(app, screen, window, GetParam().how));
    ASSERT_TRUE(app.waitExit(startLimit)) << "still running after the quit request\n" << app.describe();
    EXPECT_TRUE(ended(app, 0)) << app.describe();
    EXPECT_GE(dotsAfter(app.stdoutText, rendering), 1) << "the iteration that sees the request draws\n"
                                                        << app.describe();
    EXPECT_EQ(screenMode(screen), desktopMode);
}

INSTANTIATE_TEST_SUITE_P(Requests, XorgQuit,
                         testing::Values(QuitCase{"EscKey", Quit::escKey}, QuitCase{"CloseRequest", Quit::closeRequest},
                                         QuitCase{"Interrupt", Quit::interrupt},
                                         QuitCase{"Terminate", Quit::terminate}, QuitCase{"HangUp", Quit::hangUp}),
                         [](const testing::TestParamInfo<QuitCase>& info) { return info.param.name; });

// The same server with several modes but no 1920 x 1080: the box, and the desktop keeps its mode.
TEST(XorgStart, WithoutFullHdTheBoxShowsAndTheModeStays)
{
    XorgScreen screen({"1920x1440", "1600x1200"});
    if (!screen.failure.empty())
        GTEST_SKIP() << screen.failure;
    Child app;
    start(app, {LUMARQ_BINARY}, linuxEnv(screen));
    unsigned long box = findWindow(screen, "Oh dear", boxLimit);
    ASSERT_NE(box, 0u) << "no message box titled \"Oh dear\"\n" << app.describe();
    EXPECT_EQ(screenMode(screen), desktopMode);

    ASSERT_TRUE(pressKey(screen, box, "Return"));
    ASSERT_TRUE(app.waitExit(boxLimit)) << app.describe();
    EXPECT_TRUE(ended(app, 0)) << app.describe();
    EXPECT_EQ(app.stdoutText.find("Compiling shaders"), std::string::npos) << app.describe();
    EXPECT_EQ(screenMode(screen), desktopMode);
}

// tools/run.sh with no display: Ctrl+C in the terminal, which signals the script's whole process
// group, saves what the virtual screen shows while the window is still up; then the run ends
// through its teardown and the virtual screen goes with it. With the low GL the window shows
// white, where the bare screen would be black.
TEST(RunScript, CtrlCWithNoDisplaySavesTheScreen)
{
    char name[] = "/tmp/lumarq-run-XXXXXX";
    ASSERT_TRUE(mkdtemp(name));
    std::string dir = name;
    std::vector<std::string> env = {"DISPLAY", "WAYLAND_DISPLAY", "LUMARQ_BUILD_DIR=" BUILD_DIR,
                                    "MESA_SHADER_CACHE_DISABLE=true"};
    env.insert(env.end(), lowGl.begin(), lowGl.end());
    Child script;
    start(script, {"sh", "-c", "cd \"$0\" && exec bash \"$1\"", dir, RUN_SCRIPT}, env, -1, true);
    bool ticking = script.waitFor([](const std::string& s) { return dotsAfter(s, rendering) >= 1; }, startLimit);
    std::string display;
    size_t at = script.stderrText.find("virtual screen :");
    if (at != std::string::npos)
        display = script.stderrText.substr(at + 15, script.stderrText.find_first_of(" .", at + 16) - at - 15);
    if (ticking)
        script.killGroup(SIGINT);
    bool quit = ticking && script.waitExit(quitLimit);

    // Whatever happened, no virtual screen is left behind: its lock file names its PID.
    std::ifstream lock("/tmp/.X" + display.substr(display.empty() ? 0 : 1) + "-lock");
    pid_t left = 0;
    if (!display.empty() && lock >> left && left > 0) {
        kill(left, SIGTERM);
        ADD_FAILURE() << "the virtual screen " << display << " outlived the script";
    }

    ASSERT_TRUE(ticking) << script.describe();
    ASSERT_FALSE(display.empty()) << script.describe();
    ASSERT_TRUE(quit) << script.describe();
    EXPECT_TRUE(ended(script, 0)) << script.describe();
    std::vector<std::filesystem::path> shots;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        shots.push_back(entry.path());
    ASSERT_EQ(shots.size(), 1u) << script.describe();
    EXPECT_NE(script.stderrText.find("Saved what the screen showed: " + shots[0].string()), std::string::npos)
        << script.describe();
    std::string look;
    ASSERT_EQ(runCommand({"identify", "-format", "%m %wx%h %[fx:mean]", shots[0].string()}, {},
                         std::chrono::seconds(60), &look),
              0);
    EXPECT_EQ(look, "PNG 1920x1080 1") << shots[0];
    std::filesystem::remove_all(dir);
}

// The processes whose environment holds `marker`, found in /proc: what a script started, however
// far from the test it has wandered (its own session, a dead parent).
std::vector<pid_t> markedProcesses(const std::string& marker)
{
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
        if (text.find(marker + '\0') != std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

// tools/run.sh piped through tee, errors and all: Ctrl+C ends tee with the rest of the group, and
// the script's output is then a closed pipe. It must not die of that, but save the screen and end
// lumarq through its teardown before it takes the virtual screen away; nothing may be left running.
TEST(RunScript, CtrlCThroughTeeStillEndsTheRun)
{
    char name[] = "/tmp/lumarq-run-XXXXXX";
    ASSERT_TRUE(mkdtemp(name));
    std::string dir = name;
    std::string marker = "LUMARQ_TEST_RUN=" + dir;
    std::vector<std::string> env = {"DISPLAY", "WAYLAND_DISPLAY", "LUMARQ_BUILD_DIR=" BUILD_DIR,
                                    "MESA_SHADER_CACHE_DISABLE=true", marker};
    env.insert(env.end(), lowGl.begin(), lowGl.end());
    Child script;
    // The outer bash outlives Ctrl+C when the script handles it, and keeps the script's own status.
    start(script,
          {"bash", "-c", "cd \"$0\" && bash \"$1\" 2>&1 | tee run.log; echo \"${PIPESTATUS[0]}\" >status", dir,
           RUN_SCRIPT},
          env, -1, true);
    bool ticking = script.waitFor([](const std::string& s) { return dotsAfter(s, rendering) >= 1; }, startLimit);
    if (ticking)
        script.killGroup(SIGINT);
    script.waitExit(quitLimit);
    auto deadline = std::chrono::steady_clock::now() + quitLimit;
    std::vector<pid_t> left = markedProcesses(marker);
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        left = markedProcesses(marker);
    }
    for (pid_t pid : left)
        kill(pid, SIGTERM);

    ASSERT_TRUE(ticking) << script.describe();
    // 0 is lumarq's own status after its teardown, which the script passes on; 141 would be the
    // script killed by the closed pipe before it told lumarq to stop.
    std::ifstream statusFile(dir + "/status");
    std::string status;
    statusFile >> status;
    EXPECT_EQ(status, "0") << script.describe();
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the run outlived Ctrl+C by "
                              << quitLimit.count() << " s\n" << script.describe();
    std::vector<std::string> shots;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".png")
            shots.push_back(entry.path().filename());
    EXPECT_EQ(shots.size(), 1u) << "the screen was not saved\n" << script.describe();
    std::filesystem::remove_all(dir);
}

struct WineCase {
    const char* name;
    const char* glVersion;     // Mesa's overrides for the whole Wine process
    const char* glslVersion;
    int compileLogs;           // the programs whose compile says why nothing draws
};

void PrintTo(const WineCase& c, std::ostream* out) { *out << c.name; }

class WindowsBuild : public testing::TestWithParam<WineCase> {};

// The Windows build on Wine's own display driver, in the Wine prefix all the Wine tests share. Wine's
// GL is Mesa's llvmpipe, which stops at 4.5: at 4.6 the overrides stand in for a Windows driver
// that has it, so the embedded shaders compile as they would there; at 3.3 they stand for a driver
// below the shaders' level, where the logs say why and the run goes on.
TEST_P(WindowsBuild, RunsUnderWineAndEndsOnEsc)
{
    if (std::string(LUMARQ_EXE).empty())
        GTEST_SKIP() << "not run: lumarq.exe was not built (x86_64-w64-mingw32-g++ is missing)";
    if (!onPath("wine"))
        GTEST_SKIP() << "not run: wine is not installed (tools/setup.sh installs it)";

    ASSERT_TRUE(std::filesystem::exists(WINE_PREFIX "/system.reg"))
        << "the shared Wine prefix is missing: the wine_prefix test makes it (ctest runs it first)";

    VirtualScreen screen(1920, 1080);
    std::vector<std::string> env = screen.env();
    env.insert(env.end(), {"WINEPREFIX=" WINE_PREFIX, "WINEDEBUG=-all",
                           // No Mono or Gecko: the prefix would ask to download them.
                           "WINEDLLOVERRIDES=mscoree,mshtml=", "MESA_SHADER_CACHE_DISABLE=true",
                           std::string("MESA_GL_VERSION_OVERRIDE=") + GetParam().glVersion,
                           std::string("MESA_GLSL_VERSION_OVERRIDE=") + GetParam().glslVersion});

    // The C library of Windows writes a text-mode stream: every newline reaches the pipe as CR LF.
    auto lf = [](std::string text) {
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        return text;
    };
    // Esc as soon as the window is up and the loop has begun, as the Linux cases do: the frame in
    // progress (with the driver's compile) and one more.
    Child app;
    start(app, {"wine", LUMARQ_EXE}, env);
    bool looping = app.waitFor([&](const std::string& s) { return lf(s).find(rendering) != std::string::npos; },
                               startLimit);
    unsigned long window = looping ? findWindow(screen, "lumarq by Brom", std::chrono::seconds(30)) : 0;
    int before = dotsAfter(lf(app.stdoutText), rendering);
    auto asked = std::chrono::steady_clock::now();
    bool pressed = window && pressKey(screen, window, "Escape");
    bool ticked = pressed && app.waitFor([&](const std::string& s) { return dotsAfter(lf(s), rendering) > before; },
                                         startLimit);
    bool quit = ticked && app.waitExit(afterFrame(asked));
    runCommand({"wineserver", "-k"}, env, std::chrono::seconds(60));

    ASSERT_TRUE(looping) << app.describe();
    std::string report, adapter;
    ASSERT_TRUE(splitReport(lf(app.stdoutText), &report, &adapter)) << app.describe();
    EXPECT_NE(adapter, "Unknown!") << "Wine names its display adapter";
    EXPECT_EQ(countOf(app.stdoutText, "SHADER COMPILE LOG (Prog "), GetParam().compileLogs) << app.describe();
    ASSERT_NE(window, 0u) << "no window titled \"lumarq by Brom\"";
    ASSERT_TRUE(pressed);
    ASSERT_TRUE(ticked) << "no frame ended after Esc\n" << app.describe();
    ASSERT_TRUE(quit) << "still running after Esc\n" << app.describe();
    EXPECT_TRUE(ended(app, 0)) << app.describe();
}

INSTANTIATE_TEST_SUITE_P(GlLevels, WindowsBuild,
                         testing::Values(WineCase{"Gl46", "4.6COMPAT", "460", 0}, WineCase{"Gl33", "3.3", "330", 2}),
                         [](const testing::TestParamInfo<WineCase>& info) { return info.param.name; });

}  // namespace
