#version 460
// What the lamp shares of the surface features (the alpha of the albedo target) hold along a row
// within directReach pixels (features.frag's) of each pixel: the distance to the nearest share
// above 0 (directReach + 1 where there is none), the largest share of the pixel and its two
// neighbours, and the largest share with its offset along the row, the leftmost of equal shares.
// The light known exactly reads these of the 21 rows around its pixel in place of the 21 x 21
// shares, and finds the very numbers it found in those.
uniform sampler2D ls;  // the albedo target
layout(location = 0) out vec4 r;

const int directReach = 10;

void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    int last = textureSize(ls, 0).x - 1;
    float nearest = float(directReach + 1), near = 0., most = 0., at = 0.;
    for (int i = -directReach; i <= directReach; i++) {
        int x = clamp(p.x + i, 0, last);
        float share = texelFetch(ls, ivec2(x, p.y), 0).a;
        if (share > 0.) {
            nearest = min(nearest, float(abs(i)));
            if (abs(i) <= 1)
                near = max(near, share);
            if (share > most) {
                most = share;
                at = float(x - p.x);
            }
        }
    }
    r = vec4(nearest, near, most, at);
}
