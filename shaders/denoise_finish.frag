#version 460
// The filtered light times the albedo it was divided by: the three denoised averages.
uniform sampler2D li[3];  // filtered light: all passes, odd half, even half
uniform sampler2D al;     // albedo feature
uniform int dm;           // whether the albedo was divided out
layout(location = 0) out vec4 o[3];

void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    vec3 a = dm == 1 ? max(texelFetch(al, p, 0).rgb, vec3(.01)) : vec3(1);
    for (int h = 0; h < 3; h++)
        o[h] = vec4(texelFetch(li[h], p, 0).rgb * a, 1);
}
