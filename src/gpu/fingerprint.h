// What decides a pass's samples besides its number and the pixel, as one digest: sums drawn
// elsewhere can be added or resumed only when theirs is the same.
#pragma once

// The SHA-256 of the path-tracing shader's text and of the glyph atlas as the texture holds it, as
// 64 hexadecimal digits in text[65]. Needs a current context after initResources; 1 or 0.
int sampleFingerprint(char* text);
