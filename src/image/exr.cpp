#include "image/exr.h"

#include <OpenEXR/ImfChannelList.h>

#include "image/exr_stream.h"

// Average pixels in file order, for the float picture.
static float average[frameWidth * frameHeight * 3];

int writeAverageFile(const char* path, const FrameRegion* r, const float* sums, float passes, std::string* why)
{
    int w = r->w, h = r->h;
    for (int row = 0; row < h; row++)
        for (int col = 0; col < w; col++)
            for (int k = 0; k < 3; k++)
                average[((h - 1 - row) * w + col) * 3 + k] = sums[(row * w + col) * 4 + k] / passes;
    // The average keeps the plain form it has always had: the region alone, from the origin.
    Imf::Header header(w, h);
    Imf::FrameBuffer frame;
    const char* channel[3] = {"R", "G", "B"};
    for (int k = 0; k < 3; k++) {
        header.channels().insert(channel[k], Imf::Channel(Imf::FLOAT));
        frame.insert(channel[k], Imf::Slice(Imf::FLOAT, (char*)(average + k), sizeof(float) * 3, sizeof(float) * 3 * w));
    }
    return replaceFile(path, header, frame, h, why);
}
