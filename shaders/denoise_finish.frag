#version 460
// The filtered light times the albedo it was divided by: the denoised average.
uniform sampler2D li;  // filtered light
uniform sampler2D al;  // albedo feature
uniform int dm;        // whether the albedo was divided out
out vec4 o;

void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    vec3 light = texelFetch(li, p, 0).rgb;
    o = vec4(dm == 1 ? light * max(texelFetch(al, p, 0).rgb, vec3(.01)) : light, 1);
}
