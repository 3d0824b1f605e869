// Feature buffers and the denoiser: GLSL passes over textures of the whole frame, confined to a
// region as the frame passes are.
#pragma once

extern const char featureShaderText[];
extern const char featurePlaceText[];
extern const char featureReachText[];
extern const char denoisePrepareText[];
extern const char denoiseAtrousText[];
extern const char denoiseFinishText[];
extern const char denoiseBlendText[];

// Sub-pixel positions the features average by default: those of passes 1 to this count.
static const int featurePositions = 8;
// Steps of the a-trous filter; the taps of the last lie 2^(steps - 1) pixels apart. A fifth step,
// 16 pixels apart, took a fifth of the steps' time and took off a tenth of the error on the fabric
// at 16 passes, a twentieth on the lamp at 32, with the Gaussian light weight.
static const int denoiseSteps = 4;

// Passes from which the normal weight takes its full power.
static const float fullNormalPasses = 64.0f;

// The filter runs on three averages at once (every pass, the odd half, the even half), each with
// its own textures: the light's ping-pong pair and the filtered result, three in a row.
enum DenoiseTexture {
    textureAlbedo,
    textureNormalDistance,
    textureEmission,  // the light known exactly (the lamps' seen straight, and their light on the surface
                      // beside them), and (alpha) the share of the pixel the lamps cover
    textureLightA,
    textureLightB = textureLightA + 3,
    textureFiltered = textureLightB + 3,  // then the odd half's and the even half's
    textureOddFiltered,
    textureEvenFiltered,
    // The result: RGB the denoised average, A its estimated relative squared error (the mean over R,
    // G, B of the squared error over the value squared plus 0.01). Until the mix writes
    // it, the a-trous steps' guide: the mean normal made unit, and the mean distance (a texture of
    // its own would take the full frame's peak memory past 1 GB).
    textureDenoised,
    denoiseTextureCount
};
extern unsigned denoiseTextures[denoiseTextureCount];

// The widths of the filter's weights: the product's one configuration, each named where it is set.
// A benchmark may try others.
struct DenoiseSettings {
    float lightSigma = 3.0f;      // light weight: differences measured in their noise's standard deviations
    float normalPower = 128.0f;   // normal weight: cosine to this power, from fullNormalPasses passes on
                                  // (less before: their share of them to the power 0.6)
    float distanceSigma = 1.0f;   // distance weight: differences measured in the local slope
    int steps = denoiseSteps;     // a-trous steps; 0 gives the input back
    int positions = featurePositions;  // sub-pixel positions the features average: those of passes 1 to this
    float linearEps = 1e-3f;      // the local linear fit's slope's damping towards one surface's, added to
                                  // the albedo's variance
    float mixPower = 2.0f;        // the mix weighs each candidate by its error to the power -mixPower
};
extern DenoiseSettings denoiseSettings;

// Parts of the filter that a benchmark or a test turns off, to compare the whole with simpler
// filters or to show what a part does. The product runs them all, and never sets them.
struct DenoiseParts {
    bool demodulate = true;  // filter the light with the albedo divided out
    bool guided = true;      // the light weight's width follows the noise; off: a share of the light
    bool blend = true;       // mix with the raw average and the local linear fit by their errors
    bool emission = true;    // filter only the light not known exactly (the lamps' own, and theirs on
                             // the surface beside them), and add that back
    bool linear = true;      // the local linear fit is a candidate of the mix
};
// The parts the next denoises run with; every part, unless a benchmark or a test says otherwise.
void setDenoiseParts(const DenoiseParts& parts);

// Builds the filter programs and makes the textures. Needs initResources first (the atlas on unit
// 1). 1, or 0 when a program did not build (the compiler's report is printed as for the frame's
// programs).
int initDenoiser();
// Builds the programs that draw the features, once: two from the path tracer's text (the surface,
// the light known exactly) and two small ones. Only a run that draws features needs them, and
// their build and the driver's compile take a large part of a full-frame denoise's CPU time. 1
// when all are built, 0 when one did not build. drawFeatures builds them first if need be.
int initFeatureProgram();
// Makes `count` RGBA32F textures of the whole frame, read texel for texel (nearest, no mipmaps).
void makeFloatTextures(int count, unsigned* ids);
void releaseDenoiser();
// Draws the albedo and the normal and distance of the region into their textures, and the light
// known exactly where a lamp is near. With belowDrawn, the call before drew the rows just below
// these, of the same columns (bands drawn from the bottom up), and what it drew beyond its rows is
// not drawn again. A band's features equal the same rows of the whole region's.
void drawFeatures(int x, int y, int w, int h, bool belowDrawn = false);
// The rows of a band of features (drawn one after another, so that a run hears a stop between two)
// over a region `width` pixels wide: about an eighth of the frame.
int featureBandRows(int width);
// The features of the region as three planes of RGBA floats, rows bottom-up (albedo and lamp share;
// normal and distance; the light known exactly and the lamps' cover), read back once drawn, or loaded in their
// place: the filter reads nothing of the features outside the region.
void readFeatures(int x, int y, int w, int h, float* features);
void loadFeatures(int x, int y, int w, int h, const float* features);
// Denoises the sum `sumTexture` of `passes` passes, of which `oddTexture` holds the odd-numbered
// `oddPasses`, over the region; the denoised average lands in denoiseTextures[textureDenoised],
// with its estimated squared error in alpha. The features must have been drawn for the region.
// The filter runs on the whole and on each half at once; the halves' results measure its error.
void denoisePasses(unsigned sumTexture, unsigned oddTexture, float passes, float oddPasses, int x, int y, int w, int h);
