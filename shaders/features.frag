// The features of the first surface the camera sees, from the path tracer's own scene functions.
// This text is appended to the path tracer's, in which `main` is renamed, the pass-count uniform
// `u` becomes a plain variable, the sum's output `c` becomes a plain variable beside the
// features' own output `fa` at location 0, and gl_FragCoord becomes a plain variable fragCoord, the
// pixel this fragment draws the features of (below): the scene moves with u.z, so every sub-pixel
// position is looked at with the pass number that drew it.
#undef x
#undef q
#undef t

uniform vec3 fu;                   // (render width, render height, sub-pixel positions averaged)
// The program's part: 0 albedo, normal, distance; 1 the light known exactly of the pane's
// reflection, over the pixels listed (fx) beside which a surface position met the pane; 2 the
// lamps' light, over the pixels near a lamp listed, added to the pane's. Each part is a program of
// its own, built with its value here, so that the driver compiles only the part it draws (it
// compiles a program again for each set of targets it draws into), and draws over the pixels that
// need it only: this driver runs every line of a program for each vector of 8 fragments even if
// none of them wants it (an if, a discard, a loop of no rounds), and with both parts in one program
// over the frame every pixel paid for the lamps' lines.
const int fm = 0;
layout(location = 1) out vec4 fo;  // mean normal and mean distance along the view ray
uniform ivec4 fp;                  // the first pixel of the rectangle drawn, and its size in 4 x 4 blocks
uniform ivec2 fq;                  // what a block's place in the drawing is multiplied by, across and up
uniform int fl;                    // the surface's: 0 the first positions of every pixel, 1 the edges listed
uniform sampler2D fx;              // with fl 1 or fm 1 or 2, the pixels listed: texel i holds the pixel of fragment i
uniform sampler2D fk;              // with fm 2, the pane's part, in place
layout(location = 2) out vec4 fe;  // with fl 0: x 1 at an edge, where the positions up to edgePositions count;
                                   // y 1 where a position's first surface is the pane

// The features are drawn with the blocks of 4 x 4 pixels of their rectangle shuffled: block b of
// the drawing holds the frame's block (b fq) mod (its size). The driver gives each thread whole
// tiles of 64 x 64 pixels, and the pixels around a lamp cost a hundred times the others: drawn in
// place, the few tiles that hold a lamp kept one or two threads busy for a second after the rest
// were done. A block keeps its pixels together, and so its vectors of fragments do the same work.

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

// The driver writes out a loop whose count it knows, the scene's field in full each time: a count
// it cannot know (from a uniform, whose value is always the same here) keeps the program small.
// Written out, the march of a bounce (32 steps) and the search for the lamp's sphere (9 points)
// took three times as long to build as the rest of the features program.
int unknown(int value)
{
    return fu.z > 0. ? value : 0;
}

// The driver writes out every call of a function in full, and the scene's field is most of the
// program: each of the tracer's is (two calls of h) written out where the features call it made the
// program take seconds to build. march gives its very values from one call of h a step. The normal
// stays the tracer's nn: its six differences taken in one loop round differently (by up to 0.004),
// since the driver folds the offsets written out in nn into the field's constants.

// The tracer's is(p, q, i): the same over-relaxed march of `steps` steps, and the material where
// it ends, from the same field's one call a step: the last call is the one at the end.
vec2 march(vec3 p, vec3 q, int steps)
{
    float t = 0., o = 1.2, c = 0., d = 0., k = .1 / u.y;
    int n = steps;
    bool ended = false;
    for (;;) {
        vec2 f = h(p + q * t, 0);
        if (ended)
            return vec2(t, f.y);
        float r = abs(f.x);
        bool fail = o > 1. && r + c < d;
        if (fail) {
            d = d - o * d;
            o = 1.;
        } else {
            d = o * f.x;
        }
        c = r;
        float e = t == 0. ? 1e30 : r / t;
        if ((!fail && e < k) || t > 16.) {
            ended = true;
            continue;
        }
        t = t + d;
        n = n - 1;
        ended = n <= 0;
    }
}

// The first surface along the view ray that is not the pane of glass. The glass passes nine in
// ten paths straight through, so what lies behind it makes most of the picture. Beyond the compartment
// (sky, hills, pole, wire) the scene moves from pass to pass and no fixed feature explains what
// a pixel shows: it gets albedo 1, the view direction as normal and one far distance, so there
// only the light's own weight steers the filter. `lamp` tells that the surface is a lamp, whose
// light reaches the camera unchanged on every path that meets it first; with `mode` 1 the march
// stops there, without the normal and albedo; with 2 it stops at the pane too, where it takes the
// pane's normal (firstPane). `hit` and `id` are the surface's point and material, id -1 beyond the
// compartment. The first march takes `steps` steps, the next ones (beyond the pane) 32.
const int firstPane = 2;
bool metPane = false;  // set where a march of mode 0 ends on the pane first
void firstSurface(vec3 p, vec3 dir, int mode, int steps, out vec3 albedo, out vec3 normal, out float dist, out bool lamp,
                  out vec3 hit, out int id)
{
    albedo = vec3(1);
    normal = -dir;
    dist = 20.;
    lamp = false;
    hit = p;
    id = -1;
    float travelled = 0.;
    for (int i = 0; i < 4; i++) {
        vec2 r = march(p, dir, i == 0 ? steps : 32);
        hit = p + dir * r.x;
        id = int(r.y);
        if (r.x > 16. || id == 0 || id == 3 || bx(hit, vec3(2, 1, 1)) > .01) {
            id = -1;
            return;
        }
        if (id == 5 && mode != firstPane) {
            metPane = metPane || i == 0;
            travelled = travelled + r.x + .015;
            p = hit + .015 * dir;
            continue;
        }
        lamp = id == 6;
        if (mode == 1 || (mode == firstPane && id != 5))
            return;
        normal = nn(hit);
        if (id == 5)
            return;
        // The pane's part never takes a surface's albedo: left out of its program, which builds faster.
        albedo = fm == 1 ? vec3(1) : albedoAt(id, hit, normal);
        // Seen through the pane, the pixel is the surface behind in the share of paths the glass
        // lets through and the glass's own reflection, of albedo 1, in the rest: given the surface's
        // albedo alone, the lamp's reflection took the wood grain behind it and came out creased.
        albedo = travelled > 0. ? mix(vec3(1), albedo, sf[5].d) : albedo;
        dist = travelled + r.x;
        return;
    }
}

// The view ray of the path tracer's main through the sub-pixel position ns of this pixel.
vec3 viewRay(vec2 ns, out vec3 origin)
{
    vec2 uv2 = (2. * (fragCoord.xy + ns) - fu.xy) / fu.y;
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
// The edges' positions are drawn apart (fl 1), packed together: the driver shades 8 neighbouring
// pixels at once, and only 5.6 % of the frame's pixels are edges where 15 % of those vectors of 8
// hold one, all of whose pixels paid for the edge's 24 positions more. fe tells the edges (fl 0).
void surfaceFeatures()
{
    vec3 albedo = vec3(0), normal = vec3(0), lampNormal = vec3(0);
    vec3 low = vec3(1e9), high = vec3(0);
    float dist = 0., lampDist = 0., lamps = 0.;
    int count = fl == 1 ? max(int(fu.z), edgePositions) : int(fu.z);
    fe = vec4(0);
    for (int k = 1; k <= count; k++) {
        fs = float(k);
        u = vec3(fu.xy, fs);
        vec3 ro, a, n;
        vec3 dir = viewRay(r2(vec3(uv.x, uv.y, fs)), ro);
        float d;
        bool lamp;
        vec3 hit;
        int id;
        firstSurface(ro, dir, 0, 64, a, n, d, lamp, hit, id);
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
            fe.x = 1.;
    }
    fe.y = metPane ? 1. : 0.;
    float all = float(count), rest = all - lamps;
    if (rest > 0.) {
        fa = vec4(albedo / rest, lamps / all);
        fo = vec4(normal / rest, dist / rest);
    } else {
        fa = vec4(1, 1, 1, 1);
        fo = vec4(lampNormal / all, lampDist / all);
    }
}

// Pixels around a lamp within which its light on the first surface is taken out of the filter's
// input: in full up to directFull pixels from a pixel on which a lamp was met, then less by a sixth
// a pixel, so that what the filter sees has no step where the taking out ends.
const int directReach = 10;
const int directFull = 5;
// Sides of the grids of directions over which the lamps' light on a surface is averaged: toward
// the lamp's sphere, and in the narrow glossy lobe; of sub-pixel positions searched for the lamp.
const int lampGrid = 16;
const int positionGrid = 8;
const int glossGrid = 8;
const int searchGrid = 4;
// The lamps' light the pane reflects, seen from the pixel's centre, over the glossGrid^2 points of
// the pane's lobe. Those are marched only where one of a coarse grid of paneCoarse^2 points over the
// lobe widened paneWiden times meets a lamp: the lobe is narrow (some 10 pixels across on the pane)
// and few pane pixels see a lamp near it. Every point of the lobe from every pane pixel took three
// times the surface features' time; the pixel's own positions change the lobe's share little.
const int paneCoarse = 4;
const float paneWiden = 1.5;
// The lamps' spheres, the scene's two wall lamps (h's frames undone), and their radius. A pane
// pixel whose widened lobe passes far from both marches none of its coarse grid: the coarse grid
// took two thirds of the light known exactly's time, and few pane pixels see a lamp near the lobe.
// They restate the lamps of `h` (centre (-.3, .03, .5) and radius .04 in its last frame): moved
// there and not here, the reflection's window of DenoiserFeatures loses its reflected light.
const vec3 lampCentre = vec3(1.0758765, .35161586, .25);
const float lampRadius = .04;

// Whether the widened lobe about `mirror` (unit) from the pane's point `pane` may meet a lamp: the
// coarse grid's directions lie within paneWiden sf[5].g of the mirror direction (bounce's vector is
// at most 1 long), and the test takes a fifth more than that and one and a half times the lamp's
// radius, for the march that ends near a lamp: the frame's features are the same bit for bit as
// with every pane pixel's coarse grid marched.
bool lobeNearLamp(vec3 pane, vec3 mirror)
{
    float spread = 1.2 * asin(paneWiden * sf[5].g);
    bool near = false;
    for (int side = 0; side < 2; side++) {
        vec3 toLamp = lampCentre * vec3(side == 0 ? 1. : -1., 1, 1) - pane;
        float d = length(toLamp);
        float seen = asin(min(1., 1.5 * lampRadius / d));
        near = near || acos(clamp(dot(toLamp / d, mirror), -1., 1.)) <= spread + seen;
    }
    return near;
}

// A direction about n from the point (e1, e2) of the unit square, by the tracer's own construction
// of its bounces (cd), with its unnormalised tangent frame, so that a grid of points draws the
// glossy bounces the passes draw at random.
vec3 bounce(vec3 n, float e1, float e2)
{
    float r = sqrt(e1), a = 6.2831853 * e2;
    vec3 p = mix(cross(n, vec3(1, 0, 0)), cross(n, vec3(0, 1, 0)), step(.5, abs(n.x)));
    return r * cos(a) * p + r * sin(a) * cross(n, p) + sqrt(1. - e1) * n;
}

// Whether the bounce from `hit` along q meets a lamp first, as the tracer's next surface (the
// march of a path's second surface, 32 steps).
bool meetsLamp(vec3 hit, vec3 q)
{
    vec2 r = march(hit + .015 * q, q, unknown(32));
    return r.x <= 16. && int(r.y) == 6;
}

// The sphere (centre, radius) of a lamp, from a point `hit` a view ray met on it, with the scene's
// own distance field at five points inside the lamp near there. Over a sphere the field is
// |x - c| - R exactly, so the squares of (f_i + R) less that of the first point are linear in c
// and R: four equations for four unknowns. (A step to the side of the hit across the field's
// gradient gave radii of 0.3 to 4 for the lamps' 0.04: the field near the hit is not the lamp's
// alone.) False when at too few of the points the lamp is the nearest surface.
bool lampSphere(vec3 hit, vec3 dir, out vec3 centre, out float radius)
{
    vec3 n = -dir;
    vec3 t1 = normalize(cross(n, abs(n.y) < .9 ? vec3(0, 1, 0) : vec3(1, 0, 0))), t2 = cross(n, t1);
    // The points, relative to the hit, on and beside the view ray beyond it: the first five of these
    // inside the lamp at which the lamp is the nearest surface (the wall it is set in passes through
    // it).
    // Over much of a lamp's disc the deeper points lie nearer the wall than the lamp's surface
    // (2 or 3 of the first nine are the lamp's there); the nine after them, shallower and closer
    // together, find the lamp. Without them no sphere was found there, and a pixel whose search fell
    // there kept none of the lamp's light on its surface: the light taken out stopped dead some 3
    // pixels from the disc where it should fade out over 10, and the filter drew that step as a
    // bright ring around the lamp. Where the first nine serve, the sphere is the same as before.
    int candidates = unknown(18);
    vec3 c[18] = vec3[18](-.02 * n, -.005 * n, -.02 * n + .02 * t1, -.02 * n - .02 * t1,
                                          -.02 * n + .02 * t2, -.02 * n - .02 * t2, -.01 * n + .015 * (t1 + t2),
                                          -.01 * n + .015 * (t1 - t2), -.01 * n - .015 * (t1 + t2),
                                          -.005 * n + .01 * t1, -.005 * n - .01 * t1, -.005 * n + .01 * t2,
                                          -.005 * n - .01 * t2, -.002 * n, -.004 * n + .004 * t1,
                                          -.004 * n - .004 * t1, -.004 * n + .004 * t2, -.004 * n - .004 * t2);
    vec3 y[5];
    float f[5];
    int found = 0;
    for (int i = 0; i < candidates && found < 5; i++) {
        vec2 v = h(hit + c[i], 1);
        if (int(v.y) == 6) {
            y[found] = c[i];
            f[found] = v.x;
            found++;
        }
    }
    if (found < 5)
        return false;
    mat4 m;
    vec4 rhs;
    for (int i = 1; i < 5; i++) {
        // GLSL matrices are indexed by column: row i - 1 is m[c][i - 1].
        vec3 dy = 2. * (y[i] - y[0]);
        m[0][i - 1] = dy.x;
        m[1][i - 1] = dy.y;
        m[2][i - 1] = dy.z;
        m[3][i - 1] = 2. * (f[i] - f[0]);
        rhs[i - 1] = dot(y[i], y[i]) - dot(y[0], y[0]) - f[i] * f[i] + f[0] * f[0];
    }
    if (abs(determinant(m)) < 1e-12)
        return false;
    vec4 cr = inverse(m) * rhs;
    radius = cr.w;
    centre = hit + cr.xyz;
    return radius > 0. && radius < 1.;
}

// The lamps' light that the surface at `hit` (normal n, seen along view, material id) passes on
// after one bounce, per unit of its albedo: the tracer's diffuse bounce (cosine-weighted) by
// directions toward the lamp's sphere, each tested with the tracer's own march, and its glossy
// bounce over a grid of its narrow lobe, in the shares its material table gives them. The grids'
// points are dealt among the positionGrid^2 positions of a pixel, so that each position (number k)
// takes a spread share of every grid: point (i, j) of a grid of side g goes to position
// (i + m j) mod positionGrid^2, m 5 for the sphere's grid and 3 for the lobe's.
float lampBounces(int k, vec3 hit, vec3 n, vec3 view, int id, vec3 centre, float radius)
{
    const int count = positionGrid * positionGrid;
    float sum = 0.;
    for (int r = 0; r < unknown(lampGrid + glossGrid); r++) {
        bool diffuse = r < lampGrid;
        int j = diffuse ? r : r - lampGrid, side = diffuse ? lampGrid : glossGrid;
        int i = ((k - (diffuse ? 5 : 3) * j) % count + count) % count;
        vec3 toLamp = centre - hit;
        float d = length(toLamp);
        if (i >= side || (diffuse ? sf[id].d == 0. || d <= radius : sf[id].d == 1.))
            continue;
        vec3 q;
        float weight;
        if (diffuse) {
            // Uniform over the cone the sphere fills: solid angle 2 pi (1 - cos of its half angle).
            float rim = sqrt(1. - radius * radius / (d * d));
            float c = 1. - (float(i) + .5) / float(lampGrid) * (1. - rim), a = 6.2831853 * (float(j) + .5) / float(lampGrid);
            vec3 w = toLamp / d;
            vec3 t = normalize(cross(w, abs(w.y) < .9 ? vec3(0, 1, 0) : vec3(1, 0, 0)));
            q = c * w + sqrt(max(1. - c * c, 0.)) * (cos(a) * t + sin(a) * cross(w, t));
            weight = sf[id].d * dot(q, n) * 2. * (1. - rim) / float(lampGrid * lampGrid);
        } else {
            q = normalize(reflect(view, n));
            q = q + bounce(q, (float(i) + .5) / float(glossGrid), (float(j) + .5) / float(glossGrid)) * sf[id].g;
            weight = (1. - sf[id].d) / float(glossGrid * glossGrid);
        }
        if (weight > 0.) {
            if (meetsLamp(hit, q))
                sum += weight;
        }
    }
    return sum;
}

// The light of the pixel known exactly, which the filter leaves out of its input and adds back,
// and in alpha the share of the pixel the lamps cover. Both are 0 away from lamps and their
// reflection in the pane.
// - The lamps' light that reaches the camera straight (through the pane, as the features see it),
//   over a grid of sub-pixel positions, where the pixel or a neighbour met a lamp.
// - Near a lamp, its light that the first surface passes on after one bounce (lampBounces), times
//   the albedo, over a grid of sub-pixel positions (one that meets a lamp brings none). Beside a
//   lamp the surface's light falls steeply (the wall in its shadow, its grazing rays) where nothing
//   else tells the pixels apart; what is left once this is taken out is smooth there. It changes
//   by half within a pixel there: over the positions of the first 8 or 32 passes its average
//   missed the pixel's by a fifth or more.
// - Where the pixel's centre sees the pane first, the lamps' light it reflects: the tracer takes the
//   pane's reflection on a tenth of its paths (1 - its diffuse share), of albedo 1, in its glossy
//   lobe, and such a path that meets a lamp next ends there. Its light, 8 or nothing a pass, was
//   spread by the filter into the dark glass beside the reflection, whose features are the glass's
//   on both sides of the reflection's edge.
// The shares of the positions that met a lamp around the pixel are the alpha of the surface
// features, drawn first over the region and directReach pixels around it, and read through what
// each row holds near the pixel (features_reach.frag). The pane's reflection is fm 1's, drawn
// over the pixels within one of a surface position that met the pane first; the rest fm 2's, drawn
// over the pixels within directReach of a lamp share only, which adds the pane's part of the same
// pixel (fk). Every view ray of a part goes through one call of firstSurface, in one loop: the
// driver writes out each call of the scene's functions, and a program with more of them, or with
// arrays of the positions' surfaces held across the bounces' marches, took over twice as long to
// build.
void knownLight()
{
    ivec2 p = ivec2(fragCoord.xy);
    float near = 0., most = 0.;
    int nearest = directReach + 1;
    ivec2 lampAt = ivec2(0);
    // The rows' reach (features_reach.frag) of the rows within directReach, on fr: the 21 x 21
    // lamp shares around the pixel in 21 reads, where reading them all took a third of this
    // program's time over the frame.
    for (int j = -directReach; j <= (fm == 2 ? directReach : -directReach - 1); j++) {
        int row = clamp(p.y + j, 0, int(fu.y) - 1);
        vec4 reach = texelFetch(fr, ivec2(p.x, row), 0);
        if (reach.x <= float(directReach)) {
            nearest = min(nearest, max(abs(j), int(reach.x)));
            if (abs(j) <= 1)
                near = max(near, reach.y);
            // The lamp is looked for where it covers the most; of equal shares, the lowest row's.
            if (reach.z > most) {
                most = reach.z;
                lampAt = ivec2(int(reach.w), row - p.y);
            }
        }
    }
    float taken = clamp(float(directReach + 1 - nearest) / float(directReach + 1 - directFull), 0., 1.);
    // The view rays: the search for the lamp's sphere in the pixel lampAt, the grid of the lamps'
    // share, then the positions of the surface, then the pane and its lobe.
    const int search = searchGrid * searchGrid, straight = emissionGrid * emissionGrid,
              count = positionGrid * positionGrid;
    float covered = 0., radius = 0.;
    vec3 bounced = vec3(0), centre = vec3(0);
    fs = 1.;
    u = vec3(fu.xy, fs);
    // The loop runs over the rays wanted only: the search where the light on the surface is taken
    // out, until it finds the sphere; the share's grid where a neighbour met a lamp; the surface's
    // positions once the sphere is found. On this driver a ray skipped inside the loop (by an if or
    // a continue) still paid for its march when no pixel beside it wanted it either: the window's
    // features took two and a half times as long.
    int searched = fm == 2 && taken > 0. ? search : 0, gridded = fm == 2 && near > 0. ? straight : 0, placed = 0;
    int mirrored = fm == 1 ? 1 + paneCoarse * paneCoarse + glossGrid * glossGrid : 0;
    float reflected = 0.;
    vec3 pane = vec3(0), mirror = vec3(0);
    for (int k = 0; k < searched + gridded + placed + mirrored; k++) {
        bool searching = fm == 2 && k < searched, cover = fm == 2 && !searching && k < searched + gridded;
        bool mirroring = fm == 1;
        int at = searching ? k : cover ? k - searched : mirroring ? 0 : k - searched - gridded;
        int side = searching ? searchGrid : cover ? emissionGrid : mirroring ? 1 : positionGrid;
        vec2 position = (vec2(at % side, at / side) + .5) / float(side) + (searching ? vec2(lampAt) : vec2(0));
        vec3 ro, a, n, hit;
        vec3 dir = viewRay(position, ro);
        // A mirrored ray: number `ray` of the widened lobe's coarse grid first, then of the lobe's.
        int ray = k - searched - gridded - placed - 1, lobe = ray - paneCoarse * paneCoarse;
        if (mirroring && ray >= 0) {
            bool coarse = lobe < 0;
            int point = coarse ? ray : lobe, side = coarse ? paneCoarse : glossGrid;
            vec2 e = (vec2(point % side, point / side) + .5) / float(side);
            dir = mirror + bounce(mirror, e.x, e.y) * sf[5].g * (coarse ? paneWiden : 1.);
            ro = pane + .015 * dir;
        }
        float d;
        bool lamp;
        int id;
        firstSurface(ro, dir, mirroring ? (ray < 0 ? firstPane : 1) : searching || cover ? 1 : 0,
                     mirroring && ray >= 0 ? 32 : 64, a, n, d, lamp, hit, id);
        bool lampNear = lamp && ray >= 0 && lobe < 0;
        if (cover) {
            covered += lamp ? 1. : 0.;
        } else if (searching) {
            if (lamp && lampSphere(hit, dir, centre, radius)) {
                placed = count;
                k = searched - 1;
            }
        } else if (mirroring) {
            if (ray < 0) {
                pane = hit;
                mirror = normalize(reflect(dir, n));
                if (id != 5 || !lobeNearLamp(pane, mirror))
                    k += mirrored;
            }
            reflected += lobe >= 0 && lamp ? 1. : 0.;
            // A point of the widened lobe near a lamp: the lobe's own points from the next ray.
            if (lampNear)
                k = searched + gridded + placed + paneCoarse * paneCoarse;
            else if (lobe == -1)
                k += mirrored;
        } else if (!lamp && id > 0) {
            bounced += a * lampBounces(at, hit, n, dir, id, centre, radius);
        }
    }
    float share = covered / float(straight);
    // Away from the lamps the lamps' part adds nothing, so the pane's is the whole there.
    vec3 paneLight = fm == 1 ? (1. - sf[5].d) * reflected / float(glossGrid * glossGrid) * sf[6].c
                             : texelFetch(fk, p, 0).rgb;
    fa = vec4(fm == 1 ? paneLight : (share + taken * bounced) * sf[6].c + paneLight, share);
}

void main()
{
    ivec2 at = ivec2(gl_FragCoord.xy), block = (at / 4 * fq) % fp.zw;
    vec2 pixel = fm != 0 || fl == 1 ? texelFetch(fx, at, 0).xy : vec2(fp.xy + 4 * block + at % 4);
    fragCoord = vec4(pixel + .5, gl_FragCoord.zw);
    uv = fragCoord.xy / fu.xy;
    if (fm != 0)
        knownLight();
    else
        surfaceFeatures();
}
