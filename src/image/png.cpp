#include "image/png.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <png.h>

#include "image/output.h"

// What one encode needs, and where libpng's error message goes.
struct PngJob {
    FILE* file;
    const unsigned char* top;
    int width, height, channels;
    std::ptrdiff_t stride;
    char message[256];
};

static void pngError(png_structp png, png_const_charp text)
{
    PngJob* job = (PngJob*)png_get_error_ptr(png);
    std::snprintf(job->message, sizeof job->message, "%s", text);
    png_longjmp(png, 1);
}

static void pngWarning(png_structp, png_const_charp) {}

// zlib's fastest level. A full frame took 0.7 s to deflate at the default level and takes 0.2 to
// 0.3 s here, for a file about 5 % larger; the pixels are the same. libpng still picks each row's
// filter, which keeps the file that small.
enum { pngLevel = 1 };

// libpng leaves a failed encode by longjmp, so no C++ object lives in this frame.
static bool encodePng(PngJob* job)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, job, pngError, pngWarning);
    if (!png) {
        std::snprintf(job->message, sizeof job->message, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        if (!info)
            std::snprintf(job->message, sizeof job->message, "out of memory");
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, job->file);
    png_set_IHDR(png, info, (png_uint_32)job->width, (png_uint_32)job->height, 8,
                 job->channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    // The bytes are gamma-encoded for display, as an sRGB file says.
    png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_set_compression_level(png, pngLevel);
    png_write_info(png, info);
    for (int y = 0; y < job->height; y++)
        png_write_row(png, job->top + (std::ptrdiff_t)y * job->stride);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool writePng(const std::string& path, const unsigned char* top, int width, int height, int channels,
              std::ptrdiff_t stride, std::string* why)
{
    if (!top || width <= 0 || height <= 0 || (channels != 3 && channels != 4)) {
        *why = "cannot write " + path + ": the image must be at least 1 x 1 pixels of 3 or 4 channels";
        return false;
    }
    if ((stride < 0 ? -stride : stride) < (std::ptrdiff_t)width * channels) {
        *why = "cannot write " + path + ": rows " + std::to_string(stride) + " bytes apart overlap";
        return false;
    }
    OutputFile output;
    if (!openOutput(&output, path.c_str(), why))
        return false;
    FILE* file = outputStream(&output);
    if (!file) {
        *why = "cannot write " + path + ": " + std::strerror(errno);
        abandonOutput(&output);
        return false;
    }

    PngJob job = {file, top, width, height, channels, stride, {0}};
    bool encoded = encodePng(&job);
    bool written = std::fclose(file) == 0 && !output.error;
    // libpng's own word for a failed write is only "Write Error": the output knows why (disk full).
    if (!encoded || !written) {
        *why = output.error ? "cannot write " + std::string(output.toStdout ? "standard output" : path) + ": " +
                                  std::strerror(output.error)
                            : "cannot encode " + path + ": " + job.message;
        abandonOutput(&output);
        return false;
    }
    return commitOutput(&output, why) != 0;
}
