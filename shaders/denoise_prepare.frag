#version 460
// The filter's input: the average with the albedo divided out (the light that reached the
// surface), and the variance of its luminance, from the difference of the two halves of the
// passes. Very bright lone samples are tamed here, in the filter's input only.
uniform sampler2D sm;  // sum of every pass held
uniform sampler2D od;  // sum of the odd-numbered passes among them
uniform sampler2D al;  // albedo feature
uniform vec2 dn;       // (passes held, odd passes among them)
uniform ivec4 rg;      // the region drawn: x, y, width, height
uniform int dm;        // 1: divide the albedo out; 0 (the plain filter compared with it): keep it
uniform int hf;        // which average to filter: 0 all passes, 1 the odd half, 2 the even half
out vec4 o;            // light, variance of its luminance

const vec3 lw = vec3(.2126, .7152, .0722);

// Divides the albedo out; the floor keeps black surfaces finite and is multiplied back the same.
vec3 light(vec3 v, ivec2 p)
{
    return dm == 1 ? v / max(texelFetch(al, p, 0).rgb, vec3(.01)) : v;
}

// The average filtered, at pixel p: of every pass, or of one half.
vec3 average(ivec2 p)
{
    vec3 sum = texelFetch(sm, p, 0).rgb;
    if (hf == 0)
        return sum / dn.x;
    vec3 odd = texelFetch(od, p, 0).rgb;
    return hf == 1 ? odd / dn.y : (sum - odd) / (dn.x - dn.y);
}

bool inside(ivec2 p)
{
    return all(greaterThanEqual(p, rg.xy)) && all(lessThan(p, rg.xy + rg.zw));
}

void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    vec3 sum = texelFetch(sm, p, 0).rgb;
    vec3 mean = light(average(p), p);
    float l = dot(mean, lw);
    float nOdd = dn.y, nEven = dn.x - dn.y;
    float v;
    if (nOdd > 0. && nEven > 0.) {
        // The halves' means differ by D, with E[D^2] = s2 (1/nOdd + 1/nEven); the average's own
        // variance is s2 / n.
        vec3 odd = texelFetch(od, p, 0).rgb;
        float d = dot(light(odd / nOdd, p) - light((sum - odd) / nEven, p), lw);
        v = d * d * nOdd * nEven / (dn.x * dn.x);
        // A half's average has the noise of its own passes only.
        v = v * (hf == 0 ? 1. : dn.x / (hf == 1 ? nOdd : nEven));
    } else {
        // One pass alone says nothing of its spread: take it as all noise.
        v = l * l;
    }
    // A pixel far above every neighbour holds a rare path that carried much light: it would
    // spread into a blot. Its input is held to twice the brightest neighbour.
    float top = 0.;
    for (int j = -1; j <= 1; j++)
        for (int i = -1; i <= 1; i++) {
            ivec2 n = p + ivec2(i, j);
            if ((i != 0 || j != 0) && inside(n))
                top = max(top, dot(light(average(n), n), lw));
        }
    float bound = 2. * top + 1e-4;
    if (l > bound) {
        float s = bound / l;
        mean = mean * s;
        v = v * s * s;
    }
    o = vec4(mean, v);
}
