// Glyph drawing on Windows: GDI draws the lettering and the symbols into a DIB section whose pixel
// memory the distance transform and the upload then read in place.
#include "atlas/atlas.h"

#include <windows.h>

static BITMAPINFO info;
char glyphFontFile[2][512];

unsigned char* drawGlyphs()
{
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = atlasWidth;
    // A positive height makes the DIB bottom-up, the order the texture upload wants.
    info.bmiHeader.biHeight = atlasHeight;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;

    HDC dd = CreateCompatibleDC(GetDC(0));
    void* pBits = 0;
    HBITMAP bitmap = CreateDIBSection(dd, &info, DIB_RGB_COLORS, &pBits, 0, 0);
    SelectObject(dd, bitmap);

    // A new DIB section is black, and black is what the transform measures from.
    RECT rect = {0, 0, atlasWidth, atlasHeight};
    FillRect(dd, &rect, (HBRUSH)GetCurrentObject(dd, OBJ_BRUSH));

    HFONT lettering = CreateFontA(128, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET,
                                  OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY,
                                  VARIABLE_PITCH, "Bahnschrift");
    SelectObject(dd, lettering);
    TextOutA(dd, 0, 0, "First Class", 11);
    // The face the font mapper settled on: another one than asked for means the font is missing.
    GetTextFaceA(dd, sizeof glyphFontFile[0], glyphFontFile[0]);

    HFONT symbols = CreateFontA(512, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, SYMBOL_CHARSET,
                                OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY,
                                DEFAULT_PITCH, "Webdings");
    SelectObject(dd, symbols);
    // Check mark, no-smoking sign and trophy, one per 512-pixel cell.
    TextOutA(dd, 512, 0, "az%", 3);
    GetTextFaceA(dd, sizeof glyphFontFile[1], glyphFontFile[1]);

    // GDI batches its drawing; the transform reads the memory directly and must see all of it.
    GdiFlush();
    return (unsigned char*)pBits;
}
