#version 460
// One step of the edge-avoiding a-trous wavelet filter with variance-guided weights (the spatial
// part of Schied et al. 2017, after Dammertz et al. 2010): a 5 x 5 B3-spline kernel, less its
// corners, whose taps lie `st` pixels apart, each weighted down across a change of normal, of
// distance, or of light larger than the noise of the difference. The variance is carried along so
// the next step knows the noise left.
// The light weight is Gaussian in the difference between the tap and the centre over that
// difference's noise: the centre's variance plus the tap's. Both count in full, so the weight is the
// same seen from either pixel, and the light that one gives the other it takes back in turn. Any
// less of the tap's variance turned a bright tap away from a dark centre more than the other way
// round, and the filter lost light on balance: with half of it, after 32 passes, the dark glass kept
// 0.89 of its raw brightness and the ceiling lit by bounces 0.95 (with the centre's alone, 0.8). The
// Gaussian, 3 standard deviations wide, leaves differences within the noise nearly whole and turns
// away those beyond it sharply, where the exponential of the difference (6 wide) let a bright
// surface's light some way into a dark one beside it that only the light tells apart.
// Three pictures are filtered at once (the average and its two halves): they share the features,
// so the normal and distance weights are computed once for the three. A pixel whose variance is
// negative holds no light of its own (a lamp covers some of it): it counts as no neighbour, and
// takes the weighted light of its neighbours by the features alone, after which it holds light.
uniform sampler2D li[3];  // light, variance of its luminance
uniform sampler2D nz;     // unit mean normal, mean distance
uniform int st;           // gap between taps: 2, 4, 8, ... (the first step's program has its own, 1)
uniform ivec4 rg;         // the region: taps outside it do not exist
uniform vec3 sg;          // widths: light (in standard deviations of the difference), normal exponent, distance
uniform int vg;           // 1: light width from the noise; 0 (the plain filter): a fixed share of the light
layout(location = 0) out vec4 o[3];

const vec3 lw = vec3(.2126, .7152, .0722);
// 1 in the first step's program (denoise.cpp builds it with this line changed): its gap is the
// constant 1, so its taps and the 3 x 3 smoothing of the variance name the same pixels by the same
// expressions, and the compiler reads each of them once; the other steps' program has no smoothing.
const int first = 0;
const float log2e = 1.4426950408889634;
const float kernel[3] = float[3](3. / 8., 1. / 4., 1. / 16.);

bool inside(ivec2 p)
{
    return all(greaterThanEqual(p, rg.xy)) && all(lessThan(p, rg.xy + rg.zw));
}

// The smaller one-sided change of distance per pixel along one axis: it follows a slanted
// surface and does not jump at a silhouette.
float slope(ivec2 p, ivec2 d, float here)
{
    float a = inside(p + d) ? abs(texelFetch(nz, p + d, 0).w - here) : 1e9;
    float b = inside(p - d) ? abs(here - texelFetch(nz, p - d, 0).w) : 1e9;
    float s = min(a, b);
    return s > 1e8 ? 0. : s;
}

// Tap t of the 5 x 5 (row by row from the bottom left) added to the three pictures' sums. A tap
// outside the region reads the region's nearest pixel and weighs 0: selects rather than branches,
// which cost the filter more on a CPU driver.
void tap(int t, int gap, ivec2 p, vec4 f, float gx, float gy, bool empty, float lp[3], float sl[3], float vc[3],
         inout vec3 sum[3], inout vec3 vsum, inout vec3 wsum)
{
    int i = t % 5 - 2, j = t / 5 - 2;
    ivec2 n = p + ivec2(i, j) * gap;
    bool there = inside(n);
    n = clamp(n, rg.xy, rg.xy + rg.zw - 1);
    vec4 fn = texelFetch(nz, n, 0);
    float k = kernel[abs(i)] * kernel[abs(j)];
    // log2 of the normal weight times the distance weight. The normal weight, the cosine to the
    // power sg.y, is taken as exp(sg.y (cosine - 1)), the same where it is not negligible (at a
    // cosine of 0.99, 0.278 against 0.276), and needs no logarithm a tap.
    float cosine = dot(f.xyz, fn.xyz);
    float feature = sg.y * log2e * (min(cosine, 1.) - 1.) -
                    log2e * abs(f.w - fn.w) /
                        (sg.z * (gx * float(abs(i * gap)) + gy * float(abs(j * gap))) + .002 * f.w + 1e-4);
    for (int h = 0; h < 3; h++) {
        vec4 cn = texelFetch(li[h], n, 0);
        // A tap without light weighs 0.
        float d = lp[h] - dot(cn.rgb, lw);
        float light = vg == 1 ? d * d * sl[h] / (vc[h] + max(cn.a, 0.) + 1e-12) : abs(d) * sl[h];
        light = empty ? 0. : light;
        float w = k * exp2(feature - light);
        w = cn.a < 0. || !there ? 0. : w;
        sum[h] += w * cn.rgb;
        vsum[h] += w * w * cn.a;
        wsum[h] += w;
    }
}

void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    vec4 f = texelFetch(nz, p, 0);
    // The variance steering the light weight is smoothed over 3 x 3 first, in the first step: one
    // pixel's estimate from two halves is itself very noisy. The later steps carry a variance the
    // step before has already averaged over its 5 x 5 taps. Smoothing it again there changed
    // denoised 32 passes by 4 % at most (the fabric's 16 by a fifth), and took a fifth of the steps'
    // time, which the local linear fit of the mix needs.
    int gap = first == 1 ? 1 : st;
    vec3 v = vec3(0);
    float vw = 0.;
    const int reach = first;
    for (int j = -reach; j <= reach; j++)
        for (int i = -reach; i <= reach; i++) {
            // Read as the taps read: the nearest pixel of the region, weighed 0 outside it.
            ivec2 n = p + ivec2(i, j);
            bool there = inside(n);
            n = clamp(n, rg.xy, rg.xy + rg.zw - 1);
            float k = (i == 0 ? .5 : .25) * (j == 0 ? .5 : .25);
            vec3 nv = vec3(texelFetch(li[0], n, 0).a, texelFetch(li[1], n, 0).a, texelFetch(li[2], n, 0).a);
            // the three pictures leave out the same pixels
            k = nv.x < 0. || !there ? 0. : k;
            v += k * nv;
            vw += k;
        }
    // The light weight's exponent per unit of the squared luminance difference over its noise (per
    // unit of the difference for the plain filter), in powers of 2: every weight of a tap is one
    // exp2 of the sum of its exponents, where separate pow and exp calls took half again as many
    // transcendental functions on a CPU driver.
    vec4 c[3];
    float lp[3], sl[3], vc[3];
    for (int h = 0; h < 3; h++) {
        c[h] = texelFetch(li[h], p, 0);
        lp[h] = dot(c[h].rgb, lw);
        vc[h] = max(v[h] / max(vw, 1e-9), 0.);
        float width = vg == 1 ? sg.x : sg.x * (lp[h] + .01);
        sl[h] = vg == 1 ? .5 * log2e / (width * width) : log2e / width;
    }
    bool empty = c[0].a < 0.;
    float gx = slope(p, ivec2(1, 0), f.w), gy = slope(p, ivec2(0, 1), f.w);

    vec3 sum[3] = vec3[3](vec3(0), vec3(0), vec3(0));
    vec3 wsum = vec3(0), vsum = vec3(0);
    // The taps in the kernel's order, the centre apart: it counts fully, so every weight sum of a
    // pixel with light is above 0, and needs no weight of features or light. The four corners are
    // left out: together they weigh 1/64 of the kernel, and a sixth fewer taps take a sixth off
    // the step's time, for the same figures to three digits against the converged references.
    for (int t = 1; t < 4; t++)
        tap(t, gap, p, f, gx, gy, empty, lp, sl, vc, sum, vsum, wsum);
    for (int t = 5; t < 12; t++)
        tap(t, gap, p, f, gx, gy, empty, lp, sl, vc, sum, vsum, wsum);
    const float k0 = kernel[0] * kernel[0];
    for (int h = 0; h < 3; h++) {
        float w = c[h].a < 0. ? 0. : k0;
        sum[h] += w * c[h].rgb;
        vsum[h] += w * w * c[h].a;
        wsum[h] += w;
    }
    for (int t = 13; t < 20; t++)
        tap(t, gap, p, f, gx, gy, empty, lp, sl, vc, sum, vsum, wsum);
    for (int t = 21; t < 24; t++)
        tap(t, gap, p, f, gx, gy, empty, lp, sl, vc, sum, vsum, wsum);
    for (int h = 0; h < 3; h++)
        o[h] = wsum[h] > 0. ? vec4(sum[h] / wsum[h], vsum[h] / (wsum[h] * wsum[h])) : vec4(0, 0, 0, -1);
}
