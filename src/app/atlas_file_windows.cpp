// lumarq-atlas.exe: the glyph atlas as GDI draws it at start-up of lumarq.exe, written as a PNG in
// the layout of the Linux lumarq-atlas (top row first, red = squared distance to the strokes,
// green = coverage, blue = the drawing's red byte), so the two platforms' drawings can be laid
// side by side. GDI+, part of every Windows, encodes the file.
#include "atlas/atlas.h"

#include <windows.h>
#include <gdiplus.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

static unsigned char rgb[atlasWidth * atlasHeight * 3];
static unsigned char bgr[atlasWidth * atlasHeight * 3];
static wchar_t widePath[MAX_PATH * 4];

#ifndef LUMARQ_VERSION
#define LUMARQ_VERSION "unknown"
#endif

static const char usage[] =
    "Usage: lumarq-atlas.exe [atlas.png] [--drawing] [--help] [--version]\n"
    "Writes lumarq's glyph atlas as GDI draws it, as a PNG: red = squared distance to the glyph strokes "
    "(0 on them, 255 from 16 pixels away), green = coverage (0 on strokes, 255 on the background), "
    "blue = green. --drawing writes the drawing before the distance transform.\n";

// Writes the rows as a 24-bit PNG through GDI+; 1 on success.
static int writeAtlasPng(const char* path)
{
    // GDI+ keeps 24-bit pixels in blue, green, red order.
    for (int i = 0; i < atlasWidth * atlasHeight; i++) {
        bgr[i * 3 + 0] = rgb[i * 3 + 2];
        bgr[i * 3 + 1] = rgb[i * 3 + 1];
        bgr[i * 3 + 2] = rgb[i * 3 + 0];
    }
    if (!MultiByteToWideChar(CP_ACP, 0, path, -1, widePath, sizeof widePath / sizeof widePath[0]))
        return 0;
    ULONG_PTR token;
    Gdiplus::GdiplusStartupInput input;
    if (Gdiplus::GdiplusStartup(&token, &input, 0) != Gdiplus::Ok)
        return 0;
    // The PNG encoder's class id, fixed by GDI+.
    static const CLSID pngEncoder = {0x557cf406, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
    Gdiplus::GpBitmap* bitmap = 0;
    int done = Gdiplus::DllExports::GdipCreateBitmapFromScan0(atlasWidth, atlasHeight, atlasWidth * 3,
                                                              PixelFormat24bppRGB, bgr, &bitmap) == Gdiplus::Ok;
    done = done && Gdiplus::DllExports::GdipSaveImageToFile(bitmap, widePath, &pngEncoder, 0) == Gdiplus::Ok;
    if (bitmap)
        Gdiplus::DllExports::GdipDisposeImage(bitmap);
    Gdiplus::GdiplusShutdown(token);
    return done;
}

int main(int argc, char** argv)
{
    const char* output = "atlas.png";
    int drawingOnly = 0, named = 0;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--drawing")) {
            drawingOnly = 1;
        } else if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            printf("%s", usage);
            return 0;
        } else if (!strcmp(argv[i], "--version")) {
            printf("lumarq-atlas " LUMARQ_VERSION "\n");
            return 0;
        } else if (argv[i][0] == '-' || named) {
            printf("lumarq-atlas: unexpected argument \"%s\"\n%s", argv[i], usage);
            return 2;
        } else {
            output = argv[i];
            named = 1;
        }
    }

    unsigned char* pBits = drawGlyphs();
    printf("lettering: %s\nsymbols:   %s\n", glyphFontFile[0], glyphFontFile[1]);
    if (!drawingOnly)
        buildGlyphDistanceField(pBits);
    atlasImageRows(pBits, rgb);
    if (!writeAtlasPng(output)) {
        printf("lumarq-atlas: could not write %s: check that its folder exists and is writable\n", output);
        return 1;
    }
    printf("wrote %s (%d x %d)\n", output, atlasWidth, atlasHeight);
    return 0;
}
