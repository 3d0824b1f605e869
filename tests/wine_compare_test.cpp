// The Windows build against the Linux build, both drawing with the same stand-in fonts: the atlas
// GDI draws under Wine against the one FreeType draws, cell by cell. The fonts and the Wine prefix
// come from the CTest fixtures standin_fonts and wine_prefix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "still_fixture.h"
#include "window_process.h"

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

}  // namespace
