#version 460
// The filtered average where it is the better estimate, the raw average where it is not. The
// filter's own error is measured with the two halves of the passes: the odd half filtered alone,
// against the even half's raw average, differs by the filter's error plus the raw half's noise,
// and the raw half's noise is known from the halves' difference (and so the other way round).
// Both errors are averaged over 7 x 7 pixels, and the two pictures are mixed by them: where what
// the filter removed was picture and not noise (the view through the glass, reflections), the
// raw average stays. A half has twice the whole's noise, and the filter's error left by noise
// falls with it: half the error measured on the halves stands for the whole's.
//
// Where a lamp covers some of a pixel, the filter wins outright: the lamp's light there is exact,
// the rest is filtered from the pixels around, and the raw average holds the noise of which passes
// met the lamp, which would also swamp both errors measured there. Such pixels are left out of the
// windows.
//
// Three steps, by `md`: 0 each pixel's two error terms; 1 their sums over 7 pixels along a row;
// 2 those sums over 7 rows, and the mix. The window is cut by the region's edges.
uniform sampler2D sm;  // sum of every pass held
uniform sampler2D od;  // sum of the odd-numbered passes
uniform sampler2D fa;  // the odd half's average, filtered
uniform sampler2D fb;  // the even half's average, filtered
uniform sampler2D ff;  // the whole average, filtered
uniform sampler2D tm;  // steps 1 and 2: the previous step's terms or row sums
uniform vec2 dn;       // (passes held, odd passes among them)
uniform ivec4 rg;      // the region
uniform int md;        // the step
uniform sampler2D em;  // the lamps' light seen straight, and (alpha) the share of the pixel they cover
uniform int le;        // 1: the lamps' light was added exactly
out vec4 o;            // step 2: the denoised average; alpha its estimated squared error, summed over R, G, B

bool inside(ivec2 p)
{
    return all(greaterThanEqual(p, rg.xy)) && all(lessThan(p, rg.xy + rg.zw));
}

void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    float nOdd = dn.y, nEven = dn.x - dn.y;
    float lampShare = le == 1 ? texelFetch(em, p, 0).a : 0.;
    if (md == 0) {
        if (lampShare > 0.) {
            o = vec4(0);
            return;
        }
        vec3 sum = texelFetch(sm, p, 0).rgb, odd = texelFetch(od, p, 0).rgb;
        vec3 a = odd / max(nOdd, 1.), b = (sum - odd) / max(nEven, 1.);
        vec3 d = a - b;
        // E[d^2] = s2 (1/nOdd + 1/nEven); a half's average has s2 / n_half, the whole's s2 / n.
        vec3 s2 = d * d / (1. / max(nOdd, 1.) + 1. / max(nEven, 1.));
        vec3 da = texelFetch(fa, p, 0).rgb - b, db = texelFetch(fb, p, 0).rgb - a;
        vec3 filterError = .5 * (da * da - s2 / max(nEven, 1.) + db * db - s2 / max(nOdd, 1.));
        o = vec4(dot(filterError, vec3(1)), dot(s2 / dn.x, vec3(1)), 1, 0);
        return;
    }
    ivec2 step = md == 1 ? ivec2(1, 0) : ivec2(0, 1);
    vec3 total = vec3(0);
    for (int k = -3; k <= 3; k++) {
        ivec2 n = p + k * step;
        if (inside(n))
            total += texelFetch(tm, n, 0).xyz;
    }
    if (md == 1) {
        o = vec4(total, 0);
        return;
    }
    vec3 raw = texelFetch(sm, p, 0).rgb / dn.x;
    if (nOdd < 1. || nEven < 1.) {
        o = vec4(raw, 0);
        return;
    }
    // total: the window's filter error terms, raw error terms, and pixels.
    float e = .5 * max(total.x, 0.) / max(total.z, 1.), r = total.y / max(total.z, 1.);
    if (lampShare > 0.) {
        o = vec4(texelFetch(ff, p, 0).rgb, (1. - lampShare) * (1. - lampShare) * e);
        return;
    }
    float w = r / (r + e + 1e-12);
    o = vec4(mix(raw, texelFetch(ff, p, 0).rgb, w), w * w * e + (1. - w) * (1. - w) * r);
}
