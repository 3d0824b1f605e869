#include "image/png.h"

#include <cerrno>
#include <cstring>
#include <png.h>

#include "image/output.h"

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

    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    // libpng takes the start of the buffer and a negative stride for bottom-up rows.
    const unsigned char* start = stride < 0 ? top + (std::ptrdiff_t)(height - 1) * stride : top;
    bool encoded = png_image_write_to_stdio(&image, file, 0, start, (png_int_32)stride, nullptr) != 0;
    bool written = std::fclose(file) == 0 && !output.error;
    // libpng's own word for a failed write is only "Write Error": the output knows why (disk full).
    if (!encoded || !written) {
        *why = output.error ? "cannot write " + std::string(output.toStdout ? "standard output" : path) + ": " +
                                  std::strerror(output.error)
                            : "cannot encode " + path + ": " + image.message;
        abandonOutput(&output);
        return false;
    }
    return commitOutput(&output, why) != 0;
}
