#version 460
// The best of three estimates at each pixel: the raw average, the filtered one and a local linear
// fit. Each one's own error is measured with the two halves of the passes: the odd half filtered
// (or fitted) alone, against the even half's raw average, differs by that error plus the raw
// half's noise, and the raw half's noise is known from the halves' difference (and so the other
// way round). The errors are averaged over 7 x 7 pixels, each pixel's over its brightness squared,
// and the estimates are mixed by them: where what the filter removed was picture and not noise
// (the view through the glass, reflections), the raw average stays. A half has twice the whole's
// noise, and the error left by noise falls with it: half the error measured on the halves stands
// for the whole's.
//
// Where a lamp covers some of a pixel, the filter wins outright: the lamp's light there is exact,
// the rest is filtered from the pixels around, and the raw average holds the noise of which passes
// met the lamp, which would also swamp the errors measured there. Such pixels are left out of the
// windows, and the fit, whose window would reach into the lamp's shadow, is left out around them.
//
// The mix's own error, which the noise figure gives, is measured as the filter's is: its weights
// applied to each half, against the other raw half, over the same window. Told from the candidates'
// errors alone (as if each were measured well, and went half together), it read 0.4 to 0.6 of the
// error measured against converged references on the dark glass, the lettering and the racks; the
// figure takes the larger of the two.
// Five steps, by `md`: 0 each pixel's error terms and the fits; 1 their sums over 7 pixels along a
// row; 2 those sums over 7 rows, the mix and its own terms; 3 and 4 the mix's terms summed the same
// way, and its error. The window is cut by the region's edges.
uniform sampler2D sm;  // sum of every pass held
uniform sampler2D od;  // sum of the odd-numbered passes
uniform sampler2D fa;  // the odd half's average, filtered
uniform sampler2D fb;  // the even half's average, filtered
uniform sampler2D ff;  // the whole average, filtered
uniform sampler2D tm;  // steps 1 to 4: the previous step's terms or row sums
uniform sampler2D tc;  // steps 1, 2 and 4: the previous step's other terms or sums, pixel counts in alpha
uniform vec2 dn;       // (passes held, odd passes among them)
uniform ivec4 rg;      // the region
uniform int md;        // the step, 0 to 4
uniform sampler2D em;  // the light known exactly, and (alpha) the share of the pixel the lamps cover
uniform int le;        // 1: the lamps' light was added exactly
uniform sampler2D al;  // albedo feature
uniform sampler2D lf;  // step 2: the whole average's fit, alpha 1 plus its error from the features' positions;
                       // step 3: step 2's o2
uniform int lm;        // the local linear fit: 0 not used, 1 a third candidate
uniform vec2 lr;       // the fit's slope's damping, the mix's power of the errors
uniform sampler2D xs;  // step 2: the odd half's fit, alpha the filter's error from the features' positions
                       // (step 0); step 4: the mix, from step 2
// Step 0: the three errors (filter, fit, raw) and the filter's signed difference, and, in o1, the
// fit's signed difference and its halves' own variance with alpha 1 + v, v the filtered halves' own
// variance, negated where a lamp lies in the fit's window (o2 the odd half's fit, o3 the whole's
// fit, their alphas the filter's and 1 plus the fit's error from the features' positions, the
// latter negated as o1's: step 1 so reads two textures a tap, not three); step 1: the row sums,
// and in o1 the row's sums of v, of the fit's variance and of its signed difference, and (alpha)
// its pixels;
// step 2: the mix (not yet raised to the light known exactly, which step 4 does; where a lamp
// covers the pixel, the denoised average), alpha its error told from the candidates', in o1 the
// mix's own terms (mixTerms) and in o2 what step 4 needs of the figure's held level (heldFigure);
// step 3: their row sums, and in o1 the pixel's own o2 of step 2 and (alpha) the row's pixels; step 4:
// the denoised average, alpha its estimated relative squared error: the mean over R, G, B of the
// squared error over the square of the value plus 0.01.
layout(location = 0) out vec4 o;
layout(location = 1) out vec4 o1;
layout(location = 2) out vec4 o2;
layout(location = 3) out vec4 o3;

// How far above the noise of its own measure (measureNoise) an error must stand to count, in the
// mix's weights and in the noise figure alike. At 1 the halves' noise, which over 7 x 7 pixels
// comes in patches, gave the raw average up to half the weight in patches of a flat surface where
// the filter was far better, and the mix's figure read nearly twice its error there; the figure
// read 1.3 to 1.8 times the error measured on the fabric, the ceiling and the frame's corner, with
// the filter's error and the mix's alike. At 1.5 those come within a factor of 1.5; at 2, more of
// the other regions fall below 0.67.
const float standOut = 1.5;

// How many standard deviations of its own noise the mean signed difference along the pixel's row
// must stand out by to count as a brightness error of its own (step 2). Over 7 pixels the raw
// noise comes in rare large values, so the margin is wider than standOut: at 2 the benchmark's
// figures were much the same, and 3 keeps the raw average's noise out of flat surfaces with room.
const float rowStandOut = 3.;

// How many times the raw noise the fit's residual over its window must stand above 0 to count
// against it (step 2). The residual less the noise the halves tell is itself noisy where light
// comes on rare paths: at 1.5 or less it cost the space under the bench at 32 passes a tenth of
// its worth and more, at 2.5 to 4 the figures are the same but for the racks'.
const float fitResidualMargin = 3.;

const vec3 lw = vec3(.2126, .7152, .0722);  // the luminance's weights of R, G, B

bool inside(ivec2 p)
{
    return all(greaterThanEqual(p, rg.xy)) && all(lessThan(p, rg.xy + rg.zw));
}

// The local linear fit at p of each of the three averages (every pass, odd half, even half): per
// channel, colour = a + b * albedo over the window, by least squares, evaluated at p's own albedo.
// A pixel that mixes two surfaces of constant light in some share (a letter and the view through
// the pane behind it) has a colour and an averaged albedo that are both linear in that share, so
// the fit follows it exactly where the filter, which divides by the albedo, cannot. Pixels a lamp
// covers are left out.
// The variance of one pass from the sums of the passes and of the odd half at a pixel: the halves'
// averages differ by d, and E[d^2] = s2 (1/nOdd + 1/nEven); a half's average has s2 / n_half, the
// whole's s2 / n.
vec3 halvesVariance(vec3 sum, vec3 odd)
{
    float nOdd = max(dn.y, 1.), nEven = max(dn.x - dn.y, 1.);
    vec3 d = odd / nOdd - (sum - odd) / nEven;
    return d * d / (1. / nOdd + 1. / nEven);
}

// The fit's window is 5 x 5: a constant, so that the driver unrolls the loop.
const int fitRadius = 2;

// `residual`: the mean square by which the whole average departs from its line over the window, less
// the raw noise it holds: what the line leaves unexplained, the light of a highlight or a shadow
// that the albedo does not follow.
bool linearFits(ivec2 p, out vec3 fit[3], out vec3 slope, out vec3 albedoError, out vec3 residual)
{
    bool lamp = false;
    vec3 xp = texelFetch(al, p, 0).rgb;
    float count = 0.;
    // The sums of the passes and of the odd half, as they are: the fit is linear in the colours,
    // so each average's fit comes from them at the end, and the even half's from their difference.
    vec3 sx = vec3(0), sxx = vec3(0), ss = vec3(0), so = vec3(0), sxs = vec3(0), sxo = vec3(0);
    vec3 syy = vec3(0), noise = vec3(0);  // the whole average's squares, and its noise told by the halves
    vec3 low = xp, high = xp;  // the albedo's range over the 3 x 3 pixels around p
    for (int j = -fitRadius; j <= fitRadius; j++)
        for (int i = -fitRadius; i <= fitRadius; i++) {
            ivec2 n = p + ivec2(i, j);
            if (!inside(n))
                continue;
            if (le == 1 && texelFetch(em, n, 0).a > 0.) {
                lamp = true;
                continue;
            }
            // Centred on p's albedo: the sums stay small and the fit's value at p is its intercept.
            vec3 x = texelFetch(al, n, 0).rgb - xp;
            vec3 sum = texelFetch(sm, n, 0).rgb, odd = texelFetch(od, n, 0).rgb;
            if (abs(i) <= 1 && abs(j) <= 1) {
                low = min(low, xp + x);
                high = max(high, xp + x);
            }
            count += 1.;
            sx += x;
            sxx += x * x;
            ss += sum;
            so += odd;
            sxs += x * sum;
            sxo += x * odd;
            vec3 y = sum / dn.x;
            syy += y * y;
            noise += halvesVariance(sum, odd) / dn.x;
        }
    // The slope is damped towards the mean colour over the mean albedo, the slope of one surface in
    // one light: where the albedo barely changes in the window, the fit is the window's mean light
    // times the pixel's albedo, and the damping leaves a surface whose albedo alone changes exact.
    float k = 1. / max(count, 1.);
    vec3 mx = sx * k, vx = max(sxx * k - mx * mx, 0.), meanAlbedo = max(xp + mx, vec3(.01));
    vec3 sy[3] = vec3[3](ss / dn.x, so / max(dn.y, 1.), (ss - so) / max(dn.x - dn.y, 1.));
    vec3 sxy[3] = vec3[3](sxs / dn.x, sxo / max(dn.y, 1.), (sxs - sxo) / max(dn.x - dn.y, 1.));
    for (int h = 0; h < 3; h++) {
        vec3 my = sy[h] * k;
        vec3 b = (sxy[h] * k - mx * my + lr.x * my / meanAlbedo) / (vx + lr.x);
        fit[h] = my - b * mx;
        slope = h == 0 ? b : slope;
        if (h == 0) {
            // The sum of (y - a - b x)^2 from the sums; a line of two terms takes two pixels' noise.
            vec3 a = fit[h];
            vec3 squares = syy - 2. * a * sy[0] - 2. * b * sxy[0] + count * a * a + 2. * a * b * sx + b * b * sxx;
            residual = max(squares - noise * max(count - 2., 0.) * k, 0.) * k;
        }
    }
    // The albedo is the mean over the features' sub-pixel positions, which are those of the first
    // passes: at an edge each surface's share is off by a binomial error, the same in every half,
    // and the fit and the filter follow it. The halves cannot see it: their own shares are drawn at
    // those very positions. A pixel between albedos low and high covers them in shares whose
    // variance over N positions is (x - low) (high - x) / N: 32 positions at an edge (where 8
    // disagree by over a fifth), 8 elsewhere. Its root, the albedo's error.
    float positions = any(greaterThan(high - low, .2 * high)) ? 32. : 8.;
    albedoError = sqrt(max((xp - low) * (high - xp), 0.) / positions);
    return lamp;
}

// What a squared error at p weighs in the windows: over the square of its filtered brightness
// (plus 0.01, as the benchmark's relative error), so that a dark pixel beside bright ones is
// judged by errors of its own size. (Each channel over its own value squared, the form the noise
// figure takes, gave the dark channels a say in the mix that cost the dark corner a third more
// error at 32 passes.)
float relativeScale(ivec2 p)
{
    float b = dot(texelFetch(ff, p, 0).rgb, lw);
    return 1. / (b * b + .01);
}

// The level the noise figure divides a pixel's error by, per channel and (alpha) of the luminance:
// the filtered value, held to at most twice the median over the 3 x 3 pixels around where most of
// them lie below half of it, the rule the raw average's figure follows (src/image/noise.cpp). A
// lone bright sample that every candidate kept (where the normals turn the filter's taps away)
// lifts the pixel's own value just where its error is largest: on the right rack at 16 passes a
// pixel of 0.007 kept a sample to 0.26 and had its error counted an eighth of what it is, and the
// pixels held there carry a third of the region's error. The mix's weights keep relativeScale: only
// the figure's level is held.
vec4 median3(vec4 a, vec4 b, vec4 c)
{
    return max(min(a, b), min(max(a, b), c));
}

vec4 figureLevels(ivec2 p)
{
    vec4 own = texelFetch(ff, p, 0);
    own.a = dot(own.rgb, lw);
    // Of the 3 x 3 pixels, the median of those inside as the nine's middle one: of those left out,
    // as many as the middle needs count below every value and the rest above.
    float count = 0.;
    for (int j = -1; j <= 1; j++)
        for (int i = -1; i <= 1; i++)
            count += inside(p + ivec2(i, j)) ? 1. : 0.;
    float low = 4. - floor(count / 2.);
    vec4 below = vec4(0), v[3];
    // The median of nine: the median of the largest of the rows' least, the median of their
    // medians and the least of their largest. The loops have constant counts, so the driver
    // writes them out with the array held in registers.
    vec4 least = vec4(-1e30), middle[3], most = vec4(1e30);
    for (int j = 0; j < 3; j++) {
        for (int i = 0; i < 3; i++) {
            ivec2 n = p + ivec2(i - 1, j - 1);
            vec4 c = vec4(low > 0. ? -1e30 : 1e30);
            if (inside(n)) {
                c.rgb = texelFetch(ff, n, 0).rgb;
                c.a = dot(c.rgb, lw);
                below += vec4(lessThan(c, .5 * own));
            } else
                low -= 1.;
            v[i] = c;
        }
        least = max(least, min(min(v[0], v[1]), v[2]));
        middle[j] = median3(v[0], v[1], v[2]);
        most = min(most, max(max(v[0], v[1]), v[2]));
    }
    vec4 median = median3(least, median3(middle[0], middle[1], middle[2]), most);
    return mix(own, min(own, 2. * median), greaterThan(below, vec4(floor(count / 2.))));
}

// From an error relative as `scale` makes it (relativeScale, or the held level's, as the windows
// hold it) to the noise figure's form: the mean over R, G, B of each channel's error over its level
// squared (plus 0.01). The error is taken to fall on the channels as the squares of their values,
// as noise that grows with the light does: the fabric's red holds most of it, its blue little.
float toFigure(ivec2 p, vec4 level, float e, float scale)
{
    vec3 f = texelFetch(ff, p, 0).rgb, f2 = f * f;
    float total = f2.r + f2.g + f2.b;
    if (total < 1e-12)
        return e;
    return e * dot(f2 / (level.rgb * level.rgb + .01), vec3(1. / 3.)) / (total * scale);
}

// The scale of the figure's own windows, from the held level of the luminance.
float heldScale(vec4 level)
{
    return 1. / (level.a * level.a + .01);
}

// What step 4 needs of the held level, kept by step 2 and handed on by step 3 so that its nine
// reads are made once: the factor from the windows' form to the figure's, and the windows' scale.
vec4 heldFigure(ivec2 p, vec4 level)
{
    float scale = heldScale(level);
    return vec4(toFigure(p, level, 1., scale), scale, 0, 0);
}

// Light only adds up, so a pixel holds at least the light known exactly. The raw average and the
// fit fall below it where few passes met the lamp, and the truth never does: raising them to it
// takes error away and adds none.
vec3 atLeastKnown(ivec2 p, vec3 c)
{
    return le == 1 ? max(c, texelFetch(em, p, 0).rgb) : c;
}

// An error figure of the mix c (relative, summed over R, G, B, as the windows hold it) made the
// figure of the picture, c raised to the light known exactly. The truth lies at or above that
// light, so where c fell below it the picture's error is c's less the rise, root for root. Counted
// as the mix's, the figure held the noise of raw halves and fits that fell below the lamp's
// reflection in the pane, which the picture no longer has: it read 1.61 times the error measured
// there at 16 passes, now 1.35. (The known light is the lobe's share over a grid of points seen
// from the pixel's centre, and lies some 6 % above the converged light on half of the reflection's
// raised channels: that excess is the picture's error there, and is not counted.)
float raisedToKnown(ivec2 p, vec3 c, float e, float scale)
{
    vec3 rise = atLeastKnown(p, c) - c;
    float root = max(sqrt(e) - sqrt(scale * dot(rise, rise)), 0.);
    return root * root;
}

// The least noise an average of the whole at p holds when it lies far below the filtered value:
// the square of the filtered value less four times the average (0 from a quarter of the filtered
// value up, the filtered value squared at 0). Where the light comes on rare
// paths the halves cannot see their noise: a pixel that no such path met holds little or nothing
// in either half and reads as nearly free of noise, though the truth there is what the filter
// gathered from the samples around. Read so, the raw average, and the fit made of the same few
// pixels, came out exact in the windows that missed the samples, and the filter, brighter than
// those raw halves, read an error: the mix gave the raw average or the fit the weight, and dark
// blots of a few pixels stood around the lone bright samples on the dark glass and in the frame's
// corner (the darkest pixels at 32 passes 0.02 and 0.46 of the reference's 5 x 5 mean, where the
// filter's were 0.11 and 0.78; now 0.08 and 0.58). Taken below half of the filtered value (or
// below it), a pixel darker than its blurred neighbours, the door's glazing bar beside a bright
// pane, lost the raw average's say there (its worst 8 x 8 block at 32 passes 1.06 and 1.36 of
// raw, from 0.93). The noise figure's own terms (mixTerms) take it as well: measured against raw
// halves that missed the light, a mix that now keeps the filter's read an error of its own, 1.54
// times the error on a flat surface lit on rare paths (the lamp's reflection at 64 passes now reads
// 0.69 of its error, from 1.16; the frame's corner 1.06, from 1.36).
vec3 missedLight(ivec2 p, vec3 average)
{
    vec3 shortfall = max(texelFetch(ff, p, 0).rgb - 4. * average, 0.);
    return shortfall * shortfall;
}

// The variance of one pass at p that the raw average's error terms take: the halves', at least
// what a pixel far below the filtered value missed (missedLight).
vec3 rawVariance(ivec2 p, vec3 sum, vec3 odd)
{
    return max(halvesVariance(sum, odd), dn.x * missedLight(p, sum / dn.x));
}

// The mix's own error terms at p, for its weights w (raw, filter, fit) applied to each half: the
// mix of the odd half against the even half's raw average and the other way round, as step 0 has
// them for the filter and the fit alone: (the mix's halves' squared difference, their signed
// difference from the other raw halves, their squared differences from them less those halves'
// noise, the raw average's noise), each relative as the windows hold them. `hidden` is the error
// the halves cannot show (from the features' positions): the halves' difference and
// their squared error both take twice it, so that the noise figure's half of the first counts it
// once and the rest, measured as their difference, is told as before.
vec4 mixTerms(ivec2 p, vec3 w, float hidden, vec4 level)
{
    float nOdd = dn.y, nEven = dn.x - dn.y;
    vec3 sum = texelFetch(sm, p, 0).rgb, odd = texelFetch(od, p, 0).rgb;
    vec3 a = odd / nOdd, b = (sum - odd) / nEven;
    vec3 s2 = rawVariance(p, sum, odd);
    vec3 fitA = texelFetch(xs, p, 0).rgb, fitB = (texelFetch(lf, p, 0).rgb * dn.x - fitA * nOdd) / nEven;
    vec3 mA = w.x * a + w.y * texelFetch(fa, p, 0).rgb + w.z * fitA;
    vec3 mB = w.x * b + w.y * texelFetch(fb, p, 0).rgb + w.z * fitB;
    vec3 da = mA - b, db = mB - a, dh = mA - mB;
    float scale = heldScale(level);
    hidden *= scale / relativeScale(p);
    float squared = dot(.5 * (da * da - s2 / nEven + db * db - s2 / nOdd), vec3(1));
    return vec4(.5 * scale * dot(dh * dh, vec3(1)) + 2. * hidden,
                sqrt(scale) * dot(.5 * (da + db), lw), scale * squared + 2. * hidden,
                scale * dot(s2 / dn.x, vec3(1)));
}

// The noise of a window's error measured against the other raw half, less the noise the halves
// leave: the raw halves' (r of the whole, relative, summed over the channels), 0.4 of r over 7 x 7
// pixels, where the benchmark regions' windows spread by 0.2 to 0.35 of it.
float measureNoise(float r, float pixels)
{
    return 2. * r * sqrt(2. / pixels);
}

// Steps 3 and 4: the mix's terms summed over 7 pixels along a row, then over 7 rows, and its error
// from them, formed as the filter's is below: the noise the mix leaves (half of the halves'), and
// its brightness error or what else it does to the truth once that stands out of its measure's
// noise. A pixel a lamp covers, and a run without two halves, keep the error step 2 gave them.
// The mix is raised to the light known exactly here, so that its figure can be told of the mix
// as the halves measure it and then of the picture.
void mixError(ivec2 p)
{
    ivec2 step = md == 3 ? ivec2(1, 0) : ivec2(0, 1);
    vec4 total = vec4(0);
    float pixels = 0., signedSquares = 0.;
    for (int k = -3; k <= 3; k++) {
        ivec2 n = p + k * step;
        vec4 t = inside(n) ? texelFetch(tm, n, 0) : vec4(0, 0, 0, -1);
        if (md == 4 ? inside(n) : t.w >= 0.) {
            total += t;
            pixels += md == 3 ? 1. : texelFetch(tc, n, 0).a;
            signedSquares += md == 3 ? t.y * t.y : texelFetch(tc, n, 0).r;
        }
    }
    if (md == 3) {
        o = total;
        o1 = vec4(signedSquares, texelFetch(lf, p, 0).rg, pixels);
        return;
    }
    vec4 mixed = texelFetch(xs, p, 0);
    if (le == 1 && texelFetch(em, p, 0).a > 0.) {
        o = mixed;
        return;
    }
    vec3 picture = atLeastKnown(p, mixed.rgb);
    if (dn.y < 1. || dn.x - dn.y < 1.) {
        o = vec4(picture, mixed.a);
        return;
    }
    vec2 held = texelFetch(tc, p, 0).gb;
    pixels = max(pixels, 1.);
    float noiseLeft = total.x / pixels, signedMean = total.y / pixels, r = total.w / pixels;
    // The signed difference is of the luminance, one channel's worth where the other terms sum the
    // three: a grey brightness error e in each channel stands in them as 3 e^2, in its mean squared
    // as e^2. The mean's own noise is told by the window's spread of the differences, which the
    // raw average's noise r, summed over the channels too, overstated by as much (taken off as it
    // was, with the brightness counted once, the term stood at 0 on every benchmark region).
    float brightness = 3. * max(signedMean * signedMean - signedSquares / (pixels * pixels), 0.);
    float rest = max(total.z / pixels - noiseLeft - standOut * measureNoise(r, pixels), 0.);
    float e = raisedToKnown(p, mixed.rgb, max(rest, brightness) + .5 * noiseLeft, held.y);
    o = vec4(picture, max(mixed.a, e * held.x));
}

void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    float nOdd = dn.y, nEven = dn.x - dn.y;
    float lampShare = le == 1 ? texelFetch(em, p, 0).a : 0.;
    if (md == 0) {
        if (lampShare > 0.) {
            o = vec4(0);
            o1 = vec4(0);
            o2 = vec4(0);
            o3 = vec4(0);
            return;
        }
        vec3 sum = texelFetch(sm, p, 0).rgb, odd = texelFetch(od, p, 0).rgb;
        vec3 a = odd / max(nOdd, 1.), b = (sum - odd) / max(nEven, 1.);
        vec3 s2 = rawVariance(p, sum, odd);
        vec3 da = texelFetch(fa, p, 0).rgb - b, db = texelFetch(fb, p, 0).rgb - a;
        vec3 noiseA = s2 / max(nEven, 1.), noiseB = s2 / max(nOdd, 1.);
        vec3 filterError = .5 * (da * da - noiseA + db * db - noiseB);
        vec3 fit[3] = vec3[3](vec3(0), vec3(0), vec3(0));
        vec3 slope = vec3(0), albedoError = vec3(0), residual = vec3(0);
        bool nearLamp = lm == 1 && linearFits(p, fit, slope, albedoError, residual);
        vec3 la = fit[1] - b, lb = fit[2] - a;
        vec3 fitError = .5 * (la * la - noiseA + lb * lb - noiseB);
        float scale = relativeScale(p);
        // w: the signed difference of the filtered halves from the raw other halves, whose mean over
        // the window is the filter's brightness error: the raw halves' noise averages out there.
        o = scale * vec4(dot(filterError, vec3(1)), dot(fitError, vec3(1)), dot(s2 / dn.x, vec3(1)), 0);
        o.w = sqrt(scale) * dot(.5 * (da + db), lw);
        // The filtered halves differ by their noise alone: what the filter does to the truth is the
        // same in both, and drops out.
        vec3 dh = texelFetch(fa, p, 0).rgb - texelFetch(fb, p, 0).rgb;
        float v = .5 * scale * dot(dh * dh, vec3(1));
        float marked = (nearLamp ? -1. : 1.) * (1. + v);
        vec3 fh = fit[1] - fit[2];
        // The error from the features' positions (linearFits): the fit's, its slope times the
        // albedo's error, and the filter's, its light times it; the noise figure takes the larger.
        vec3 light = texelFetch(ff, p, 0).rgb / max(texelFetch(al, p, 0).rgb, vec3(.01));
        vec3 byFit = slope * albedoError, byFilter = light * albedoError;
        // The two apart, so that the mix weighs each by its own: the filter's beside the odd half's
        // fit, the fit's (plus 1, negated near a lamp, as `marked`) beside the whole's.
        o2 = vec4(fit[1], scale * dot(byFilter, byFilter));
        // The fit's own noise, at least what its window missed (missedLight).
        vec3 fitNoise = max(.5 * fh * fh, missedLight(p, fit[0]));
        o1 = vec4(sqrt(scale) * dot(.5 * (la + lb), lw), scale * dot(fitNoise, vec3(1)), 0,
                  marked);
        o3 = vec4(fit[0], (nearLamp ? -1. : 1.) * (1. + scale * dot(byFit, byFit)));
        return;
    }
    if (md >= 3) {
        mixError(p);
        return;
    }
    ivec2 step = md == 1 ? ivec2(1, 0) : ivec2(0, 1);
    vec4 total = vec4(0);
    float pixels = 0., spreads = 0., fitSpreads = 0., fitSigned = 0.;
    // step 2: the sums along the pixel's own row
    vec4 rowTerms = texelFetch(tm, p, 0), rowCounts = texelFetch(tc, p, 0);
    for (int k = -3; k <= 3; k++) {
        ivec2 n = p + k * step;
        if (inside(n)) {
            total += texelFetch(tm, n, 0);
            vec4 c = texelFetch(tc, n, 0);
            // A pixel a lamp covers holds 0 in both steps.
            float step0 = abs(c.a) > 0. ? abs(c.a) - 1. : 0.;
            pixels += md == 1 ? (c.a != 0. ? 1. : 0.) : c.a;
            spreads += md == 1 ? step0 : c.r;
            vec4 fitTerms = md == 1 ? c : vec4(c.b, c.g, 0, 0);
            fitSigned += fitTerms.r;
            fitSpreads += fitTerms.g;
        }
    }
    if (md == 1) {
        o = total;
        o1 = vec4(spreads, fitSpreads, fitSigned, pixels);
        return;
    }
    vec3 raw = texelFetch(sm, p, 0).rgb / dn.x;
    // The mix's own terms; a pixel that leaves none (a lamp covers it) holds -1 as the raw noise,
    // which no variance can, and the mix's windows leave it out.
    o1 = vec4(0, 0, 0, -1);
    if (nOdd < 1. || nEven < 1.) {
        o = vec4(raw, 0);
        return;
    }
    // total: the window's error terms of the filter, of the fit and of the raw average, relative,
    // and the filter's signed difference; spreads: the filtered halves' own variance.
    // The filter's error on a half, measured against the other raw half, is its noise left and what
    // it does to the truth (blur, light gained or lost), plus the raw half's noise less its estimate:
    // a difference of two numbers each about twice the whole's raw error, whose window mean is off
    // by some 0.4 of r (chi-square over 49 pixels). Half of it, as it comes, is what the mix weighs
    // the filter by (`weighed`; weighed by the parts below, the mix leant on the filter where it
    // loses a little light, and the fixtures of rare light and of light known to fall lost theirs).
    // The noise figure, which is all the error of a picture judged only by the figure, takes the
    // parts that are measured well, and the rest only where it stands out of that noise:
    // - the noise left: the filtered halves differ by their noise alone, what the filter does to the
    //   truth being the same in both; it falls with the passes, and half of a half's stands for the
    //   whole's;
    // - a brightness error: the mean signed difference over the window, where the raw halves' noise
    //   averages out (what it leaves is taken off); it counts in full. Where few samples carry the
    //   light (a dark corner) the squared differences less the noise come out near 0 or below, and a
    //   filter that had lost two thirds of the light read 0.00 %: the mean tells it at once;
    // - what else the filter does to the truth (a highlight blurred, a reflection given the
    //   albedo's pattern), in full, once it stands out of the noise of its own measure.
    pixels = max(pixels, 1.);
    float r = total.z / pixels, signedMean = total.w / pixels, noiseLeft = spreads / pixels;
    float brightness = max(signedMean * signedMean - r / pixels, 0.);
    float rest = max(total.x / pixels - noiseLeft - standOut * measureNoise(r, pixels), 0.);
    float e = max(rest, brightness) + .5 * noiseLeft;
    float weighed = .5 * max(total.x, 0.) / pixels;
    vec3 filtered = texelFetch(ff, p, 0).rgb;
    float scale = relativeScale(p);
    if (lampShare > 0.) {
        // Only the wood's share beside the lamp holds an error: the window's is the wood's, relative
        // to the wood's light, and is told relative to the whole pixel's.
        float wood = dot(filtered - texelFetch(em, p, 0).rgb, lw);
        float share = (wood * wood + .01) * scale;
        o = vec4(filtered, toFigure(p, vec4(filtered, 0), (1. - lampShare) * (1. - lampShare) * e * share,
                                    scale));
        return;
    }
    vec4 fitted = texelFetch(lf, p, 0), level = figureLevels(p);
    if (lm == 1 && fitted.a > 0.) {
        float l = .5 * max(total.y, 0.) / pixels;
        // The filter against the fit first. Each one's error, measured against the other raw half,
        // holds that half's noise, the same for both: it swamped what set them apart where both are
        // far below the raw noise (on the fabric the fit kept a third of the weight for four times
        // the filter's error). How much one measures above the other is told far more finely, and
        // the noise each leaves is measured well from its halves. So each is judged by its own noise
        // and by how much more error, and how much more brightness error, it shows than the other.
        vec2 own = vec2(.5 * noiseLeft, .5 * fitSpreads / pixels);
        vec2 bright = vec2(signedMean * signedMean, fitSigned * fitSigned / (pixels * pixels));
        // And by how much more of the error from the features' positions it holds, which the halves
        // cannot show: the fit's, its slope times the albedo's error, is large where its window
        // spans a lit face and a dark one and the pixel lies between their albedos. On the right
        // rack's bar the fit gave the rim pixels, whose share of the bar is turned from the light,
        // the lit band's light (0.25 where the truth is 0.05) and kept an eighth of the weight
        // there, its error over 7 x 7 pixels lost among the wall's.
        vec2 unseen = vec2(texelFetch(xs, p, 0).a, fitted.a - 1.);
        // The fit's own noise is judged as at least the raw noise over its 5 x 5 pixels, the least
        // a line through them can leave at any albedo: where light comes on rare paths, its halves
        // agree at 0 wherever neither met a sample, and it looked noise-free beside the filter,
        // whose footprint met some (on the dark glass it read 0.0002 to 0.0005 for a truth of
        // 0.0007 with most of the weight).
        // And the fit by what its line leaves unexplained in its own window, where that stands
        // fitResidualMargin times the raw noise above 0: a highlight or a rim across the window,
        // which the albedo does not follow, the fit spreads over it as a 5 x 5 box does, while the
        // 7 x 7 window's error, which takes in the filter's own error on the highlight, can judge
        // the filter the worse (on the right rack's bar at 64 passes the fit gave a rim pixel 0.098
        // where the filter and the raw average had 0.082 and the truth is 0.053). Found again
        // here, from the sums and the albedo, as step 0 found the fit: no texture is free to carry
        // it from there.
        vec3 fits[3], slope, albedoError, residual;
        linearFits(p, fits, slope, albedoError, residual);
        float unexplained = max(scale * dot(residual, vec3(1)) - fitResidualMargin * r, 0.);
        vec2 judged = vec2(own.x, max(own.y, r / float((2 * fitRadius + 1) * (2 * fitRadius + 1))) + unexplained) +
                      max(vec2(weighed - l, l - weighed), 0.) + max(bright - bright.yx, 0.) +
                      max(unseen - unseen.yx, 0.) + 1e-20;
        vec2 shares = pow(min(judged.x, judged.y) / judged, vec2(lr.y));
        shares /= shares.x + shares.y;
        // Then that against the raw average. The pair's error, as the noise figure's: the noise it
        // leaves, measured well, and what else it does to the truth (or its brightness error) only
        // where that stands out of its measure's noise. Weighed by its error as measured, the
        // halves' noise gave the raw average a few hundredths of the weight where the filter had a
        // thousandth of its error, and the mix several times the filter's error.
        vec2 biasOf = vec2(total.x, total.y) / pixels - own * 2.;
        vec2 brightOf = max(bright - r / pixels, 0.);
        float beyondNoise = dot(shares, biasOf) - standOut * measureNoise(r, pixels);
        float pairError = dot(shares, own) + max(max(beyondNoise, dot(shares, brightOf)), 0.);
        // A brightness error along the pixel's own row, which the 7 x 7 window holds as a seventh:
        // a dark row the features do not tell from the lit ones beside it (the door's glazing bar,
        // its top row in the shadow of the frame's lip, of the frame's albedo and normal) took the
        // filter's and the fit's light from the lit rows, and the window, six rows of it near the
        // truth, kept the pair there. The mean of the row's signed differences has for its
        // variance the raw noise over its pixels (summed over the channels, so above the
        // luminance's); where it stands out of that by rowStandOut, it counts as the pair's error
        // against the raw average. The noise figure keeps the window's: a seventh of the window,
        // the row's would stand for the whole window's.
        float rowPixels = max(rowCounts.a, 1.);
        vec2 rowSigned = vec2(rowTerms.w, rowCounts.b) / rowPixels;
        float rowNoise = rowStandOut * rowStandOut * rowTerms.z / (rowPixels * rowPixels);
        float rowBias = dot(shares, max(rowSigned * rowSigned - rowNoise, 0.));
        // Each weighs by its error to the power -lr.y, from the least error's, so none overflows.
        vec2 errs = vec2(r, max(pairError, dot(shares, own) + rowBias)) + 1e-20;
        vec2 pair = pow(min(errs.x, errs.y) / errs, vec2(lr.y));
        pair /= pair.x + pair.y;
        vec3 w = vec3(pair.x, pair.y * shares);
        // The mix's error with the three candidates' errors going half together: they come from the
        // same passes, but the raw average's noise is mostly what the filter takes off. As if they
        // erred alike (the sum of w times each root error, squared), a flat surface's figure read
        // 1.7 times its measured error; as if independent (the sum of w^2 times each error), the
        // lettering's read half of it at 32 passes.
        vec2 root = sqrt(vec2(r, pairError)), wp = vec2(pair.x, 1. - pair.x);
        float alike = dot(wp, root), apart = dot(wp * wp, root * root);
        float spread = sqrt(.5 * (alike * alike + apart));
        // The error from the features' positions, which neither measure above sees, in the share
        // the filter and the fit have (on the lettering four tenths of the error measured against
        // the converged reference).
        float hidden = (w.y + w.z) * (w.y + w.z) * max(unseen.x, unseen.y);
        vec3 mixed = w.x * raw + w.y * filtered + w.z * fitted.rgb;
        o = vec4(mixed, toFigure(p, level, raisedToKnown(p, mixed, spread * spread + hidden, scale), scale));
        o1 = mixTerms(p, w, hidden, level);
        o2 = heldFigure(p, level);
        return;
    }
    float w = r / (r + weighed + 1e-12), alike = w * sqrt(e) + (1. - w) * sqrt(r);
    float spread = sqrt(.5 * (alike * alike + w * w * e + (1. - w) * (1. - w) * r));
    vec3 mixed = mix(raw, filtered, w);
    o = vec4(mixed, toFigure(p, level, raisedToKnown(p, mixed, spread * spread, scale), scale));
    o1 = mixTerms(p, vec3(1. - w, w, 0), 0., level);
    o2 = heldFigure(p, level);
}
