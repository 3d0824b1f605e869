#include "image/png.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

static std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

bool writePng(const std::string& path, const unsigned char* top, int width, int height, int channels,
              std::ptrdiff_t stride, std::string* why)
{
    std::string reason;
    if (!top || width <= 0 || height <= 0 || (channels != 3 && channels != 4)) {
        *why = "cannot write " + path + ": the image must be at least 1 x 1 pixels of 3 or 4 channels";
        return false;
    }
    if ((stride < 0 ? -stride : stride) < (std::ptrdiff_t)width * channels) {
        *why = "cannot write " + path + ": rows " + std::to_string(stride) + " bytes apart overlap";
        return false;
    }

    std::string temporary = path + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0) {
        *why = failure("cannot create a temporary file beside " + path);
        return false;
    }
    // mkstemp keeps the file private; the finished image gets the usual permissions.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    FILE* file = fdopen(fd, "wb");
    if (!file) {
        *why = failure("cannot open " + temporary);
        close(fd);
        unlink(temporary.c_str());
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
    bool ok = png_image_write_to_stdio(&image, file, 0, start, (png_int_32)stride, nullptr) != 0;
    // libpng's own word for a failed write is only "Write Error": the stream knows why (disk full).
    if (!ok)
        reason = std::ferror(file) ? failure("cannot write " + temporary)
                                   : "cannot encode " + path + ": " + image.message;
    if (ok && (std::fflush(file) != 0 || fsync(fileno(file)) != 0 || std::ferror(file))) {
        reason = failure("cannot write " + temporary);
        ok = false;
    }
    if (std::fclose(file) != 0 && ok) {
        reason = failure("cannot write " + temporary);
        ok = false;
    }
    if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) {
        reason = failure("cannot rename " + temporary + " to " + path);
        ok = false;
    }
    if (!ok) {
        unlink(temporary.c_str());
        *why = reason;
    }
    return ok;
}
