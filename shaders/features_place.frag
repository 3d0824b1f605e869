#version 460
// The features, drawn with their blocks of 4 x 4 pixels shuffled (features.frag), put in their
// pixels: the frame's block b is the drawing's block (b m) mod (the size in blocks), m the inverse
// of the drawing's multiplier; or the edges', drawn packed, put in theirs.
uniform sampler2D pa;  // the drawing of the first target
uniform sampler2D pb;  // and of the second
uniform ivec4 fp;      // the rectangle's first pixel in the frame, and its size in blocks
uniform ivec2 pm;      // the multipliers m, across and up
uniform int pl;        // 1: the edges' drawing, packed 16 to a block of 4 x 4, where pi tells
uniform sampler2D pi;  // with pl 1, the number of the pixel's texel in the edges' drawing, or -1
layout(location = 0) out vec4 a;
layout(location = 1) out vec4 b;

void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy) - fp.xy, at = 4 * (p / 4 * pm % fp.zw) + p % 4;
    if (pl == 1) {
        int listed = int(texelFetch(pi, ivec2(gl_FragCoord.xy), 0).r), blocks = textureSize(pa, 0).x / 4;
        if (listed < 0)
            discard;
        at = 4 * ivec2(listed / 16 % blocks, listed / 16 / blocks) + ivec2(listed % 4, listed % 16 / 4);
    }
    a = texelFetch(pa, at, 0);
    b = texelFetch(pb, at, 0);
}
