#version 460
// The features, drawn with their blocks of 4 x 4 pixels shuffled (features.frag), put in their
// pixels: the frame's block b is the drawing's block (b m) mod (the size in blocks), m the inverse
// of the drawing's multiplier.
uniform sampler2D pa;  // the drawing of the first target
uniform sampler2D pb;  // and of the second
uniform ivec4 fp;      // the rectangle's first pixel in the frame, and its size in blocks
uniform ivec2 pm;      // the multipliers m, across and up
layout(location = 0) out vec4 a;
layout(location = 1) out vec4 b;

void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy) - fp.xy, at = 4 * (p / 4 * pm % fp.zw) + p % 4;
    a = texelFetch(pa, at, 0);
    b = texelFetch(pb, at, 0);
}
