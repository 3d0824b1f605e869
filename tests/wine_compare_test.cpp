// The Windows build against the Linux build, both drawing with the same stand-in fonts: the atlas
// GDI draws under Wine against the one FreeType draws, cell by cell, and lumarq.exe's window under
// Wine against lumarq-still after the same passes. The fonts and the Wine prefix come from the CTest
// fixtures standin_fonts and wine_prefix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "machine_limits.h"
#include "still_fixture.h"
#include "window_process.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

const std::string fontDir = FONT_DIR;
const std::vector<std::string> wineEnv = {"WINEPREFIX=" WINE_PREFIX, "WINEDEBUG=-all",
                                          "WINEDLLOVERRIDES=mscoree,mshtml="};

std::string crlfToLf(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// Why the test cannot run here (no stand-in fonts, no Wine, no Windows build), or "" when it can.
std::string missingPieces()
{
    std::ifstream status(fontDir + "/status.txt");
    std::string line;
    if (!std::getline(status, line))
        return "the stand-in fonts were not made: the standin_fonts test makes them (ctest runs it first)";
    if (line != "made")
        return "no stand-in fonts: " + line;
    if (!onPath("wine"))
        return "wine is not installed (tools/setup.sh installs it)";
    if (std::string(LUMARQ_EXE).empty())
        return "lumarq.exe was not built (x86_64-w64-mingw32-g++ is missing)";
    return "";
}

// ---- The atlas, cell by cell -------------------------------------------------------------------

struct Cell {
    const char* name;
    int x;   // the cell's left column; every cell spans the atlas's full height
};
const Cell cells[] = {{"lettering", 0}, {"check mark", 512}, {"no-smoking sign", 1024}, {"trophy", 1536}};
const int cellSize = 512;

// Ink is what a stroke covers, 0 to 1: one minus the coverage channel (green).
double inkAt(const Image8& atlas, int x, int row) { return (255 - atlas.at(x, row, 1)) / 255.0; }
// The shader cuts the relief where the stored squared distance is 0 or 1 (red).
bool reliefAt(const Image8& atlas, int x, int row) { return atlas.at(x, row, 0) <= 1; }

struct Shape {
    double ink = 0, cx = 0, cy = 0;
    int top = -1, bottom = -1, left = -1, right = -1;   // the rows and columns at least half covered
    int height() const { return top < 0 ? 0 : bottom - top + 1; }
    int width() const { return left < 0 ? 0 : right - left + 1; }
};

Shape shapeOf(const Image8& atlas, const Cell& cell)
{
    Shape s;
    for (int row = 0; row < cellSize; row++)
        for (int x = cell.x; x < cell.x + cellSize; x++) {
            double ink = inkAt(atlas, x, row);
            s.ink += ink;
            s.cx += ink * x;
            s.cy += ink * row;
            if (ink >= 0.5) {
                if (s.top < 0)
                    s.top = row, s.left = s.right = x;
                s.bottom = row;
                s.left = std::min(s.left, x);
                s.right = std::max(s.right, x);
            }
        }
    if (s.ink > 0)
        s.cx /= s.ink, s.cy /= s.ink;
    return s;
}

// How far two rasterisers may differ on one cell. GDI under Wine grades its anti-aliasing in 17
// levels and hints the outlines; FreeType here gives 256 levels of the unhinted outline. On the
// stand-in fonts that leaves each letter up to 1 texel from where FreeType puts it (GDI rounds
// hinted advances), the lettering's overlap at 0.914 and its centroid 0.84 texels apart, and every
// symbol's half-covered box 1 texel narrower on each side at the same height. A font asked at the
// wrong height or in the wrong character set is far outside: overlaps 0.34 and below, heights 5
// texels and more apart.
const double minOverlap = 0.9;         // ink both drawings share / ink either has
const double maxCentroidShift = 1.0;   // texels
const int maxHeightDifference = 1;     // texels, the half-covered box
const int maxWidthDifference = 2;      // texels, the half-covered box: 1 on either side
const double minReliefOverlap = 0.85;  // texels in both reliefs / texels in either

struct CellVerdict {
    double overlap = 0, centroidShift = 0, reliefOverlap = 0;
    int heightDifference = 0, widthDifference = 0;
    bool agrees() const
    {
        return overlap >= minOverlap && centroidShift <= maxCentroidShift && heightDifference <= maxHeightDifference &&
               widthDifference <= maxWidthDifference && reliefOverlap >= minReliefOverlap;
    }
    std::string describe() const
    {
        char text[200];
        std::snprintf(text, sizeof text,
                      "overlap %.4f, centroid shift %.3f, height difference %d, width difference %d, relief overlap "
                      "%.4f",
                      overlap, centroidShift, heightDifference, widthDifference, reliefOverlap);
        return text;
    }
};

CellVerdict compareCell(const Image8& a, const Image8& b, const Cell& cell)
{
    CellVerdict v;
    double both = 0, either = 0;
    long reliefBoth = 0, reliefEither = 0;
    for (int row = 0; row < cellSize; row++)
        for (int x = cell.x; x < cell.x + cellSize; x++) {
            double p = inkAt(a, x, row), q = inkAt(b, x, row);
            both += std::min(p, q);
            either += std::max(p, q);
            bool r = reliefAt(a, x, row), s = reliefAt(b, x, row);
            reliefBoth += r && s;
            reliefEither += r || s;
        }
    Shape sa = shapeOf(a, cell), sb = shapeOf(b, cell);
    v.overlap = either > 0 ? both / either : 0;
    v.reliefOverlap = reliefEither > 0 ? (double)reliefBoth / reliefEither : 0;
    v.centroidShift = std::hypot(sa.cx - sb.cx, sa.cy - sb.cy);
    v.heightDifference = std::abs(sa.height() - sb.height());
    v.widthDifference = std::abs(sa.width() - sb.width());
    return v;
}

// The FreeType atlas with the stand-in fonts, drawn once for every case.
const Image8& linuxAtlas()
{
    static Image8 atlas;
    static bool drawn = false;
    if (!drawn) {
        drawn = true;
        Scratch scratch;
        std::string out;
        int status = runCommand({LUMARQ_ATLAS, (scratch.dir / "linux.png").string()},
                                {"FONTCONFIG_FILE=" + fontDir + "/fonts.conf"}, std::chrono::seconds(120), &out);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("standin-lettering.ttf"), std::string::npos) << out;
        EXPECT_NE(out.find("standin-symbols.ttf"), std::string::npos) << out;
        EXPECT_TRUE(readPng(scratch.dir / "linux.png", &atlas));
    }
    return atlas;
}

struct AtlasCase {
    const char* name;
    const char* program;                  // in the Windows build's folder
    std::vector<const char*> wrongCells;  // the cells the comparison must reject
};
void PrintTo(const AtlasCase& c, std::ostream* out) { *out << c.name; }

class GdiAtlas : public testing::TestWithParam<AtlasCase> {};

// The first case is the real drawing: every cell agrees. Each other one is the same program built
// with one fault in a font request, which the comparison must reject in the cells it spoils and
// only there.
TEST_P(GdiAtlas, AgreesWithFreeTypeCellByCell)
{
    std::string missing = missingPieces();
    if (!missing.empty())
        GTEST_SKIP() << "not run: " << missing;
    ASSERT_TRUE(fs::exists(WINE_PREFIX "/system.reg"))
        << "the shared Wine prefix is missing: the wine_prefix test makes it (ctest runs it first)";
    const Image8& freetype = linuxAtlas();
    ASSERT_EQ(freetype.width, 2048);

    Scratch scratch;
    fs::path png = scratch.dir / "windows.png";
    std::string out;
    int status = runCommand({"wine", std::string(WINDOWS_BUILD_DIR "/") + GetParam().program, "Z:" + png.string()},
                            wineEnv, std::chrono::seconds(300), &out);
    out = crlfToLf(out);
    ASSERT_EQ(status, 0) << out;
    Image8 gdi;
    ASSERT_TRUE(readPng(png, &gdi)) << out;
    ASSERT_EQ(gdi.width, 2048);
    ASSERT_EQ(gdi.height, 512);
    if (GetParam().wrongCells.empty()) {
        EXPECT_NE(out.find("lettering: Bahnschrift\nsymbols:   Webdings\n"), std::string::npos)
            << "GDI did not find the stand-in fonts in the Wine prefix:\n" << out;
    }

    for (const Cell& cell : cells) {
        CellVerdict v = compareCell(freetype, gdi, cell);
        bool wrong = std::find_if(GetParam().wrongCells.begin(), GetParam().wrongCells.end(), [&](const char* name) {
                         return std::string(name) == cell.name;
                     }) != GetParam().wrongCells.end();
        std::printf("%-16s %-16s %s%s\n", GetParam().name, cell.name, v.describe().c_str(),
                    v.agrees() ? "" : "  (disagrees)");
        // A fault in one font request leaves the other font's cells as they were.
        if (wrong) {
            EXPECT_FALSE(v.agrees()) << cell.name << ": the fault went unnoticed: " << v.describe();
        } else {
            EXPECT_TRUE(v.agrees()) << cell.name << ": " << v.describe();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Drawings, GdiAtlas,
    testing::Values(AtlasCase{"real", "lumarq-atlas.exe", {}},
                    AtlasCase{"lettering_em", "lumarq-atlas-lettering-em.exe", {"lettering"}},
                    AtlasCase{"symbols_em", "lumarq-atlas-symbols-em.exe", {"check mark", "no-smoking sign", "trophy"}},
                    AtlasCase{"lettering_symbol", "lumarq-atlas-lettering-symbol.exe", {"lettering"}},
                    AtlasCase{"symbols_ansi", "lumarq-atlas-symbols-ansi.exe",
                              {"check mark", "no-smoking sign", "trophy"}}),
    [](const testing::TestParamInfo<AtlasCase>& info) { return info.param.name; });

// ---- The window, after the same passes -----------------------------------------------------------

const std::string rendering = "\nRendering (Close this window or Esc on render window to abort)\n\n";

// The whole screen as the X server holds it, top row first, or an empty image when it cannot be read.
Image8 screenshot(const VirtualScreen& screen)
{
    Image8 shot;
    Display* display = XOpenDisplay(screen.display.c_str());
    if (!display)
        return shot;
    Window root = DefaultRootWindow(display);
    XWindowAttributes size;
    XGetWindowAttributes(display, root, &size);
    XImage* image = XGetImage(display, root, 0, 0, size.width, size.height, AllPlanes, ZPixmap);
    if (image) {
        shot.width = size.width;
        shot.height = size.height;
        shot.rgb.resize((size_t)shot.width * shot.height * 3);
        for (int row = 0; row < shot.height; row++)
            for (int x = 0; x < shot.width; x++) {
                unsigned long pixel = XGetPixel(image, x, row);
                unsigned char* out = &shot.rgb[((size_t)row * shot.width + x) * 3];
                out[0] = (pixel & image->red_mask) >> 16;
                out[1] = (pixel & image->green_mask) >> 8;
                out[2] = pixel & image->blue_mask;
            }
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return shot;
}

// Where the two pictures differ, over a rectangle of the frame.
struct Difference {
    long values = 0, off = 0;    // channel values, and those more than 1 apart
    double sum = 0;              // of the absolute differences
    int largest = 0;
    double mean() const { return values ? sum / values : 0; }
    double offShare() const { return values ? (double)off / values : 0; }
    std::string describe() const
    {
        char text[160];
        std::snprintf(text, sizeof text, "mean difference %.4f, %.3f %% of values more than 1 apart, largest %d",
                      mean(), 100 * offShare(), largest);
        return text;
    }
};

struct Rect {
    int x, y, w, h;
    bool holds(int px, int row) const { return px >= x && px < x + w && row >= y && row < y + h; }
};

// The door glass with "First Class" and the no-smoking sign, in screen pixels, top row first.
const Rect letteringRegion = {1000, 500, 240, 140};

void addDifference(Difference& d, int a, int b)
{
    int diff = std::abs(a - b);
    d.values++;
    d.sum += diff;
    d.off += diff > 1;
    d.largest = std::max(d.largest, diff);
}

// After frame k the window shows what that frame's presentation pass read: the sum of the k - 1
// passes before it, divided by k, gamma-encoded. lumarq-still's average of passes 1 to k - 1 gives
// the same sum.
TEST(WindowsWindow, ShowsWhatLumarqStillDrawsAfterTheSamePasses)
{
    std::string missing = missingPieces();
    if (!missing.empty())
        GTEST_SKIP() << "not run: " << missing;
    ASSERT_TRUE(fs::exists(WINE_PREFIX "/system.reg"))
        << "the shared Wine prefix is missing: the wine_prefix test makes it (ctest runs it first)";
    const int k = 2;

    Scratch scratch;
    Outcome still = runStill({"--passes", std::to_string(k - 1), "--out", (scratch.dir / "still.png").string(),
                              "--float-out", (scratch.dir / "average.exr").string()},
                             scratch.dir, {"FONTCONFIG_FILE=" + fontDir + "/fonts.conf"},
                             Limits{machine::idleLimitSeconds(k - 1, 30)});
    ASSERT_EQ(still.status, 0) << still.err;
    ImageF average;
    ASSERT_TRUE(readExr(scratch.dir / "average.exr", &average));
    ASSERT_EQ(average.width, W);
    ASSERT_EQ(average.height, H);

    VirtualScreen screen(W, H);
    std::vector<std::string> env = screen.env();
    env.insert(env.end(), wineEnv.begin(), wineEnv.end());
    env.insert(env.end(), {"MESA_SHADER_CACHE_DISABLE=true", "MESA_GL_VERSION_OVERRIDE=4.6COMPAT",
                           "MESA_GLSL_VERSION_OVERRIDE=460"});
    Child app;
    start(app, {"wine", LUMARQ_EXE}, env);
    auto frames = [&] { return dotsAfter(crlfToLf(app.stdoutText), rendering); };
    // Wine's start is one core's work, and the frames are the path tracer's.
    bool shown = app.waitFor([&](const std::string&) { return frames() >= k; }, machine::limit(k, 120));
    // The frame's dot comes after its swap, so frame k is on the screen, but the X server may still
    // be taking the last of its pixels: the shot counts once two in a row are the same.
    Image8 shot, again;
    int framesBefore = frames();
    if (shown) {
        shot = screenshot(screen);
        for (int tries = 0; tries < 20; tries++) {
            again = screenshot(screen);
            if (again.rgb == shot.rgb)
                break;
            shot = again;
        }
    }
    // Whatever frame k + 1 printed while the shots were taken.
    app.waitFor([&](const std::string&) { return frames() > k; }, std::chrono::milliseconds(500));
    int framesAfter = frames();
    runCommand({"wineserver", "-k"}, env, std::chrono::seconds(60));

    ASSERT_TRUE(shown) << "lumarq.exe did not show " << k << " frames\n" << app.describe();
    ASSERT_EQ(framesBefore, k) << app.describe();
    ASSERT_EQ(framesAfter, k) << "frame " << k + 1 << " was swapped in while the screen was read: a frame is "
                              << "too quick on this machine to catch one between two swaps";
    ASSERT_EQ(shot.width, W);
    ASSERT_EQ(shot.height, H);
    ASSERT_TRUE(again.rgb == shot.rgb) << "the screen kept changing while frame " << k << " was shown";

    Difference whole, lettering, rest;
    for (int row = 0; row < H; row++)
        for (int x = 0; x < W; x++)
            for (int c = 0; c < 3; c++) {
                int want = (int)std::lround(presented(average.at(x, row, c) * (k - 1) / k));
                int got = shot.at(x, row, c);
                addDifference(whole, got, want);
                addDifference(letteringRegion.holds(x, row) ? lettering : rest, got, want);
            }
    std::printf("after %d frames, whole frame:      %s\n", k, whole.describe().c_str());
    std::printf("after %d frames, lettering region: %s\n", k, lettering.describe().c_str());
    std::printf("after %d frames, the rest:         %s\n", k, rest.describe().c_str());
    // The bounds come from the atlas comparison. Its lettering cells share 0.914 of their ink where
    // the bound is 0.9, so the lettering may differ 0.1 / 0.086 times as much as measured here
    // (1.35 % of the values more than 1 apart, mean 0.50): 2 % and 0.6. The rest of the frame sees
    // the symbols only, in the seat fabric, which share 0.98 of their ink or more: 0.073 % apart
    // there, mean 0.005; allowed 0.2 % and 0.02. Compared with the plain average of the passes, without
    // the division by k, the same screen is 22 % apart at a mean of 5.6.
    EXPECT_LE(lettering.offShare(), 0.02) << lettering.describe();
    EXPECT_LE(lettering.mean(), 0.6) << lettering.describe();
    EXPECT_LE(rest.offShare(), 0.002) << rest.describe();
    EXPECT_LE(rest.mean(), 0.02) << rest.describe();
    EXPECT_LE(whole.offShare(), 0.002) << whole.describe();
    EXPECT_LE(whole.mean(), 0.03) << whole.describe();
    // For a look at the screen as it was read: a PPM file of it where this names one.
    if (const char* keep = std::getenv("LUMARQ_KEEP_SHOT")) {
        std::ofstream out(keep, std::ios::binary);
        out << "P6\n" << W << " " << H << "\n255\n";
        out.write((const char*)shot.rgb.data(), (std::streamsize)shot.rgb.size());
    }
}

}  // namespace
