// The features of the first surface the camera sees, from the path tracer's own scene functions.
// This text is appended to the path tracer's, in which `main` is renamed, the pass-count uniform
// `u` becomes a plain variable and the sum's output `c` becomes a plain variable beside the
// features' own output `fa` at location 0: the scene moves with u.z, so every sub-pixel position
// is looked at with the pass number that drew it.
#undef x
#undef q
#undef t

uniform vec3 fu;                   // (render width, render height, sub-pixel positions averaged)
uniform int fm;                    // 0: albedo, normal, distance; 1: the lamps' emitted light
layout(location = 1) out vec4 fo;  // mean normal and mean distance along the view ray

// Side of the grid of sub-pixel positions over which the lamps' light is averaged. The light is
// exact where a lamp fills the pixel; at its rim it is the share of the pixel the lamp covers, to
// within a grid step. (A Fibonacci lattice of as many positions measured no better.)
const int emissionGrid = 16;

// What a path's throughput is multiplied by at a surface, by pt's own colour rules. The sky brings
// light rather than passing it on: its albedo is 1, so its light is filtered as it is.
vec3 albedoAt(int id, vec3 hit, vec3 n)
{
    if (id == 0 || id == 6)
        return vec3(1);
    if (id == 1) {
        float w = wd(hit);
        return .2 * mix(vec3(.5, .15, .025), vec3(.75, .3, .1) * 2., .25 * w + .75) * (.2 * w + .8);
    }
    if (id == 2)
        return t3(hit * 15., n, 3);
    return sf[id].c;
}

// The first surface along the view ray that is not the pane of glass. The glass passes nine in
// ten paths straight through, so what lies behind it makes the picture. Beyond the compartment
// (sky, hills, pole, wire) the scene moves from pass to pass and no fixed feature explains what
// a pixel shows: it gets albedo 1, the view direction as normal and one far distance, so there
// only the light's own weight steers the filter. `lamp` tells that the surface is a lamp, whose
// light reaches the camera unchanged on every path that meets it first; with `lampOnly` the march
// stops there, without the normal and albedo.
void firstSurface(vec3 p, vec3 dir, bool lampOnly, out vec3 albedo, out vec3 normal, out float dist, out bool lamp)
{
    albedo = vec3(1);
    normal = -dir;
    dist = 20.;
    lamp = false;
    float travelled = 0.;
    for (int i = 0; i < 4; i++) {
        vec2 r = is(p, dir, i);
        vec3 hit = p + dir * r.x;
        int id = int(r.y);
        if (r.x > 16. || id == 0 || id == 3 || bx(hit, vec3(2, 1, 1)) > .01)
            return;
        if (id == 5) {
            travelled = travelled + r.x + .015;
            p = hit + .015 * dir;
            continue;
        }
        lamp = id == 6;
        if (lampOnly)
            return;
        normal = nn(hit);
        albedo = albedoAt(id, hit, normal);
        dist = travelled + r.x;
        return;
    }
}

// The view ray of the path tracer's main through the sub-pixel position ns of this pixel.
vec3 viewRay(vec2 ns, out vec3 origin)
{
    vec2 uv2 = (2. * (gl_FragCoord.xy + ns) - fu.xy) / fu.y;
    origin = vec3(-.7, .1, -.8);
    vec3 ww = normalize(vec3(1, -.2, 4) - origin);
    vec3 uu = normalize(cross(vec3(0, 1, 0), ww));
    vec3 vv = normalize(cross(ww, uu));
    return normalize(2. * uv2.x * uu + 2. * uv2.y * vv + 3.5 * ww);
}

// Sub-pixel positions a pixel's features average where the albedo changes within it: there the
// averaged albedo stands for the share of the pixel each surface covers, and the passes' average
// mixes the surfaces' colours in the share their positions met. Over the positions of passes 1 to
// 32 both shares are the same at 32 passes; with 8 an edge pixel's share is off by a tenth or more.
const int edgePositions = 32;

// Albedo, normal and distance over the sub-pixel positions of passes 1 to fu.z, or to edgePositions
// where those disagree on the albedo by over a fifth, that do not meet a lamp, so that at a lamp's
// rim they describe what lies around it; alpha of fa the share of those positions that meet a lamp.
void surfaceFeatures()
{
    vec3 albedo = vec3(0), normal = vec3(0), lampNormal = vec3(0);
    vec3 low = vec3(1e9), high = vec3(0);
    float dist = 0., lampDist = 0., lamps = 0.;
    int count = int(fu.z);
    for (int k = 1; k <= count; k++) {
        fs = float(k);
        u = vec3(fu.xy, fs);
        vec3 ro, a, n;
        vec3 dir = viewRay(r2(vec3(uv.x, uv.y, fs)), ro);
        float d;
        bool lamp;
        firstSurface(ro, dir, false, a, n, d, lamp);
        if (lamp) {
            lamps += 1.;
            lampNormal += n;
            lampDist += d;
        } else {
            albedo += a;
            normal += n;
            dist += d;
            low = min(low, a);
            high = max(high, a);
        }
        if (k == count && count < edgePositions && any(greaterThan(high - low, .2 * high)))
            count = edgePositions;
    }
    float all = float(count), rest = all - lamps;
    if (rest > 0.) {
        fa = vec4(albedo / rest, lamps / all);
        fo = vec4(normal / rest, dist / rest);
    } else {
        fa = vec4(1, 1, 1, 1);
        fo = vec4(lampNormal / all, lampDist / all);
    }
}

// The lamps' light that reaches the camera straight (through the pane, as the features see it),
// averaged over a grid of sub-pixel positions, and the share of the pixel the lamps cover. Only
// near a lamp: where no position of this pixel or its eight neighbours met one, both are 0.
// The neighbours' shares are the alpha of the surface features on unit 0, drawn first over the
// region and a pixel around it.
void lampEmission()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    float near = 0.;
    for (int j = -1; j <= 1; j++)
        for (int i = -1; i <= 1; i++) {
            ivec2 n = clamp(p + ivec2(i, j), ivec2(0), ivec2(fu.xy) - 1);
            near = max(near, texelFetch(fr, n, 0).a);
        }
    if (near == 0.) {
        fa = vec4(0);
        return;
    }
    fs = 1.;
    u = vec3(fu.xy, fs);
    vec3 light = vec3(0);
    float hits = 0.;
    for (int j = 0; j < emissionGrid; j++)
        for (int i = 0; i < emissionGrid; i++) {
            vec3 ro, a, n;
            vec3 dir = viewRay((vec2(i, j) + .5) / float(emissionGrid), ro);
            float d;
            bool lamp;
            firstSurface(ro, dir, true, a, n, d, lamp);
            if (lamp) {
                light += sf[6].c;
                hits += 1.;
            }
        }
    float positions = float(emissionGrid * emissionGrid);
    fa = vec4(light / positions, hits / positions);
}

void main()
{
    uv = gl_FragCoord.xy / fu.xy;
    if (fm == 1)
        lampEmission();
    else
        surfaceFeatures();
}
