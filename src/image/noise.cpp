#include "image/noise.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/frame.h"
#include "image/png.h"

// Keeps a black pixel's relative error finite and lets dark ones count by their absolute error.
static const double darkFloor = 0.01;

long long oddPassCount(const PassSet* passes)
{
    long long odd = 0;
    for (int i = 0; i < passes->count; i++) {
        long long first = passes->range[i].first, last = passes->range[i].last;
        // Odd numbers up to k: (k + 1) / 2.
        odd += (last + 1) / 2 - first / 2;
    }
    return odd;
}

// A full frame's estimate ends every merge of a farm, after the adding has kept every core busy:
// its rows are shared out in a fixed number of bands, one thread a core, and each band's totals are
// kept apart and added in band order, so the figure is the same to the last bit on any machine.
enum { rowBands = 8 };

template <class Work> static void inRowBands(int h, const Work& work)
{
    unsigned cores = std::thread::hardware_concurrency();
    int threads = h < 64 ? 1 : std::min((int)rowBands, cores ? (int)cores : 1);
    auto run = [&](int t) {
        for (int b = t; b < rowBands; b += threads)
            work(b, h * b / rowBands, h * (b + 1) / rowBands);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; t++)
        pool.emplace_back(run, t);
    run(0);
    for (std::thread& t : pool)
        t.join();
}

// Per pixel, the sum of e over the channels that count and how many do.
static std::vector<double> squareError;
static std::vector<unsigned char> counted;
// Per pixel and channel, what stands for the converged value in the divisor.
static std::vector<float> level;

// The level of one channel from the values around it (the pixel's own among them) in `around`.
static float levelFrom(float own, float* around, int k)
{
    // The median (the value k / 2 from the bottom) is at least half the pixel's own unless more than
    // k / 2 values lie below that: most pixels need no sort.
    float half = 0.5f * own;
    int below = 0;
    for (int i = 0; i < k; i++)
        below += around[i] < half;
    if (below <= k / 2)
        return own;
    std::nth_element(around, around + k / 2, around + k);
    return std::min(own, 2.0f * around[k / 2]);
}

// The level of each channel: its own average, but at most twice the median of the averages of the
// 3 x 3 pixels around it. A bright sample that a pixel caught lifts its own average, and with it
// the divisor, just where its error is largest: on the no-smoking sign behind the door's glass a
// channel whose converged value is 0.065 averaged 0.38 after 32 passes, its error counted 11 times
// too little, and the estimate read 26 % low. The neighbours' median hardly moves for one pixel's
// sample. Only a pixel far above its neighbours is held down, so that texture, edges and the pixels
// beside a lamp's bulb keep their own level.
static void fillLevels(const FrameRegion* r, const float* sums, double n)
{
    level.resize((size_t)r->w * r->h * 3);
    int w = r->w, h = r->h;
    inRowBands(h, [&](int, int top, int bottom) {
        for (int y = top; y < bottom; y++)
            for (int x = 0; x < w; x++)
                for (int c = 0; c < 3; c++) {
                    const float* at = sums + ((size_t)y * w + x) * 4 + c;
                    float around[9];
                    int k = 0;
                    if (x > 0 && y > 0 && x < w - 1 && y < h - 1) {
                        // Inside the region the nine are at fixed offsets: no bounds to test.
                        ptrdiff_t row = (ptrdiff_t)w * 4;
                        for (int j = -1; j <= 1; j++)
                            for (int i = -1; i <= 1; i++)
                                around[k++] = at[j * row + i * 4];
                    } else {
                        for (int j = std::max(y - 1, 0); j <= std::min(y + 1, h - 1); j++)
                            for (int i = std::max(x - 1, 0); i <= std::min(x + 1, w - 1); i++)
                                around[k++] = sums[((size_t)j * w + i) * 4 + c];
                    }
                    level[((size_t)y * w + x) * 3 + c] = (float)(levelFrom(*at, around, k) / n);
                }
    });
}

// The map's figure of every pixel: the root mean of e over the window around it.
static void fillMap(const FrameRegion* r, float* map)
{
    int half = noiseMapWindow / 2;
    inRowBands(r->h, [&](int, int top, int bottom) {
        for (int y = top; y < bottom; y++)
            for (int x = 0; x < r->w; x++) {
                double sum = 0.0;
                int count = 0;
                for (int j = y - half; j <= y + half; j++)
                    for (int i = x - half; i <= x + half; i++)
                        if (i >= 0 && j >= 0 && i < r->w && j < r->h) {
                            sum += squareError[(size_t)j * r->w + i];
                            count += counted[(size_t)j * r->w + i];
                        }
                map[(size_t)y * r->w + x] = count ? (float)(100.0 * sqrt(sum / count)) : -1.0f;
            }
    });
}

// Per pixel and channel, the variance of the picture's value, or its relative squared error already.
static std::vector<double> variance;

// The figure, and the map when asked, from `variance`: the raw average picks the channels that
// count and, unless the errors are `relative` already, the level of each gives the divisor,
// whichever picture the variance is of, so that the raw and the denoised figures compare.
static double relativeError(const FrameRegion* r, const float* sums, double n, float* map, bool relative)
{
    size_t pixels = (size_t)r->w * r->h;
    squareError.assign(pixels, 0.0);
    counted.assign(pixels, 0);
    // Relative errors need no divisor: the levels, the estimate's largest part, are left alone.
    if (!relative)
        fillLevels(r, sums, n);
    double bandTotal[rowBands] = {};
    long long bandChannels[rowBands] = {};
    inRowBands(r->h, [&](int band, int top, int bottom) {
        // Kept in the thread until the band ends: the bands' totals share a cache line.
        double sum = 0.0;
        long long count = 0;
        for (size_t p = (size_t)top * r->w; p < (size_t)bottom * r->w; p++)
            for (int c = 0; c < 3; c++) {
                double a = sums[p * 4 + c] / n;
                if (!(a > 0.0 && a <= 1.0))
                    continue;
                double q = relative ? 0.0 : level[p * 3 + c];
                double e = relative ? variance[p * 3 + c] : variance[p * 3 + c] / (q * q + darkFloor);
                squareError[p] += e;
                counted[p]++;
                sum += e;
                count++;
            }
        bandTotal[band] = sum;
        bandChannels[band] = count;
    });
    double total = 0.0;
    long long channels = 0;
    for (int b = 0; b < rowBands; b++) {
        total += bandTotal[b];
        channels += bandChannels[b];
    }
    if (map)
        fillMap(r, map);
    return channels ? 100.0 * sqrt(total / (double)channels) : 0.0;
}

double estimateNoise(const FrameRegion* r, const float* sums, const float* odd, long long passes,
                     long long oddPasses, float* map)
{
    long long evenPasses = passes - oddPasses;
    if (oddPasses <= 0 || evenPasses <= 0)
        return -1.0;
    size_t pixels = (size_t)r->w * r->h;
    double n = (double)passes, no = (double)oddPasses, ne = (double)evenPasses;
    variance.resize(pixels * 3);
    inRowBands(r->h, [&](int, int top, int bottom) {
        for (size_t p = (size_t)top * r->w; p < (size_t)bottom * r->w; p++)
            for (int c = 0; c < 3; c++) {
                double s = sums[p * 4 + c], o = odd[p * 4 + c];
                double d = o / no - (s - o) / ne;
                variance[p * 3 + c] = d * d * no * ne / (n * n);
            }
    });
    return relativeError(r, sums, n, map, false);
}

double estimateDenoisedNoise(const FrameRegion* r, const float* sums, long long passes, const float* denoised,
                             float* map)
{
    if (passes <= 0)
        return -1.0;
    size_t pixels = (size_t)r->w * r->h;
    // The filter gives one relative squared error for R, G and B together, each over its own
    // denoised value squared: the denoised picture stands for the converged one there.
    variance.resize(pixels * 3);
    for (size_t p = 0; p < pixels; p++)
        for (int c = 0; c < 3; c++)
            variance[p * 3 + c] = denoised[p * 4 + 3];
    return relativeError(r, sums, (double)passes, map, true);
}

void noiseMapColour(float percent, unsigned char rgb[3])
{
    static const struct {
        float at;
        unsigned char rgb[3];
    } stops[] = {{0.0f, {0, 0, 0}},         {1.0f, {30, 60, 210}},    {2.0f, {0, 170, 110}},
                 {5.0f, {240, 215, 0}},     {10.0f, {225, 35, 0}},    {20.0f, {255, 255, 255}}};
    const int last = sizeof stops / sizeof stops[0] - 1;
    if (!(percent >= 0.0f)) {
        rgb[0] = rgb[1] = rgb[2] = 128;
        return;
    }
    int k = 0;
    while (k < last && percent > stops[k + 1].at)
        k++;
    if (k == last) {
        for (int c = 0; c < 3; c++)
            rgb[c] = stops[last].rgb[c];
        return;
    }
    float t = (percent - stops[k].at) / (stops[k + 1].at - stops[k].at);
    for (int c = 0; c < 3; c++)
        rgb[c] = (unsigned char)lrintf(stops[k].rgb[c] + t * (stops[k + 1].rgb[c] - stops[k].rgb[c]));
}

static unsigned char mapPicture[frameWidth * frameHeight * 3];

int writeNoiseMap(const char* path, const FrameRegion* r, const float* map, std::string* why)
{
    size_t pixels = (size_t)r->w * r->h;
    for (size_t p = 0; p < pixels; p++)
        noiseMapColour(map[p], mapPicture + p * 3);
    // Rows bottom-up as GL reads them; the file's run top-down.
    return writePng(path, mapPicture + (size_t)(r->h - 1) * r->w * 3, r->w, r->h, 3, -(std::ptrdiff_t)r->w * 3, why);
}

long long passesForNoise(long long passes, double noise, double target)
{
    if (!(noise > target) || !(target > 0.0))
        return passes;
    double needed = ceil((double)passes * (noise / target) * (noise / target));
    return needed > 1e15 ? (long long)1e15 : (long long)needed;
}

std::string describeNoise(double percent)
{
    char text[32];
    snprintf(text, sizeof text, percent < 1.0 ? "%.2f %%" : "%.1f %%", percent);
    return text;
}

int parseNoiseTarget(const std::string& text, double* percent, std::string* why)
{
    std::string number = text;
    if (!number.empty() && number.back() == '%')
        number.pop_back();
    size_t digits = 0, points = 0;
    for (char c : number) {
        digits += c >= '0' && c <= '9';
        points += c == '.';
    }
    double e = digits && digits + points == number.size() && points <= 1 ? strtod(number.c_str(), 0) : -1.0;
    if (!(e >= lowestNoiseTarget && e < 100.0)) {
        *why = "\"" + text + "\" is not a noise target: a per cent from 0.01 to below 100, as 1.5 or 1.5%";
        return 0;
    }
    *percent = e;
    return 1;
}
