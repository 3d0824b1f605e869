// How noisy a sum still is, told from its two half sums: the passes with an odd number and the
// rest. The halves are independent averages of the same picture, so their difference shows the
// variance of the whole average without a reference.
//
// Per pixel p and channel c, with n passes, n_o of them odd, S the sum, O the odd-pass sum:
//   a = S / n, d = O / n_o - (S - O) / (n - n_o)
//   v = d^2 n_o (n - n_o) / n^2        the variance of a (d^2 / 4 for even halves)
//   q = min(a, 2 m), m the median of a over the 3 x 3 pixels around
//   e = v / (q^2 + 0.01)               its relative square error; q stands for the converged
//                                      value: a alone is lifted by the bright samples a pixel
//                                      caught, which would hide the error they make
// The figure is 100 sqrt(mean e) % over the channels that count: those whose average is above 0
// (a channel no sample ever lit has nothing to estimate) and at most 1 (above, the picture shows
// it clipped to full whatever its noise, as the sky's emitter).
#pragma once

#include <string>

#include "image/exr.h"

enum { noiseMapWindow = 5 };   // the map's figure is the mean over this many pixels square

// Passes in the set whose number is odd.
long long oddPassCount(const PassSet* passes);
// The relative RMS error of the average sums / passes in %, from the odd-pass sum; -1 when it
// cannot be told (no pass in one of the halves). When `map` is not null it receives region.w x
// region.h figures, rows bottom-up, each over the noiseMapWindow square around the pixel, -1 where
// no channel there counts.
double estimateNoise(const FrameRegion* region, const float* sums, const float* odd, long long passes,
                     long long oddPasses, float* map);
// The same figure for a denoised average: `denoised` holds region.w x region.h RGBA pixels, the
// denoised average in R, G, B and in A its estimated relative squared error, the mean over R, G, B
// of e as above with the denoised value for q (the denoiser's mix forms it, and says how). The raw
// average sums / passes picks the channels that count. -1 without passes.
double estimateDenoisedNoise(const FrameRegion* region, const float* sums, long long passes, const float* denoised,
                             float* map);
// The map as a heat-map PNG, top row first, coloured by the scale in noiseMapColour.
int writeNoiseMap(const char* path, const FrameRegion* region, const float* map, std::string* why);
// The colour of a figure in %: black 0, blue 1, green 2, yellow 5, red 10, white 20 and more,
// linear between; grey where nothing counts (a negative figure).
void noiseMapColour(float percent, unsigned char rgb[3]);
// "2.3 %", with two digits below one per cent: "0.45 %".
std::string describeNoise(double percent);
// The passes a run that holds `passes` at `noise` % needs to reach `target` %, as error falls with
// one over the square root of the passes: passes (noise / target)^2, at least `passes`.
long long passesForNoise(long long passes, double noise, double target);

// A noise target as every program takes it (lumarq-still --noise, lumarq-merge --next-round, and so
// lumarq-slurm through them): a decimal per cent, digits with at most one point and nothing else
// but a "%" at the end (no sign, space, exponent or hexadecimal, which a number reader would take
// in silence), from lowestNoiseTarget up to below 100. Below that the figures, printed to two
// decimals, could never show the target met, and the passes to it would be beyond any sum.
// 1 with the figure in *percent; 0 with the reason, quoting the text, in *why.
static const double lowestNoiseTarget = 0.01;
int parseNoiseTarget(const std::string& text, double* percent, std::string* why);
