// Compares two renders of the same passes made different ways (one run against a farm's merge):
//   sum_compare exr A.exr B.exr   float sums, equal within float rounding (relative 1e-6)
//   sum_compare png A.png B.png   8-bit pictures, equal within 1 in every channel
// Prints the largest difference; exit 0 when within the bound, 1 when not, 2 when a file is
// unreadable or the two cover different windows.
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

struct Image {
    int x = 0, y = 0, width = 0, height = 0;   // the data window
    int channels = 0;
    std::vector<float> values;                 // rows top first, channels interleaved
};

bool readExr(const char* path, Image& image)
{
    try {
        Imf::InputFile file(path);
        const Imath::Box2i window = file.header().dataWindow();
        image.x = window.min.x;
        image.y = window.min.y;
        image.width = window.max.x - window.min.x + 1;
        image.height = window.max.y - window.min.y + 1;
        // Sum files carry A (the passes' weight); a picture's float file has only R, G and B.
        image.channels = file.header().channels().findChannel("A") ? 4 : 3;
        image.values.assign(size_t(image.width) * image.height * image.channels, 0.0f);
        Imf::FrameBuffer buffer;
        const char* names[4] = {"R", "G", "B", "A"};
        const size_t pixel = image.channels * sizeof(float), row = pixel * image.width;
        // The buffer's origin is the data window's, so the slices point before the vector's start.
        char* base = reinterpret_cast<char*>(image.values.data()) - window.min.x * pixel - window.min.y * row;
        for (int c = 0; c < image.channels; ++c) {
            if (!file.header().channels().findChannel(names[c])) {
                std::fprintf(stderr, "sum_compare: %s has no %s channel\n", path, names[c]);
                return false;
            }
            buffer.insert(names[c], Imf::Slice(Imf::FLOAT, base + c * sizeof(float), pixel, row));
        }
        file.setFrameBuffer(buffer);
        file.readPixels(window.min.y, window.max.y);
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sum_compare: %s: %s\n", path, e.what());
        return false;
    }
}

bool readPng(const char* path, Image& image)
{
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path)) {
        std::fprintf(stderr, "sum_compare: %s: %s\n", path, png.message);
        return false;
    }
    png.format = PNG_FORMAT_RGBA;
    std::vector<unsigned char> bytes(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, bytes.data(), 0, nullptr)) {
        std::fprintf(stderr, "sum_compare: %s: %s\n", path, png.message);
        return false;
    }
    image.width = png.width;
    image.height = png.height;
    image.channels = 4;
    image.values.assign(bytes.begin(), bytes.end());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || (std::strcmp(argv[1], "exr") != 0 && std::strcmp(argv[1], "png") != 0)) {
        std::fprintf(stderr, "usage: sum_compare exr|png A B\n");
        return 2;
    }
    const bool exr = std::strcmp(argv[1], "exr") == 0;
    Image a, b;
    if (!(exr ? readExr(argv[2], a) : readPng(argv[2], a)) || !(exr ? readExr(argv[3], b) : readPng(argv[3], b)))
        return 2;
    if (a.channels != b.channels) {
        std::fprintf(stderr, "sum_compare: %s has %d channels, %s has %d\n", argv[2], a.channels, argv[3], b.channels);
        return 2;
    }
    if (a.x != b.x || a.y != b.y || a.width != b.width || a.height != b.height) {
        std::fprintf(stderr, "sum_compare: %s covers %dx%d at %d,%d but %s covers %dx%d at %d,%d\n", argv[2],
                     a.width, a.height, a.x, a.y, argv[3], b.width, b.height, b.x, b.y);
        return 2;
    }

    // Sums of non-negative samples cannot cancel, so a relative bound holds at every pixel.
    const double bound = exr ? 1e-6 : 1.0;
    double worst = 0.0;
    size_t worstAt = 0, over = 0;
    for (size_t i = 0; i < a.values.size(); ++i) {
        const double x = a.values[i], y = b.values[i];
        double diff = std::fabs(x - y);
        if (exr)
            diff = diff == 0.0 ? 0.0 : diff / std::fmax(std::fabs(x), std::fabs(y));
        if (!(diff <= bound))
            ++over;
        if (!(diff <= worst)) {
            worst = diff;
            worstAt = i;
        }
    }
    const size_t pixel = worstAt / a.channels;
    std::printf("%s: %dx%d pixels, largest difference %g%s (pixel %zu,%zu channel %zu), %zu values over %g\n",
                argv[1], a.width, a.height, worst, exr ? " relative" : "", pixel % a.width, pixel / a.width,
                worstAt % a.channels, over, bound);
    return over == 0 ? 0 : 1;
}
