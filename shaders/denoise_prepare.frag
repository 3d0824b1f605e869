#version 460
// The filter's inputs: the average with the albedo divided out (the light that reached the
// surface), and the variance of its luminance from the difference of the two halves of the
// passes, for three averages at once: of every pass, of the odd half and of the even half. Bright
// lone samples go in as they are: held down here (to twice the brightest neighbour, as it once was),
// their light was lost, and where light comes on rare paths (the ceiling lit by bounces, the dark
// glass) that left denoised 32 passes at 0.63 of the raw brightness. The filter's light weight
// spreads them instead (see the a-trous step). Where a lamp covers any of the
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
layout(location = 0) out vec4 o[3];  // light, variance of its luminance: all passes, odd, even
// The filter's guide: the mean normal made unit once here, so that each of the filter's taps
// compares normals by a dot product alone. Where the normals of a pixel cancel out, the guide's
// normal is short and matches no neighbour's.
layout(location = 3) out vec4 guide;

const vec3 lw = vec3(.2126, .7152, .0722);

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

void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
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
    for (int h = 0; h < 3; h++)
        o[h] = vec4(l[h], v[h]);
}
