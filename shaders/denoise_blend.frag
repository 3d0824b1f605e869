#version 460
// The filtered average where it is the better estimate, the raw average where it is not. The
// filter's own error is measured with the two halves of the passes: the odd half filtered alone,
// against the even half's raw average, differs by the filter's error plus the raw half's noise,
// and the raw half's noise is known from the halves' difference (and so the other way round).
// Both errors are averaged over 7 x 7 pixels, and the two pictures are mixed by them: where what
// the filter removed was picture and not noise (the view through the glass, reflections), the
// raw average stays. A half has twice the whole's noise, and the filter's error left by noise
// falls with it: half the error measured on the halves stands for the whole's.
uniform sampler2D sm;  // sum of every pass held
uniform sampler2D od;  // sum of the odd-numbered passes
uniform sampler2D fa;  // the odd half's average, filtered
uniform sampler2D fb;  // the even half's average, filtered
uniform sampler2D ff;  // the whole average, filtered
uniform vec2 dn;       // (passes held, odd passes among them)
uniform ivec4 rg;      // the region
out vec4 o;            // the denoised average; alpha: its estimated squared error, summed over R, G, B

bool inside(ivec2 p)
{
    return all(greaterThanEqual(p, rg.xy)) && all(lessThan(p, rg.xy + rg.zw));
}

void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    float nOdd = dn.y, nEven = dn.x - dn.y;
    vec3 raw = texelFetch(sm, p, 0).rgb / dn.x;
    vec3 filtered = texelFetch(ff, p, 0).rgb;
    if (nOdd < 1. || nEven < 1.) {
        o = vec4(raw, 0);
        return;
    }
    vec3 filterError = vec3(0), rawError = vec3(0);
    float count = 0.;
    for (int j = -3; j <= 3; j++)
        for (int i = -3; i <= 3; i++) {
            ivec2 n = p + ivec2(i, j);
            if (!inside(n))
                continue;
            vec3 sum = texelFetch(sm, n, 0).rgb, odd = texelFetch(od, n, 0).rgb;
            vec3 a = odd / nOdd, b = (sum - odd) / nEven;
            vec3 d = a - b;
            // E[d^2] = s2 (1/nOdd + 1/nEven); a half's average has s2 / n_half, the whole's s2 / n.
            vec3 s2 = d * d / (1. / nOdd + 1. / nEven);
            vec3 da = texelFetch(fa, n, 0).rgb - b, db = texelFetch(fb, n, 0).rgb - a;
            filterError += .5 * (da * da - s2 / nEven + db * db - s2 / nOdd);
            rawError += s2 / dn.x;
            count += 1.;
        }
    float e = .5 * max(dot(filterError, vec3(1)), 0.) / count, r = dot(rawError, vec3(1)) / count;
    float w = r / (r + e + 1e-12);
    o = vec4(mix(raw, filtered, w), w * w * e + (1. - w) * (1. - w) * r);
}
