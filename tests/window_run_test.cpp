// The real programs on a virtual screen, started as a user starts them: the Linux build under Xvfb,
// the Windows build under Wine. They draw the real picture, so the limits below allow for a frame of
// the path tracer on llvmpipe (about 12 s on two idle cores, several times that on a busy machine).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "window_process.h"

namespace {

const Seconds startLimit{600};   // report, shader compilation and the first frame
const Seconds quitLimit{300};    // the frame in progress and one more iteration
const Seconds boxLimit{60};

const std::string rendering = "\nRendering (Close this window or Esc on render window to abort)\n\n";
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

std::vector<std::string> linuxEnv(const VirtualScreen& screen)
{
    // Mesa's disk cache would carry compiled shaders from one run to the next.
    auto env = screen.env();
    env.push_back("MESA_SHADER_CACHE_DISABLE=true");
    return env;
}

bool pressKey(const VirtualScreen& screen, unsigned long window, const char* key)
{
    // Typed as a user types: into the window that has the keyboard focus.
    std::string id = std::to_string(window);
    return runCommand({"xdotool", "windowfocus", "--sync", id}, screen.env(), std::chrono::seconds(20)) == 0 &&
           runCommand({"xdotool", "key", key}, screen.env(), std::chrono::seconds(20)) == 0;
}

enum class Quit { escKey, closeRequest, interrupt, terminate };

struct QuitCase {
    const char* name;
    Quit how;
};

void PrintTo(const QuitCase& c, std::ostream* out) { *out << c.name; }

class LinuxQuit : public testing::TestWithParam<QuitCase> {};

// Every way to end a run goes through the quit path: the iteration that sees the request still
// draws and reports, then the teardown puts the display back and main returns 0. A signal that
// killed the process instead would leave a changed display mode behind on X11.
TEST_P(LinuxQuit, EndsWithExitZeroAfterOneMoreIteration)
{
    VirtualScreen screen(1920, 1080);
    Child app;
    start(app, {LUMARQ_BINARY}, linuxEnv(screen));
    ASSERT_TRUE(app.waitFor([](const std::string& s) { return dotsAfter(s, rendering) >= 1; }, startLimit))
        << app.describe();

    std::string report, adapter;
    ASSERT_TRUE(splitReport(app.stdoutText, &report, &adapter)) << app.describe();
    EXPECT_FALSE(adapter.empty());
    EXPECT_NE(app.stdoutText.find("\nCompiling shaders...\n"), std::string::npos);

    unsigned long window = findWindow(screen, "lumarq by Brom", std::chrono::seconds(30));
    ASSERT_NE(window, 0u) << "no window titled \"lumarq by Brom\"";
    std::string geometry;
    runCommand({"xdotool", "getwindowgeometry", std::to_string(window)}, screen.env(), std::chrono::seconds(20),
               &geometry);
    EXPECT_NE(geometry.find("Position: 0,0"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Geometry: 1920x1080"), std::string::npos) << geometry;

    int before = dotsAfter(app.stdoutText, rendering);
    switch (GetParam().how) {
    case Quit::escKey:
        ASSERT_TRUE(pressKey(screen, window, "Escape"));
        break;
    case Quit::closeRequest:
        ASSERT_TRUE(sendCloseRequest(screen, window));
        break;
    case Quit::interrupt:
        app.kill(SIGINT);
        break;
    case Quit::terminate:
        app.kill(SIGTERM);
        break;
    }
    ASSERT_TRUE(app.waitExit(quitLimit)) << "still running after the quit request\n" << app.describe();
    EXPECT_TRUE(ended(app, 0)) << app.describe();
    EXPECT_GT(dotsAfter(app.stdoutText, rendering), before) << app.describe();
}

INSTANTIATE_TEST_SUITE_P(Requests, LinuxQuit,
                         testing::Values(QuitCase{"EscKey", Quit::escKey}, QuitCase{"CloseRequest", Quit::closeRequest},
                                         QuitCase{"Interrupt", Quit::interrupt},
                                         QuitCase{"Terminate", Quit::terminate}),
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

bool onPath(const char* program)
{
    return runCommand({"sh", "-c", std::string("command -v ") + program}, {}, std::chrono::seconds(10)) == 0;
}

// The Windows build on Wine's own display driver, in a prefix made afresh in the build tree.
TEST(WindowsBuild, RunsUnderWineAndEndsOnEsc)
{
    if (std::string(LUMARQ_EXE).empty())
        GTEST_SKIP() << "not run: lumarq.exe was not built (x86_64-w64-mingw32-g++ is missing)";
    if (!onPath("wine"))
        GTEST_SKIP() << "not run: wine is not installed (tools/setup.sh installs it)";

    VirtualScreen screen(1920, 1080);
    std::filesystem::remove_all(WINE_PREFIX);
    std::vector<std::string> env = screen.env();
    env.insert(env.end(), {"WINEPREFIX=" WINE_PREFIX, "WINEDEBUG=-all",
                           // No Mono or Gecko: the prefix would ask to download them.
                           "WINEDLLOVERRIDES=mscoree,mshtml=", "MESA_SHADER_CACHE_DISABLE=true",
                           // Wine's GL is Mesa's llvmpipe, which stops at 4.5: these stand in for a
                           // Windows driver at 4.6, so the embedded shaders compile as they would there.
                           "MESA_GL_VERSION_OVERRIDE=4.6COMPAT", "MESA_GLSL_VERSION_OVERRIDE=460"});
    ASSERT_EQ(runCommand({"wineboot", "--init"}, env, std::chrono::seconds(300)), 0) << "wineboot failed";

    // The C library of Windows writes a text-mode stream: every newline reaches the pipe as CR LF.
    auto lf = [](std::string text) {
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        return text;
    };
    Child app;
    start(app, {"wine", LUMARQ_EXE}, env);
    bool ticking =
        app.waitFor([&](const std::string& s) { return dotsAfter(lf(s), rendering) >= 1; }, startLimit);
    unsigned long window = ticking ? findWindow(screen, "lumarq by Brom", std::chrono::seconds(30)) : 0;
    int before = dotsAfter(lf(app.stdoutText), rendering);
    bool pressed = window && pressKey(screen, window, "Escape");
    bool quit = pressed && app.waitExit(quitLimit);
    runCommand({"wineserver", "-k"}, env, std::chrono::seconds(60));

    ASSERT_TRUE(ticking) << app.describe();
    std::string report, adapter;
    ASSERT_TRUE(splitReport(lf(app.stdoutText), &report, &adapter)) << app.describe();
    EXPECT_NE(adapter, "Unknown!") << "Wine names its display adapter";
    ASSERT_NE(window, 0u) << "no window titled \"lumarq by Brom\"";
    ASSERT_TRUE(pressed);
    ASSERT_TRUE(quit) << "still running after Esc\n" << app.describe();
    EXPECT_TRUE(ended(app, 0)) << app.describe();
    EXPECT_GT(dotsAfter(lf(app.stdoutText), rendering), before) << app.describe();
}

}  // namespace
