#!/usr/bin/python3
"""Makes the two stand-in fonts the cross-platform atlas tests draw with, from Debian's fonts:

  standin-lettering.ttf  OSP-DIN (fonts-opendin) under the family name "Bahnschrift"
  standin-symbols.ttf    "Webdings", symbol-encoded as that font is: at the codes the atlas asks it
                         for ('a', 'z', '%', which a symbol font maps at U+F000 upwards) it holds
                         Symbola's (fonts-symbola) check mark, no-smoking sign and trophy

and a fontconfig file that shows FreeType these two fonts and no other. Each picture is one cell
wide (its advance equals the font's cell height) and centred in it, so that at a 512-pixel cell
height the three land in the atlas's three symbol cells on either platform.

Usage: standin_fonts.py OUTPUT_DIR
Exit status 0 when made, 77 (the tests' "skipped") when fontTools or a source font is missing;
status.txt in OUTPUT_DIR says "made" or why not.
"""
import os
import sys

SKIP = 77
LETTERING_SOURCE = "/usr/share/fonts/truetype/opendin/OSP-DIN.ttf"
SYMBOL_SOURCE = "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf"
# Code the atlas draws -> the picture Symbola holds for it.
PICTURES = {ord("a"): 0x2714, ord("z"): 0x1F6AD, ord("%"): 0x1F3C6}
SYMBOL_BASE = 0xF000


def rename(font, family):
    """Gives the font one family on every platform's name records, as the font mapper reads them."""
    names = font["name"]
    for record in list(names.names):
        if record.nameID in (16, 17, 18, 21, 22):
            names.removeNames(nameID=record.nameID)
    for record in names.names:
        if record.nameID in (1, 4):
            record.string = family
        elif record.nameID == 2:
            record.string = "Regular"
        elif record.nameID == 3:
            record.string = family + " stand-in"
        elif record.nameID == 6:
            record.string = family


def make_lettering(path):
    from fontTools.ttLib import TTFont

    font = TTFont(LETTERING_SOURCE)
    rename(font, "Bahnschrift")
    font.save(path)


def make_symbols(path):
    from fontTools import subset
    from fontTools.ttLib import TTFont
    from fontTools.ttLib.tables._c_m_a_p import cmap_format_4

    font = TTFont(SYMBOL_SOURCE)
    options = subset.Options()
    options.layout_features = []
    options.name_IDs = ["*"]
    options.notdef_outline = True
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=list(PICTURES.values()))
    subsetter.subset(font)

    best = font.getBestCmap()
    glyphs = {code: best[picture] for code, picture in PICTURES.items()}

    # Each picture centred in an advance of one cell height.
    os2 = font["OS/2"]
    cell = os2.usWinAscent + os2.usWinDescent
    glyf, hmtx = font["glyf"], font["hmtx"]
    for name in glyphs.values():
        glyph = glyf[name]
        if glyph.isComposite():
            sys.exit("standin_fonts.py: %s in %s is a composite glyph; expected a simple outline" % (name, SYMBOL_SOURCE))
        glyph.recalcBounds(glyf)
        shift = (cell - (glyph.xMax - glyph.xMin)) // 2 - glyph.xMin
        coordinates = glyph.getCoordinates(glyf)[0]
        coordinates.translate((shift, 0))
        glyph.recalcBounds(glyf)
        hmtx[name] = (cell, glyph.xMin)
    font["hhea"].advanceWidthMax = max(width for width, _ in hmtx.metrics.values())

    # Symbol encoding: one Windows cmap of the symbol kind, codes at U+F000 upwards.
    table = cmap_format_4(4)
    table.platformID, table.platEncID, table.language = 3, 0, 0
    table.cmap = {SYMBOL_BASE + code: name for code, name in glyphs.items()}
    font["cmap"].tables = [table]
    os2.ulUnicodeRange1 = os2.ulUnicodeRange2 = os2.ulUnicodeRange3 = os2.ulUnicodeRange4 = 0
    os2.ulCodePageRange1 = 1 << 31   # the symbol character set
    os2.ulCodePageRange2 = 0
    os2.usFirstCharIndex = SYMBOL_BASE + min(glyphs)
    os2.usLastCharIndex = SYMBOL_BASE + max(glyphs)
    for tag in ("GSUB", "GPOS", "GDEF"):
        if tag in font:
            del font[tag]
    rename(font, "Webdings")
    # Symbol fonts name themselves in the symbol encoding too.
    for record in font["name"].names:
        if record.platformID == 3:
            record.platEncID = 0
    font.save(path)


def skip(out, reason):
    """Says why in status.txt too, where the tests that need the fonts read it for their own skip."""
    print(reason)
    with open(os.path.join(out, "status.txt"), "w") as status:
        status.write(reason + "\n")
    return SKIP


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: standin_fonts.py OUTPUT_DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name in ("standin-lettering.ttf", "standin-symbols.ttf", "status.txt"):
        if os.path.exists(os.path.join(out, name)):
            os.remove(os.path.join(out, name))
    try:
        import fontTools  # noqa: F401
    except ImportError:
        return skip(out, "python3-fonttools is missing (tools/setup.sh installs it)")
    for source, package in ((LETTERING_SOURCE, "fonts-opendin"), (SYMBOL_SOURCE, "fonts-symbola")):
        if not os.path.exists(source):
            return skip(out, "%s is missing (tools/setup.sh installs %s)" % (source, package))
    make_lettering(os.path.join(out, "standin-lettering.ttf"))
    make_symbols(os.path.join(out, "standin-symbols.ttf"))
    with open(os.path.join(out, "fonts.conf"), "w") as conf:
        conf.write('<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">\n'
                   "<fontconfig>\n  <dir>%s</dir>\n  <cachedir>%s</cachedir>\n</fontconfig>\n"
                   % (os.path.abspath(out), os.path.join(os.path.abspath(out), "cache")))
    with open(os.path.join(out, "status.txt"), "w") as status:
        status.write("made\n")
    print("made the stand-in fonts in %s" % out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
