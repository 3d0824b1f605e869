// Glyph drawing on Linux: fontconfig finds the fonts, FreeType draws them into the same bitmap GDI
// would give on Windows (2048 x 512, blue green red alpha, bottom-up, black grey-level glyphs on
// white, alpha 0), placed and sized as a Windows font request places and sizes them.
#include "atlas/atlas.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include <math.h>
#include <stdio.h>

enum { letteringFont, symbolFont };

static unsigned char bits[atlasWidth * atlasHeight * 4];
char glyphFontFile[2][512];

static FT_Library library;
static FT_Face faces[2];
// 1 when the face is the Windows font itself rather than a stand-in: only then do the symbols go
// through the font's own symbol encoding.
static int genuine[2];
static int fontsLoaded;

// Where each font comes from, in the order asked. The Windows font itself comes first, for a user
// who has it. Then the stand-in the set-up installs: fontconfig's answer to an unknown name is
// whatever sans face happens to be installed, a different shape on every machine, so it is pinned
// here. Fontconfig's answer comes last all the same, so that a bare system still gets some ink.
struct FontSource {
    int role;
    const char* family;
    int sameFamily;   // only a font of exactly this family will do
    int isGenuine;
};
static const FontSource fontSources[] = {
    {letteringFont, "Bahnschrift", 1, 1},
    {letteringFont, "OSP-DIN", 1, 0},
    {letteringFont, "Bahnschrift", 0, 0},
    {symbolFont, "Webdings", 1, 1},
    {symbolFont, "Symbola", 1, 0},
    {symbolFont, "Webdings", 0, 0},
};

// The pictures behind Webdings' 'a', 'z' and '%', which a stand-in draws by their own code points.
static const unsigned symbolChars[3] = {'a', 'z', '%'};
static const unsigned symbolPictures[3] = {0x2714, 0x1F6AD, 0x1F3C6};   // check mark, no smoking, trophy

// The file and face index fontconfig offers for one source; 1 if there is one.
static int matchFont(const FontSource* source, char* file, int size, int* index)
{
    FcPattern* pattern = FcPatternCreate();
    if (!pattern)
        return 0;
    FcPatternAddString(pattern, FC_FAMILY, (const FcChar8*)source->family);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    // Left to itself, fontconfig would answer a symbol request with a text face that has none of
    // the pictures; asking for them steers it to a face that has.
    FcCharSet* pictures = 0;
    if (source->role == symbolFont && !source->sameFamily) {
        pictures = FcCharSetCreate();
        for (int i = 0; pictures && i < 3; i++)
            FcCharSetAddChar(pictures, symbolPictures[i]);
        if (pictures)
            FcPatternAddCharSet(pattern, FC_CHARSET, pictures);
    }
    FcConfigSubstitute(0, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(0, pattern, &result);
    FcPatternDestroy(pattern);
    if (pictures)
        FcCharSetDestroy(pictures);
    if (!match)
        return 0;

    int found = !source->sameFamily;
    FcChar8* name;
    for (int i = 0; !found && FcPatternGetString(match, FC_FAMILY, i, &name) == FcResultMatch; i++)
        found = FcStrCmpIgnoreCase(name, (const FcChar8*)source->family) == 0;
    FcChar8* path;
    if (found && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch) {
        snprintf(file, size, "%s", (const char*)path);
        if (FcPatternGetInteger(match, FC_INDEX, 0, index) != FcResultMatch)
            *index = 0;
    } else {
        found = 0;
    }
    FcPatternDestroy(match);
    return found;
}

// Looks the fonts up once; like GDI's fonts they are kept for the whole run.
static void loadFonts()
{
    fontsLoaded = 1;
    if (FT_Init_FreeType(&library))
        return;
    for (const FontSource& source : fontSources) {
        if (faces[source.role])
            continue;
        char file[512];
        int index;
        if (!matchFont(&source, file, sizeof file, &index))
            continue;
        if (FT_New_Face(library, file, index, &faces[source.role]))
            continue;
        genuine[source.role] = source.isGenuine;
        snprintf(glyphFontFile[source.role], sizeof glyphFontFile[0], "%s", file);
        if (source.isGenuine && source.role == symbolFont)
            FT_Select_Charmap(faces[symbolFont], FT_ENCODING_MS_SYMBOL);
    }
}

// Pixels per font unit and the ascent in pixels for a Windows font height: a positive height is
// the cell, ascent plus descent in the OS/2 table's Windows metrics (hhea where there is none).
// FreeType's own cell-size request reads hhea and rounds outward, which would set the glyphs a
// few pixels off where Windows puts them.
static void cellMetrics(FT_Face face, int height, double* scale, int* ascent)
{
    TT_OS2* os2 = (TT_OS2*)FT_Get_Sfnt_Table(face, FT_SFNT_OS2);
    double up = face->ascender, down = -face->descender;
    if (os2 && os2->usWinAscent + os2->usWinDescent > 0) {
        up = os2->usWinAscent;
        down = os2->usWinDescent;
    }
    if (up + down <= 0) {
        up = face->units_per_EM;
        down = 0;
    }
    *scale = height / (up + down);
    *ascent = (int)lround(up * *scale);
}

// Lays one glyph's coverage over the bitmap as black ink, its origin at penX on the baseline
// (counted in rows from the top).
static void drawGlyph(FT_Face face, unsigned index, double scale, int penX, int baseline)
{
    // Outlines in font units, scaled here: the size is then exactly the one asked for, where a
    // size request would round it to whole pixels per em for most TrueType fonts.
    if (FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE))
        return;
    FT_GlyphSlot slot = face->glyph;
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE)
        return;
    FT_Fixed toPixels = (FT_Fixed)lround(scale * 64.0 * 65536.0);
    FT_Matrix matrix = {toPixels, 0, 0, toPixels};
    FT_Outline_Transform(&slot->outline, &matrix);
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL))
        return;

    const FT_Bitmap& glyph = slot->bitmap;
    for (unsigned r = 0; r < glyph.rows; r++) {
        int y = baseline - slot->bitmap_top + (int)r;
        if (y < 0 || y >= atlasHeight)
            continue;
        // Rows are stored bottom-up: the drawing's top row is the last in memory.
        unsigned char* row = bits + (atlasHeight - 1 - y) * atlasWidth * 4;
        for (unsigned c = 0; c < glyph.width; c++) {
            int x = penX + slot->bitmap_left + (int)c;
            unsigned cover = glyph.buffer[r * glyph.pitch + c];
            if (x < 0 || x >= atlasWidth || cover == 0)
                continue;
            unsigned char* p = row + x * 4;
            unsigned grey = (p[0] * (255 - cover) + 127) / 255;
            p[0] = p[1] = p[2] = (unsigned char)grey;
        }
    }
}

// What one text-out call draws: a run of glyphs from x at the top edge, `height` pixels tall,
// each at the pen position the previous one's advance left (in whole pixels, as GDI advances) or,
// with a cellStep, at the start of its own cell. As on an opaque background, the run's box is
// painted white first, so a run covers whatever an earlier one left underneath it.
static void drawRun(FT_Face face, const unsigned* indices, int count, int height, int x, int cellStep)
{
    double scale;
    int ascent;
    cellMetrics(face, height, &scale, &ascent);
    int pens[16];
    int penX = x;
    for (int i = 0; i < count && i < 16; i++) {
        pens[i] = cellStep ? x + i * cellStep : penX;
        FT_Fixed advance = 0;
        FT_Get_Advance(face, indices[i], FT_LOAD_NO_SCALE, &advance);
        penX = pens[i] + (int)lround(advance * scale);
    }
    for (int y = 0; y < height && y < atlasHeight; y++) {
        unsigned char* row = bits + (atlasHeight - 1 - y) * atlasWidth * 4;
        for (int c = x; c < penX && c < atlasWidth; c++)
            row[c * 4] = row[c * 4 + 1] = row[c * 4 + 2] = 255;
    }
    for (int i = 0; i < count && i < 16; i++)
        drawGlyph(face, indices[i], scale, pens[i], ascent);
}

unsigned char* drawGlyphs()
{
    for (int i = 0; i < atlasWidth * atlasHeight; i++) {
        bits[i * 4 + 0] = bits[i * 4 + 1] = bits[i * 4 + 2] = 255;
        bits[i * 4 + 3] = 0;
    }
    if (!fontsLoaded)
        loadFonts();

    if (FT_Face face = faces[letteringFont]) {
        const char* text = "First Class";
        unsigned indices[11];
        for (int i = 0; i < 11; i++)
            indices[i] = FT_Get_Char_Index(face, (unsigned char)text[i]);
        drawRun(face, indices, 11, 128, 0, 0);
    }

    // The Windows font draws its pictures at its own advances. A stand-in's pictures have other
    // widths, so each gets a cell of its own, the one the shader reads it from.
    if (FT_Face face = faces[symbolFont]) {
        unsigned indices[3];
        for (int i = 0; i < 3; i++) {
            if (genuine[symbolFont]) {
                // Symbol fonts map their characters at U+F000 upwards.
                indices[i] = FT_Get_Char_Index(face, 0xF000 + symbolChars[i]);
                if (!indices[i])
                    indices[i] = FT_Get_Char_Index(face, symbolChars[i]);
            } else {
                indices[i] = FT_Get_Char_Index(face, symbolPictures[i]);
            }
        }
        drawRun(face, indices, 3, 512, 512, genuine[symbolFont] ? 0 : 512);
    }
    return bits;
}
