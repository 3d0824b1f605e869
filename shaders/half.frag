#version 460
uniform sampler2D newest;
uniform sampler2D previous;
out vec4 c;
void main()
{
    // The sample the newest pass added, as the sum took it in: added to the odd-pass sum by blending.
    ivec2 p = ivec2(gl_FragCoord.xy);
    c = vec4((texelFetch(newest, p, 0) - texelFetch(previous, p, 0)).rgb, 0.0);
}
