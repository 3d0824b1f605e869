// lumarq-atlas: draws the glyph atlas as the program does at start-up and writes it as a PNG, in
// the channels the shader samples: red = squared distance to the strokes, green = coverage. The
// top row of the drawing comes first, as in any image file (the texture holds it at v = 1).
#include "app/command_line.h"
#include "atlas/atlas.h"
#include "image/output.h"
#include "image/png.h"

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <vector>

#ifndef LUMARQ_VERSION
#define LUMARQ_VERSION "unknown"
#endif

int main(int argc, char** argv)
{
    CLI::App app{"Writes lumarq's glyph atlas as a PNG: red = squared distance to the glyph strokes "
                 "(0 on them, 255 from 16 pixels away), green = coverage (0 on strokes, 255 on the "
                 "background), blue = green.",
                 "lumarq-atlas"};
    app.set_version_flag("--version", "lumarq-atlas " LUMARQ_VERSION);
    app.footer("Exit status: 0 written; 1 the output cannot be written; 2 a bad command line.");
    std::string output = "atlas.png";
    app.add_option("output", output, "the PNG file to write, replaced all or nothing; - for standard output")
        ->capture_default_str();
    bool drawingOnly = false;
    app.add_flag("--drawing", drawingOnly, "write the drawing before the distance transform");
    // CLI11's own exit codes (105, 109...) mean nothing to a script; a bad command line is 2, as in
    // the other programs.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);
        std::fprintf(stderr, "lumarq-atlas: %s\nRun lumarq-atlas --help for the options.\n",
                     parseErrorInWords(app, e, argc, argv).c_str());
        return 2;
    }

    // A full disk, a file-size limit and a closed pipe are failed writes, told like any other.
    signal(SIGPIPE, SIG_IGN);
    ignoreFileSizeSignal();
    std::string why;
    if (!checkOutputTarget("output", output.c_str(), &why)) {
        std::fprintf(stderr, "lumarq-atlas: %s\n", why.c_str());
        return 1;
    }
    // With the atlas on standard output ("-"), the report goes to standard error.
    FILE* report = output == "-" ? stderr : stdout;
    unsigned char* pBits = drawGlyphs();
    std::fprintf(report, "lettering: %s\nsymbols:   %s\n", glyphFontFile[0][0] ? glyphFontFile[0] : "(no font found)",
                 glyphFontFile[1][0] ? glyphFontFile[1] : "(no font found)");
    if (!drawingOnly)
        buildGlyphDistanceField(pBits);

    std::vector<unsigned char> rgb(atlasWidth * atlasHeight * 3);
    atlasImageRows(pBits, rgb.data());
    if (!writePng(output, rgb.data(), atlasWidth, atlasHeight, 3, atlasWidth * 3, &why)) {
        std::fprintf(stderr, "lumarq-atlas: %s\n", why.c_str());
        return 1;
    }
    std::fprintf(report, "wrote %s (%d x %d)\n", output == "-" ? "standard output" : output.c_str(), atlasWidth,
                 atlasHeight);
    return 0;
}
