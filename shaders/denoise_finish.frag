#version 460
// The filtered light times the albedo it was divided by, plus the light known exactly (the lamps'
// own, and theirs on the surface beside them): the three denoised averages.
uniform sampler2D li[3];  // filtered light: all passes, odd half, even half
uniform sampler2D al;     // albedo feature
uniform int dm;           // whether the albedo was divided out
uniform sampler2D em;     // the light known exactly, and (alpha) the share of the pixel the lamps cover
uniform int le;           // 1: the light was filtered without the light known exactly: add it back
layout(location = 0) out vec4 o[3];

void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    vec3 a = dm == 1 ? max(texelFetch(al, p, 0).rgb, vec3(.01)) : vec3(1);
    // At a lamp's rim the filtered light is that of what lies around the lamp, seen on the share
    // of the pixel the lamp leaves free. The light filtered is what the known light leaves, which
    // is never below 0; where few passes met the lamp the noisy averages around it are, and their
    // filtered light with them.
    vec4 lamp = le == 1 ? texelFetch(em, p, 0) : vec4(0);
    for (int h = 0; h < 3; h++)
        o[h] = vec4(max(texelFetch(li[h], p, 0).rgb, vec3(0)) * a * (1. - lamp.a) + lamp.rgb, 1);
}
