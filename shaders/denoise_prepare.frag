#version 460
// The filter's inputs: the average with the albedo divided out (the light that reached the
// surface), and the variance of its luminance from the difference of the two halves of the
// passes, for three averages at once: of every pass, of the odd half and of the even half.
// A pixel far above every neighbour holds a rare path that carried much light, which the filter
// would spread into a blot: its input is held to twice its brightest neighbour, and the light
// held back is shared out evenly over it and its neighbours, so none is lost. Held back and not
// given back, that light was lost where light comes on rare paths: the ceiling lit by bounces and
// the dark glass came out at half the raw brightness after 32 passes. Two steps, by `md`: 0 each
// pixel's share of light held back (what each of its neighbours and it take) and the share of its
// own light it keeps; 1 the filter's inputs, each pixel's kept light and the shares it takes.
// Where a lamp covers any of the
// pixel, the sum is left out: which passes met the lamp makes noise far above the light around
// it, and the lamp's own light is known exactly from the features. The filter fills such a pixel
// from its neighbours (variance -1 marks it), and the finish adds the lamp's light back.
uniform sampler2D sm;  // sum of every pass held
uniform sampler2D od;  // sum of the odd-numbered passes among them
uniform sampler2D al;  // albedo feature
uniform vec2 dn;       // (passes held, odd passes among them)
uniform int dm;        // 1: divide the albedo out; 0 (the plain filter compared with it): keep it
uniform sampler2D em;  // the light known exactly, and (alpha) the share of the pixel the lamps cover
uniform int le;        // 1: leave out the pixels a lamp covers
uniform sampler2D nd;  // mean normal, mean distance
uniform ivec4 rg;      // the region drawn: x, y, width, height
uniform int md;        // the step
uniform sampler2D ex[3];  // step 1: step 0's shares held back (rgb) and the share kept (alpha)
layout(location = 0) out vec4 o[3];  // light, variance of its luminance: all passes, odd, even
// The filter's guide: the mean normal made unit once here, so that each of the filter's taps
// compares normals by a dot product alone. Where the normals of a pixel cancel out, the guide's
// normal is short and matches no neighbour's.
layout(location = 3) out vec4 guide;

const vec3 lw = vec3(.2126, .7152, .0722);
// The noise the light held back of a rare path brings each pixel that takes a share of it, as a
// share of that light squared. Counted as large as the light itself (1), it made every pixel around
// take it in, and the a-trous steps spread a faint band's few bright samples evenly over the dark
// glass beside the band (its worst 8 x 8 block at 16 passes held 2.3 times the raw error there);
// at a tenth the light stays near where it came (1.01), for twice the dark glass's error overall at
// 16 and 32 passes and half the ceiling's worth at 16 (551 raw passes, from 1032).
const float heldNoise = .1;

bool inside(ivec2 p)
{
    return all(greaterThanEqual(p, rg.xy)) && all(lessThan(p, rg.xy + rg.zw));
}

// The three averages at p with the albedo divided out; the albedo's floor keeps black surfaces
// finite and is multiplied back the same.
void lights(ivec2 p, out vec3 l[3])
{
    vec3 sum = texelFetch(sm, p, 0).rgb, odd = texelFetch(od, p, 0).rgb;
    vec3 a = dm == 1 ? max(texelFetch(al, p, 0).rgb, vec3(.01)) : vec3(1);
    // The light known exactly (the lamps' on the surface beside them) is taken out: what is left
    // is smooth where the lamps' light falls steeply.
    vec3 known = le == 1 ? texelFetch(em, p, 0).rgb : vec3(0);
    l[0] = (sum / dn.x - known) / a;
    l[1] = (odd / max(dn.y, 1.) - known) / a;
    l[2] = ((sum - odd) / max(dn.x - dn.y, 1.) - known) / a;
}

bool lampCovered(ivec2 p)
{
    return le == 1 && texelFetch(em, p, 0).a > 0.;
}

// Step 0: the light held back of each of the three, shared out over the pixel and its
// neighbours that hold light of their own, and the share kept.
void holdBack(ivec2 p)
{
    if (lampCovered(p)) {
        o = vec4[3](vec4(0), vec4(0), vec4(0));
        return;
    }
    vec3 l[3];
    lights(p, l);
    float top[3] = float[3](0., 0., 0.), takers = 1.;
    for (int j = -1; j <= 1; j++)
        for (int i = -1; i <= 1; i++) {
            ivec2 n = p + ivec2(i, j);
            if ((i != 0 || j != 0) && inside(n) && !lampCovered(n)) {
                vec3 ln[3];
                lights(n, ln);
                for (int h = 0; h < 3; h++)
                    top[h] = max(top[h], dot(ln[h], lw));
                takers += 1.;
            }
        }
    for (int h = 0; h < 3; h++) {
        float b = dot(l[h], lw), bound = 2. * top[h] + 1e-4;
        float s = b > bound ? bound / b : 1.;
        o[h] = vec4(l[h] * (1. - s) / takers, s);
    }
}

void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    if (md == 0) {
        holdBack(p);
        return;
    }
    vec4 f = texelFetch(nd, p, 0);
    guide = vec4(f.xyz / max(length(f.xyz), 1e-6), f.w);
    if (lampCovered(p)) {
        o = vec4[3](vec4(0, 0, 0, -1), vec4(0, 0, 0, -1), vec4(0, 0, 0, -1));
        return;
    }
    vec3 l[3];
    lights(p, l);
    float nOdd = dn.y, nEven = dn.x - dn.y;
    float v[3];
    if (nOdd > 0. && nEven > 0.) {
        // The halves' means differ by D, with E[D^2] = s2 (1/nOdd + 1/nEven); the average's own
        // variance is s2 / n, and a half's has the noise of its own passes only.
        float d = dot(l[1] - l[2], lw);
        float whole = d * d * nOdd * nEven / (dn.x * dn.x);
        v = float[3](whole, whole * dn.x / nOdd, whole * dn.x / nEven);
    } else {
        // One pass alone says nothing of its spread: take it as all noise.
        float b = dot(l[0], lw);
        v = float[3](b * b, b * b, b * b);
    }
    vec3 taken[3] = vec3[3](vec3(0), vec3(0), vec3(0));
    for (int j = -1; j <= 1; j++)
        for (int i = -1; i <= 1; i++) {
            ivec2 n = p + ivec2(i, j);
            if (inside(n))
                for (int h = 0; h < 3; h++)
                    taken[h] += texelFetch(ex[h], n, 0).rgb;
        }
    // The light taken from a rare path is noise.
    for (int h = 0; h < 3; h++) {
        float s = texelFetch(ex[h], p, 0).a, t = dot(taken[h], lw);
        o[h] = vec4(l[h] * s + taken[h], v[h] * s * s + heldNoise * t * t);
    }
}
