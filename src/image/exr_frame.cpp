/*
 * Converts between bottom-up regions and OpenEXR's top-down windows with inclusive corners.
 * frameHeader and bottomUpSlice both take their window from dataWindow, so the header and the
 * pixel addresses agree; headerRegion goes the other way, after checking the windows. Pixels are
 * flipped by a negative row stride, not by copying.
 */
#include "image/exr_frame.h"

#include <stdint.h>

std::string frameSizeText()
{
    return std::to_string(frameWidth) + " x " + std::to_string(frameHeight);
}

Imath::Box2i dataWindow(const FrameRegion* r)
{
    // In a frame 1080 high, a region with y 0 and h 10 covers file rows 1070 to 1079.
    return Imath::Box2i(Imath::V2i(r->x, frameHeight - r->y - r->h),
                        Imath::V2i(r->x + r->w - 1, frameHeight - r->y - 1));
}

// OpenEXR addresses pixel (x, y) at base + x * xStride + y * yStride, with y counted in the file.
Imf::Slice bottomUpSlice(float* pixels, const FrameRegion* r, int channel, int channels)
{
    Imath::Box2i window = dataWindow(r);
    intptr_t xStride = (intptr_t)sizeof(float) * channels;
    intptr_t yStride = -xStride * r->w;
    // File row window.min.y is the buffer's last row.
    intptr_t base = (intptr_t)(pixels + channel) + (intptr_t)(r->h - 1) * xStride * r->w -
                    window.min.x * xStride - window.min.y * yStride;
    // base is where pixel (0, 0) would lie, often outside the buffer, hence the integer
    // arithmetic. For 4 x 3 RGBA pixels, the first file row lands 2 * 64 = 128 bytes in and the
    // next at 64.
    return Imf::Slice(Imf::FLOAT, (char*)base, xStride, yStride);
}

Imf::Header frameHeader(const FrameRegion* r)
{
    Imath::Box2i display(Imath::V2i(0, 0), Imath::V2i(frameWidth - 1, frameHeight - 1));
    Imf::Header header(display, dataWindow(r));
    // Sums of noise barely compress; plain lines keep writing and reading far below a pass.
    header.compression() = Imf::NO_COMPRESSION;
    return header;
}

int headerRegion(const Imf::Header& header, FrameRegion* region, std::string* why)
{
    Imath::Box2i display = header.displayWindow(), data = header.dataWindow();
    if (display.min.x != 0 || display.min.y != 0 || display.max.x != frameWidth - 1 ||
        display.max.y != frameHeight - 1) {
        *why = "its frame is not the " + frameSizeText() + " frame";
        return 0;
    }
    // Also refuses empty or inverted windows, so the width and height computed below are at least
    // 1.
    if (data.min.x < 0 || data.min.y < 0 || data.max.x >= frameWidth || data.max.y >= frameHeight ||
        data.max.x < data.min.x || data.max.y < data.min.y) {
        *why = "its data window does not lie inside the " + frameSizeText() + " frame";
        return 0;
    }
    *region = {data.min.x, frameHeight - 1 - data.max.y, data.max.x - data.min.x + 1, data.max.y - data.min.y + 1};
    return 1;
}

const Imf::StringAttribute* textAttribute(const Imf::Header& header, const char* name)
{
    return header.findTypedAttribute<Imf::StringAttribute>(name);
}

std::string quoted(const std::string& text)
{
    // A text of 100 characters shows its first 40, then its length.
    return "\"" + (text.size() > 60 ? text.substr(0, 40) + "..." + " (" + std::to_string(text.size()) + " characters)" : text) + "\"";
}
