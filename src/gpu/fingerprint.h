// What decides a pass's samples besides its number and the pixel, as one digest: sums drawn
// elsewhere can be added or resumed only when theirs is the same.
#pragma once

// The SHA-256 of the path-tracing shader's text and of the glyph atlas as the texture holds it, as
// 64 hexadecimal digits in text[65]. Needs a current context after initResources; 1 or 0.
int sampleFingerprint(char* text);
// What decides the denoiser's features, as 64 hexadecimal digits in text[65]: the samples'
// fingerprint `sample` (the scene's text and the atlas), the features program's own text and the
// sub-pixel positions they average. A features file is read only when its fingerprint is this one.
int featureFingerprint(const char* sample, int positions, char* text);
