// The Linux glyph drawing as the shader will read it: grey ink on white, the lettering in the top
// quarter of cell 0, a symbol in each of the other cells, and the distance channel over it.
#include "atlas/atlas.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr int W = atlasWidth, H = atlasHeight;

// The drawing and the atlas after the transform, made once for all tests. Rows are counted from
// the top of the drawing here, as a person looking at it would.
struct Atlas {
    std::vector<unsigned char> drawing, transformed;
    Atlas()
    {
        unsigned char* pBits = drawGlyphs();
        drawing.assign(pBits, pBits + W * H * 4);
        buildGlyphDistanceField(pBits);
        transformed.assign(pBits, pBits + W * H * 4);
    }
    static int offset(int x, int top) { return ((H - 1 - top) * W + x) * 4; }
    int grey(int x, int top) const { return drawing[offset(x, top) + 1]; }
    int red(int x, int top) const { return transformed[offset(x, top)]; }
    int green(int x, int top) const { return transformed[offset(x, top) + 1]; }
};

const Atlas& atlas()
{
    static Atlas a;
    return a;
}

struct Box { int left = W, top = H, right = -1, bottom = -1, black = 0, inked = 0; };

// Where the ink lies between columns x0 and x1 (exclusive).
Box inkBox(int x0, int x1)
{
    Box box;
    for (int top = 0; top < H; top++)
        for (int x = x0; x < x1; x++) {
            int g = atlas().grey(x, top);
            if (g == 255)
                continue;
            box.inked++;
            box.black += g == 0;
            box.left = std::min(box.left, x);
            box.right = std::max(box.right, x);
            box.top = std::min(box.top, top);
            box.bottom = std::max(box.bottom, top);
        }
    return box;
}

TEST(GlyphDrawing, FontsAreFound)
{
    // The rest of this file assumes the set-up's fonts; other font situations have tests of their own.
    atlas();
    EXPECT_NE(glyphFontFile[0][0], 0) << "no font for the lettering";
    EXPECT_NE(glyphFontFile[1][0], 0) << "no font for the symbols";
}

TEST(GlyphDrawing, GreyInkOnWhiteWithAlphaZero)
{
    const auto& d = atlas().drawing;
    for (int i = 0; i < W * H; i++) {
        ASSERT_EQ(d[i * 4], d[i * 4 + 1]) << "blue and green differ at pixel " << i;
        ASSERT_EQ(d[i * 4 + 2], d[i * 4 + 1]) << "red and green differ at pixel " << i;
        ASSERT_EQ(d[i * 4 + 3], 0) << "alpha at pixel " << i;
    }
    const struct { int x, top; } corners[] = {{0, H - 1}, {W - 1, 0}, {W - 1, H - 1}, {511, H - 1}};
    for (auto c : corners)
        EXPECT_EQ(atlas().grey(c.x, c.top), 255) << "background at (" << c.x << ", " << c.top << ")";
}

TEST(GlyphDrawing, LetteringFillsTheTopQuarterOfCellZero)
{
    Box text = inkBox(0, 512);
    ASSERT_GT(text.black, 500) << "the lettering has no solid strokes";
    // Texture v from 0.75 to 1: the top 128 rows of the drawing, which the bottom-up rows put last.
    EXPECT_LT(text.bottom, 128);
    // The cell's top is the bitmap's top edge: capitals start just below it, not a line lower.
    EXPECT_LT(text.top, 32);
    // "First Class" starts at the left edge and runs across most of the cell without leaving it.
    EXPECT_LT(text.left, 16);
    EXPECT_GT(text.right, 256);
    EXPECT_LT(text.right, 511);
}

TEST(GlyphDrawing, OneSymbolInEachOtherCell)
{
    for (int cell = 1; cell < 4; cell++) {
        Box symbol = inkBox(cell * 512, cell * 512 + 512);
        SCOPED_TRACE("cell " + std::to_string(cell));
        EXPECT_GT(symbol.black, 5000) << "no solid strokes";
        // Each picture stays inside its cell: the shader cuts cells apart at these borders.
        EXPECT_GT(symbol.left, cell * 512);
        EXPECT_LT(symbol.right, cell * 512 + 511);
        // 512 pixels tall at most, and big: a symbol several times the lettering's height.
        EXPECT_GT(symbol.bottom - symbol.top, 200);
    }
}

TEST(GlyphDrawing, DistanceChannelOverTheDrawing)
{
    // Ink within 16 pixels, by a summed-area table of the inked pixels.
    std::vector<int> sum((W + 1) * (H + 1), 0);
    for (int top = 0; top < H; top++)
        for (int x = 0; x < W; x++)
            sum[(top + 1) * (W + 1) + x + 1] = (atlas().grey(x, top) < 255) + sum[top * (W + 1) + x + 1] +
                                               sum[(top + 1) * (W + 1) + x] - sum[top * (W + 1) + x];
    auto inkNear = [&](int x, int top) {
        int x0 = std::max(0, x - 16), x1 = std::min(W, x + 17), y0 = std::max(0, top - 16), y1 = std::min(H, top + 17);
        return sum[y1 * (W + 1) + x1] - sum[y0 * (W + 1) + x1] - sum[y1 * (W + 1) + x0] + sum[y0 * (W + 1) + x0] > 0;
    };

    int far = 0, strokes = 0;
    for (int top = 0; top < H; top++)
        for (int x = 0; x < W; x++) {
            int r = atlas().red(x, top), g = atlas().green(x, top);
            if (!inkNear(x, top)) {
                far++;
                ASSERT_EQ(r, 255) << "red far from the strokes at (" << x << ", " << top << ")";
                ASSERT_EQ(g, 255) << "green far from the strokes at (" << x << ", " << top << ")";
            }
            if (atlas().grey(x, top) == 0) {
                strokes++;
                ASSERT_EQ(r, 0) << "red on a stroke at (" << x << ", " << top << ")";
                ASSERT_EQ(g, 0) << "green on a stroke at (" << x << ", " << top << ")";
            } else {
                ASSERT_GT(r, 0) << "zero distance off the strokes at (" << x << ", " << top << ")";
            }
        }
    EXPECT_GT(far, W * H / 2);
    EXPECT_GT(strokes, 10000);
}

TEST(GlyphDrawing, DrawingAgainGivesTheSameBitmap)
{
    // The atlas step may run more than once in a process (tests, benchmarks): a second drawing
    // must start from white, not from the first one's transformed bytes.
    unsigned char* pBits = drawGlyphs();
    EXPECT_EQ(std::memcmp(pBits, atlas().drawing.data(), W * H * 4), 0);
}

}  // namespace
