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

// The relative RMS error in % of the average of `passes` passes, `sum`, against a reference's,
// over the channels the noise estimate counts, judged by the reference: above 0 and at most 1.
// Both are RGBA sums of `pixels` pixels. Given the reference's odd half (refOdd, of refOddPasses),
// the reference's own noise, estimated from its halves in the same form, is taken off the mean
// square first: for independent noise, E[(x - r)^2] = E[(x - truth)^2] + var(r).
inline double measuredNoise(const float* sum, double passes, const float* refSum, double refPasses,
                            const float* refOdd, double refOddPasses, size_t pixels)
{
    double refEvenPasses = refPasses - refOddPasses, total = 0;
    long long channels = 0;
    for (size_t p = 0; p < pixels; p++)
        for (int c = 0; c < 3; c++) {
            double r = refSum[p * 4 + c] / refPasses, x = sum[p * 4 + c] / passes;
            if (!(r > 0.0 && r <= 1.0))
                continue;
            double e = (x - r) * (x - r);
            if (refOdd) {
                double d = refOdd[p * 4 + c] / refOddPasses - (refSum[p * 4 + c] - refOdd[p * 4 + c]) / refEvenPasses;
                e -= d * d * refOddPasses * refEvenPasses / (refPasses * refPasses);
            }
            total += e / (r * r + 0.01);
            channels++;
        }
    return channels && total > 0 ? 100.0 * std::sqrt(total / (double)channels) : 0;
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
