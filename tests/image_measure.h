// Error measures of a picture against a reference, on linear RGB floats (any layout of whole
// pixels, `channels` floats each with the first three R, G, B), shared by the denoiser's tests and
// its benchmark.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

// Relative mean squared error: the mean over pixels and R, G, B of (x - r)^2 / (r^2 + 0.01).
inline double relativeMse(const std::vector<float>& x, const std::vector<float>& r, int channels)
{
    double total = 0;
    size_t n = 0;
    for (size_t i = 0; i + channels <= x.size(); i += channels)
        for (int c = 0; c < 3; c++, n++) {
            double d = x[i + c] - r[i + c];
            total += d * d / (r[i + c] * (double)r[i + c] + 0.01);
        }
    return n ? total / n : 0;
}

// The structural similarity (SSIM, Wang et al. 2004) of the luminances after the picture's own
// tone map (clamped to [0, 1], gamma 1/2.2), over 7 x 7 windows, averaged over every whole window.
inline double structuralSimilarity(const std::vector<float>& x, const std::vector<float>& r, int w, int h, int channels)
{
    auto luminance = [&](const std::vector<float>& v) {
        std::vector<double> l((size_t)w * h);
        for (size_t i = 0; i < l.size(); i++) {
            double y = 0.2126 * v[i * channels] + 0.7152 * v[i * channels + 1] + 0.0722 * v[i * channels + 2];
            l[i] = std::pow(std::clamp(y, 0.0, 1.0), 1 / 2.2);
        }
        return l;
    };
    std::vector<double> a = luminance(x), b = luminance(r);
    const double c1 = 0.01 * 0.01, c2 = 0.03 * 0.03;
    double total = 0;
    int windows = 0;
    for (int y = 0; y + 7 <= h; y++)
        for (int x0 = 0; x0 + 7 <= w; x0++) {
            double ma = 0, mb = 0, va = 0, vb = 0, cov = 0;
            for (int j = 0; j < 7; j++)
                for (int i = 0; i < 7; i++) {
                    ma += a[(size_t)(y + j) * w + x0 + i];
                    mb += b[(size_t)(y + j) * w + x0 + i];
                }
            ma /= 49;
            mb /= 49;
            for (int j = 0; j < 7; j++)
                for (int i = 0; i < 7; i++) {
                    double da = a[(size_t)(y + j) * w + x0 + i] - ma, db = b[(size_t)(y + j) * w + x0 + i] - mb;
                    va += da * da;
                    vb += db * db;
                    cov += da * db;
                }
            va /= 48;
            vb /= 48;
            cov /= 48;
            total += (2 * ma * mb + c1) * (2 * cov + c2) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
            windows++;
        }
    return windows ? total / windows : 1;
}
