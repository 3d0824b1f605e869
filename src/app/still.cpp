// lumarq-still: renders lumarq's picture with no display and keeps it as image files.
//
//   lumarq-still --passes 64 --out picture.png --float-out picture.exr
//   lumarq-still --passes 8 --region 900,500,64,64 --out part.png
//
// The start-up and the frames are lumarq's own (initResources, renderFrame) on the headless EGL
// context, whose 1920 x 1080 pbuffer stands where the window's back buffer would be. What is
// written is what the presentation pass puts there, read back once the passes are done.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfStdIO.h>
#include <charconv>
#include <fstream>

#include "app/settings.h"
#include "atlas/atlas.h"
#include "gpu/gl.h"
#include "gpu/gpu.h"
#include "png_write.h"
#include "window/headless.h"
#include "window/window.h"

#ifndef LUMARQ_VERSION
#define LUMARQ_VERSION "unknown"
#endif

// The pass count reaches the shaders as a float: past 2^24 adding one no longer changes it and
// every further pass would repeat the last one's random numbers.
static const int maxPasses = enforceLimits ? maxFrames : 16777216;

// Exit statuses: a bad command line never starts the GL; a failure after that is a run failure.
enum { exitBadInput = 2, exitFailed = 1 };

struct StillOptions {
    int passes = 64;
    double seconds = 0.0;   // 0: no time budget
    std::string out = "lumarq.png";
    std::string floatOut;   // empty: none
    std::string atlasOut;   // empty: none
    std::string regionText;
    int region[4] = {0, 0, (int)renderWidth, (int)renderHeight};  // x, y from the bottom left, w, h
    bool quiet = false;
};
static StillOptions options;

// Read-back room for the whole frame at most: the picture as RGB bytes, the newest sum as RGBA
// floats and the average as RGB floats in file order, and the atlas as RGB bytes.
static unsigned char picture[renderWidth * renderHeight * 3];
static float sums[renderWidth * renderHeight * 4];
static float average[renderWidth * renderHeight * 3];
static unsigned char atlasPicture[atlasWidth * atlasHeight * 3];

static double secondsNow()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

// "X,Y,W,H" into options.region; the reason in words when it is not a window of the frame.
static std::string parseRegion(const std::string& text)
{
    int values[4];
    const char* p = text.c_str();
    const char* end = p + text.size();
    for (int i = 0; i < 4; i++) {
        std::from_chars_result r = std::from_chars(p, end, values[i]);
        bool separatorOk = i < 3 ? r.ptr < end && *r.ptr == ',' : r.ptr == end;
        if (r.ec != std::errc() || !separatorOk)
            return "\"" + text + "\" is not X,Y,W,H: four whole numbers separated by commas";
        p = r.ptr + 1;
    }
    long long x = values[0], y = values[1], w = values[2], h = values[3];
    if (w < 1 || h < 1)
        return "\"" + text + "\" is empty: the width and height must be at least 1";
    if (x < 0 || y < 0 || x + w > renderWidth || y + h > renderHeight)
        return "\"" + text + "\" reaches outside the 1920 x 1080 frame: X and Y from 0, X + W up to 1920, "
               "Y + H up to 1080";
    for (int i = 0; i < 4; i++)
        options.region[i] = values[i];
    return "";
}

// 1 to go on, 0 to end with *status: 0 after --help or --version, exitBadInput after a bad option.
static int parseOptions(int argc, char** argv, int* status)
{
    CLI::App app{"Renders lumarq's picture with no display: the same shaders, atlas and passes as "
                 "lumarq, drawn on a headless OpenGL context and written as a PNG (what the window "
                 "shows, gamma-encoded) and, on request, as an OpenEXR file of the linear average.",
                 "lumarq-still"};
    app.set_version_flag("--version", "lumarq-still " LUMARQ_VERSION);
    app.add_option("--passes", options.passes, "samples per pixel to accumulate")
        ->type_name("N")
        ->capture_default_str()
        ->check([](const std::string& text) -> std::string {
            int n = 0;
            std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), n);
            if (r.ec != std::errc() || r.ptr != text.data() + text.size() || n < 1 || n > maxPasses)
                return "\"" + text + "\" is not a whole number from 1 to " + std::to_string(maxPasses);
            return "";
        });
    app.add_option("--seconds", options.seconds,
                   "stop after the pass that reaches this many seconds of rendering, if it comes before "
                   "--passes (at least one pass is always drawn)")
        ->type_name("S")
        ->check([](const std::string& text) -> std::string {
            double s = 0.0;
            if (!CLI::detail::lexical_cast(text, s) || !isfinite(s) || s <= 0.0)
                return "\"" + text + "\" is not a number of seconds above 0";
            return "";
        });
    app.add_option("--out", options.out, "the picture as an 8-bit RGB PNG")
        ->type_name("FILE")
        ->capture_default_str();
    app.add_option("--float-out", options.floatOut, "the linear average (sum / passes) as 32-bit float RGB OpenEXR")
        ->type_name("FILE");
    app.add_option("--region", options.regionText,
                   "draw only this window of the 1920 x 1080 frame, X and Y counted from its bottom-left "
                   "pixel; its pixels are those of the full picture")
        ->type_name("X,Y,W,H")
        ->check(parseRegion);
    app.add_option("--atlas-out", options.atlasOut,
                   "the glyph atlas as the shader samples it, as a PNG (red: squared distance, green: coverage)")
        ->type_name("FILE");
    app.add_flag("--quiet", options.quiet, "print nothing but errors");
    app.footer("Progress goes to standard error. Exit status: 0 done, 1 no usable OpenGL or a file "
               "could not be written, 2 bad command line.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            *status = app.exit(e);
            return 0;
        }
        fprintf(stderr, "lumarq-still: %s\nRun lumarq-still --help for the options.\n", e.what());
        *status = exitBadInput;
        return 0;
    }
    return 1;
}

// Whether path can take an image, found out by making and removing a file beside it as the
// writers will, so a long render never ends on an unwritable folder.
static int checkWritable(const char* option, const std::string& path)
{
    struct stat st;
    if (path.empty()) {
        fprintf(stderr, "lumarq-still: %s needs a file name\n", option);
        return 0;
    }
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        fprintf(stderr, "lumarq-still: %s %s: that is a folder, not a file name\n", option, path.c_str());
        return 0;
    }
    std::string probe = path + ".XXXXXX";
    int fd = mkstemp(probe.data());
    if (fd < 0) {
        fprintf(stderr, "lumarq-still: %s %s: cannot write there: %s\n", option, path.c_str(), strerror(errno));
        return 0;
    }
    close(fd);
    unlink(probe.c_str());
    return 1;
}

static int checkOutputs()
{
    if (!checkWritable("--out", options.out))
        return 0;
    if (!options.floatOut.empty() && !checkWritable("--float-out", options.floatOut))
        return 0;
    if (!options.atlasOut.empty() && !checkWritable("--atlas-out", options.atlasOut))
        return 0;
    // Same text, same file: the later write would silently replace the earlier one.
    const std::string* named[3] = {&options.out, &options.floatOut, &options.atlasOut};
    const char* names[3] = {"--out", "--float-out", "--atlas-out"};
    for (int i = 0; i < 3; i++)
        for (int j = i + 1; j < 3; j++)
            if (!named[j]->empty() && *named[i] == *named[j]) {
                fprintf(stderr, "lumarq-still: %s and %s both name %s\n", names[i], names[j], named[i]->c_str());
                return 0;
            }
    return 1;
}

static void formatDuration(double seconds, char* text, int size)
{
    long s = (long)(seconds + 0.5);
    if (s >= 3600)
        snprintf(text, size, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(text, size, "%ld:%02ld", s / 60, s % 60);
}

// On a terminal a bar redrawn after every pass; elsewhere, a log or a pipe, a line at most every
// ten seconds so a long render shows it is alive without flooding the file.
static void showProgress(int done, double elapsed, bool terminal)
{
    static double lastLine, firstPass;
    // The first pass also waits for the driver to compile the shader: the rate comes from the rest.
    if (done == 1)
        firstPass = elapsed;
    double perPass = done > 1 ? (elapsed - firstPass) / (done - 1) : elapsed;
    double left = perPass * (options.passes - done);
    if (options.seconds > 0.0 && options.seconds - elapsed < left)
        left = options.seconds - elapsed > 0.0 ? options.seconds - elapsed : 0.0;
    char took[32], rest[32];
    formatDuration(elapsed, took, sizeof took);
    formatDuration(left, rest, sizeof rest);
    if (terminal) {
        char bar[31];
        int filled = (int)(30.0 * done / options.passes);
        for (int i = 0; i < 30; i++)
            bar[i] = i < filled ? '#' : '.';
        bar[30] = 0;
        fprintf(stderr, "\r[%s] %d/%d passes  %s elapsed  %s left ", bar, done, options.passes, took, rest);
    } else if (elapsed - lastLine >= 10.0 && done < options.passes) {
        lastLine = elapsed;
        fprintf(stderr, "lumarq-still: %d/%d passes, %s elapsed, about %s left\n", done, options.passes, took, rest);
    }
}

// The presentation pass once more, over the newest sum. renderFrame's own presentation reads the
// frame's source, one sample behind; this one shows the average of every pass drawn, the same
// average the float file holds.
static void presentNewestSum()
{
    glBindTexture(GL_TEXTURE_2D, textures[1 - pingIndex]);
    presentationPass();
    glFinish();
}

// A program that did not link would draw black: say so instead of writing a black picture.
static int checkProgram(unsigned program, const char* what)
{
    GLint linked = 0;
    GLFN(PFNGLGETPROGRAMIVPROC, glGetProgramiv)(program, GL_LINK_STATUS, &linked);
    if (linked)
        return 1;
    static char log[4096];
    GLFN(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)(program, sizeof log, 0, log);
    fprintf(stderr, "lumarq-still: the %s program did not build; the driver says:\n%s\n", what, log);
    return 0;
}

static int writeAtlas()
{
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    GLFN(PFNGLGETTEXTUREIMAGEPROC, glGetTextureImage)(textures[2], 0, GL_RGB, GL_UNSIGNED_BYTE,
                                                      sizeof atlasPicture, atlasPicture);
    // The texture's first row is the bottom of the drawing.
    std::string why;
    if (!writePng(options.atlasOut, atlasPicture + (atlasHeight - 1) * atlasWidth * 3, atlasWidth, atlasHeight, 3,
                  -(std::ptrdiff_t)atlasWidth * 3, &why)) {
        fprintf(stderr, "lumarq-still: %s\n", why.c_str());
        return 0;
    }
    return 1;
}

static int writePicture()
{
    int x = options.region[0], y = options.region[1], w = options.region[2], h = options.region[3];
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, y, w, h, GL_RGB, GL_UNSIGNED_BYTE, picture);
    // GL rows run bottom-up, an image file's top-down.
    std::string why;
    if (!writePng(options.out, picture + (h - 1) * w * 3, w, h, 3, -(std::ptrdiff_t)w * 3, &why)) {
        fprintf(stderr, "lumarq-still: %s\n", why.c_str());
        return 0;
    }
    return 1;
}

// OpenEXR reports failures by exception; the file goes to a temporary name and is renamed into
// place only once written and synced, as the PNG writer does.
static int writeFloatFile()
{
    int x = options.region[0], y = options.region[1], w = options.region[2], h = options.region[3];
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    GLFN(PFNGLGETTEXTURESUBIMAGEPROC, glGetTextureSubImage)(textures[1 - pingIndex], 0, x, y, 0, w, h, 1, GL_RGBA,
                                                            GL_FLOAT, sizeof sums, sums);
    for (int row = 0; row < h; row++)
        for (int col = 0; col < w; col++)
            for (int k = 0; k < 3; k++)
                average[((h - 1 - row) * w + col) * 3 + k] = sums[(row * w + col) * 4 + k] / passCount;

    const std::string& path = options.floatOut;
    std::string temporary = path + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0) {
        fprintf(stderr, "lumarq-still: cannot create a temporary file beside %s: %s\n", path.c_str(), strerror(errno));
        return 0;
    }
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    std::string why;
    try {
        std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
        {
            Imf::StdOFStream exrStream(stream, temporary.c_str());
            Imf::Header header(w, h);
            Imf::FrameBuffer frame;
            const char* channel[3] = {"R", "G", "B"};
            for (int k = 0; k < 3; k++) {
                header.channels().insert(channel[k], Imf::Channel(Imf::FLOAT));
                frame.insert(channel[k], Imf::Slice(Imf::FLOAT, (char*)(average + k), sizeof(float) * 3,
                                                    sizeof(float) * 3 * w));
            }
            Imf::OutputFile file(exrStream, header, 1);
            file.setFrameBuffer(frame);
            file.writePixels(h);
        }
        errno = 0;
        stream.close();
        if (stream.fail())
            why = "cannot write " + temporary + ": " + strerror(errno ? errno : EIO);
    } catch (const std::exception& e) {
        why = "cannot write " + path + ": " + e.what();
    }
    if (why.empty() && fsync(fd) != 0)
        why = "cannot write " + temporary + ": " + strerror(errno);
    close(fd);
    if (why.empty() && rename(temporary.c_str(), path.c_str()) != 0)
        why = "cannot rename " + temporary + " to " + path + ": " + strerror(errno);
    if (!why.empty()) {
        unlink(temporary.c_str());
        fprintf(stderr, "lumarq-still: %s\n", why.c_str());
        return 0;
    }
    return 1;
}

// Draws passes until the count or the time budget is reached; the seconds spent drawing.
static double renderPasses()
{
    bool terminal = !options.quiet && isatty(2);
    double start = secondsNow();
    float elapsed = 0.0f;
    for (;;) {
        float before = passCount;
        renderFrame(elapsed);
        // The driver queues the passes; only a finished one counts for the time and the budget.
        glFinish();
        elapsed = (float)(secondsNow() - start);
        if (passCount == before) {
            // Only a build with the limits enforced closes the gate.
            if (!options.quiet)
                fprintf(stderr, "%slumarq-still: this build stops drawing at %d passes or %.0f seconds\n",
                        terminal ? "\n" : "", maxFrames, maxPrecalcSeconds);
            break;
        }
        if (!options.quiet)
            showProgress((int)passCount, elapsed, terminal);
        if (passCount >= (float)options.passes || (options.seconds > 0.0 && elapsed >= options.seconds))
            break;
    }
    if (terminal)
        fprintf(stderr, "\n");
    return secondsNow() - start;
}

static int run()
{
    if (!initWindow(&WindowState)) {
        fprintf(stderr, "lumarq-still: no usable OpenGL: %s\n", headlessError);
        return exitFailed;
    }
    // The compile reports go to standard output as in lumarq; --quiet drops them, and a build
    // failure is told on standard error below all the same.
    int savedStdout = -1;
    if (options.quiet) {
        fflush(stdout);
        savedStdout = dup(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    double start = secondsNow();
    initResources();
    // The reports come before the progress on standard error, even into one pipe.
    fflush(stdout);
    if (options.quiet) {
        fflush(stdout);
        dup2(savedStdout, 1);
        close(savedStdout);
    }
    if (!checkProgram(accumulationProgram, "path-tracing") || !checkProgram(presentationProgram, "presentation"))
        return exitFailed;
    glFinish();
    double startup = secondsNow() - start;
    if (!options.atlasOut.empty() && !writeAtlas())
        return exitFailed;

    // Both passes touch only the region; the shader reads its pixel from gl_FragCoord alone, so
    // what is inside comes out as in the full frame.
    glEnable(GL_SCISSOR_TEST);
    glScissor(options.region[0], options.region[1], options.region[2], options.region[3]);
    double seconds = renderPasses();
    presentNewestSum();

    if (!writePicture() || (!options.floatOut.empty() && !writeFloatFile()))
        return exitFailed;
    if (!options.quiet) {
        double samples = (double)passCount * options.region[2] * options.region[3];
        fprintf(stderr, "lumarq-still: %d pass%s, %.2f s (start-up %.2f s), %.0f samples per second\n",
                (int)passCount, passCount == 1.0f ? "" : "es", seconds, startup, samples / seconds);
    }
    return 0;
}

int main(int argc, char** argv)
{
    int status = 0;
    if (!parseOptions(argc, argv, &status))
        return status;
    if (!checkOutputs())
        return exitBadInput;
    status = run();
    closeWindow(&WindowState);
    return status;
}
