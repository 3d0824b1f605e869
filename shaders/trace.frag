#version 460
// The path tracer: one light path per pixel and pass, added to the pixel's running sum.
// The scene is a signed distance field (h), found by an over-relaxed sphere tracer (is) and lit
// only by what the paths meet: the glowing sky shell and the wall lamps.
//
// Floats follow the written expressions on purpose: the order of candidates settles ties, and a
// few surfaces (the floor against the floor face of the walls) win only through the rounding of
// the constants as they stand here.

uniform vec3 u;           // (render width, render height, pass count from 1)
uniform sampler2D fr;     // unit 0: the sum of the earlier samples
uniform sampler2D fn;     // unit 1: the glyph atlas (R distance, G coverage)
out vec3 c;               // the pixel's new sum

// Both are set first thing in main; the zero start only keeps the compiler's report clean.
vec2 uv = vec2(0);        // pixel centre over the unit square, also its own texel in fr
float fs = 0.;            // the pass count: it seeds every random draw of the pass

// Material: diffuse probability, gloss spread, emissive flag, colour.
struct mt { float d; float g; float e; vec3 c; };
const mt sf[10] = mt[10](
    mt(1., 0., 1., vec3(0)),              // 0 sky shell (sky rule)
    mt(.8, .07, 0., vec3(.5, .26, .16)),  // 1 panelling (wood rule)
    mt(1., 0., 0., vec3(.5, .1, .16)),    // 2 upholstery (fabric rule)
    mt(1., 0., 0., vec3(0)),              // 3 terrain (terrain rule)
    mt(1., 0., 0., vec3(.4, .4, .46)),    // 4 floor
    mt(.9, .02, 0., vec3(1)),             // 5 glass
    mt(1., 0., 1., vec3(10, 8, 2)),       // 6 lamp
    mt(.4, .2, 0., vec3(.6)),             // 7 metal
    mt(1., 0., 0., vec3(.05)),            // 8 dark
    mt(.8, .05, 0., vec3(.86, .11, .11))  // 9 red
);

// Keep the nearer candidate; on a tie the earlier one keeps its material.
#define x(a) if ((a).x < r.x) r = (a);
// Turn two coordinates by -a, so what is built in the new frame stands turned by +a.
#define q(p, a) (mat2(cos(a), -sin(a), sin(a), cos(a)) * (p))
// Triangle wave: 0.5 at whole numbers, 0 halfway between.
#define t(p) abs((p) - floor(p) - .5)

// Two-layer noise in [0, 1]; the second layer is turned off the axes and off the first.
float v(vec3 p)
{
    float d = dot(t(.15 * p + t(.075 * p.yzx)), vec3(.444));
    p = 1.5773 * p;
    p.yz = .866 * vec2(p.y + p.z, p.z - p.y);
    p.xz = .866 * vec2(p.x + p.z, p.z - p.x);
    d = d + dot(t(.225 * p + t(.1125 * p.yzx)), vec3(.222));
    return abs(d - .5) * 1.9 + (1. - abs(sin(9. * d))) / 20.;
}

// Terrain height: three octaves of the noise.
float tr(vec3 p)
{
    float a = 7., f = .1, r = 0.;
    for (float i = 0.; i < 3.; i++) {
        r += v(p * f) * a;
        f *= 2.;
        a *= .5;
    }
    return r;
}

// Extrudes the 2-D distance d of a cross-section in xy along z, half depth h.
float ex(vec3 p, float d, float h)
{
    vec2 w = vec2(d, abs(p.z) - h);
    return min(max(w.x, w.y), 0.) + length(max(w, 0.));
}

// Wood: rings and fine grain per block of panelling, 0 on the joints every 1/8 unit along x.
float wd(vec3 p)
{
    vec3 p0 = p;
    p = 1.6 * p;
    p.y = .5 * p.y;
    p = p + floor(5. * p);
    float f = smoothstep(0., .05, fract(5. * p.x));
    p = sin(4.3 * p + cos(6.7 * p.yzx));
    float n = dot(p + .03 * sin(13. * p), vec3(3));
    float g = 1. - abs(dot(sin(120.5 * p0 + 6.283 * n + sin(121.3 * p0.zxy)), vec3(.333)));
    n = fract(n + .1 * fract(4. * n));
    n = min(n, 6. * n * (1. - n));
    return (.85 * n + .2 * g) * f;
}

// Sky colour for a ray direction (not normalised here), with the sun above and behind the camera.
vec3 bg(vec3 q)
{
    q.xz = q(q.xz, 2.1);
    float k = max(0., dot(q, normalize(vec3(-1, .5, .2))));
    return vec3(.11, .19, .3) + .1 * q + vec3(.84, .79, .26) / 2. * (.2 * k + 2. * k * k);
}

// Fabric colour from atlas cell i; one unit of p.x spans the cell, p.y wraps every unit.
// Level 0 is asked for explicitly: the lookup sits in non-uniform control flow.
vec3 fc(vec2 p, int i)
{
    float offs = .25 * i;
    p.x = p.x + offs;
    p.x = offs + mod(.25 * p.x, .25);
    return mix(vec3(.25, .05, .08), vec3(.5, .1, .16), textureLod(fn, p, 0.).y);
}

// Tri-planar blend of the fabric, weighted by the normal q.
vec3 t3(vec3 p, vec3 q, int i)
{
    q = max(abs(q), .001);
    q = q / (q.x + q.y + q.z);
    return fc(p.zy, i) * q.x + fc(-p.zx, i) * q.y + fc(p.xy, i) * q.z;
}

// Exact signed distance to the box of half extents b about the origin.
float bx(vec3 p, vec3 b)
{
    vec3 q = abs(p) - b;
    return length(max(q, 0.)) + min(max(q.x, max(q.y, q.z)), 0.);
}

// A sign in relief: atlas cell i - 1 cut into a square of side s (local x from -s/2 to s/2,
// y from 0 to s), the glyph band scaled by d, half depth h in sign units.
float m(vec3 p, float d, float s, float h, int i)
{
    float B = bx(p - vec3(0, s / 2., 0), vec3(s / 2., s / 2., h));
    float e = d * (textureLod(fn, vec2(.25 * (p.x / s) + .25 * i - .25 / 2., p.y / s), 0.).x - .005);
    vec2 w = vec2(e, abs(p.z / s) - h);
    return max(B, (min(max(w.x, w.y), 0.) + length(max(w, 0.))) * s);
}

// The scene: (signed distance, material id) of the nearest surface. The exterior moves along x
// with the pass count; the compartment is only formed where its box is nearer than the exterior.
vec2 h(vec3 p, int i)
{
    vec2 r = vec2(16);
    x(vec2(abs(bx(p, vec3(8, 4, 12))) - .1, 0));

    float trainmove = mod(u.z, 100.) * .002;
    vec3 b = p - vec3(trainmove, 0, 3);
    x(vec2(bx(b, vec3(.04, 1, .04)), 8));
    b.x = mod(b.x / 2., 1.) - .5;
    b.y = b.y - .7;
    float e = abs(b.y - b.x * b.x) - .01;
    x(vec2(ex(b, e, .01), 8));

    b = p - vec3(trainmove, -1, 0);
    b.x = b.x + 38.;
    x(vec2(b.y - tr(b) * smoothstep(0., 10., abs(p.z)), 3));

    if (bx(p, vec3(2, 1, 1)) < r.x) {
        float w = wd(p);
        w = w * w * .0002;
        float s = cos(5. * p.z);
        float od, d;

        // outer walls: wood faces, metal where the window openings cut them
        b = p - vec3(0, .2, 0);
        od = abs(bx(p, vec3(2, .8, 1))) - .03;
        d = max(od, -(bx(b, vec3(.46, .3, 10)) - .1));
        x(vec2(d + w, d == od ? 1 : 7));
        // transoms and mullions
        b = p - vec3(0, .35, 0);
        b.z = abs(b.z) - 1.;
        x(vec2(bx(b, vec3(1, .02, .01)), 7));
        b.y = b.y - .2;
        x(vec2(bx(b, vec3(.01, .2, .01)), 7));
        // partition panels with their glazed openings
        b = p - vec3(0, .2, .5);
        b.x = abs(b.x) - .7;
        od = bx(b, vec3(.35, 1, .02));
        d = max(od, -(bx(b - vec3(-.05, .08, 0), vec3(.2, .37, 1)) - .04));
        x(vec2(d + w, d == od ? 1 : 7));
        // dividers
        b = b - vec3(.4, -.8, -.75);
        x(vec2(bx(b, vec3(.05, 2, .75)) + w, 1));
        // partition pads
        x(vec2(bx(b - vec3(-.4, .2, .75), vec3(.25, .2, .01)) - .04, 2));
        // seat cushions, backrests, headrests: each frame builds on the one before
        b = b - vec3(-.4, .1, 0);
        b.xy = q(b.xy, -.03);
        x(vec2(bx(b, vec3(.3, .08 - .015 * s, .68)) - .02, 2));
        b = b - vec3(.4, .1, 0);
        b.xy = q(b.xy, -1.8);
        b = b - vec3(-.03, -.12, 0);
        x(vec2(bx(b, vec3(.3, .1 - .02 * s, .68)) - .02, 2));
        b.xy = q(b.xy, .3);
        b = b - vec3(-.4, .08, 0);
        x(vec2(bx(b, vec3(.1, .1 - .01 * s, .69)) - .04, 2));
        // wall lamps
        x(vec2(length(b - vec3(-.3, .03, .5)) - .04, 6));
        // door: the large opening is wood-faced, only the slot is metal
        b = p - vec3(-.05, 0, .53);
        d = bx(b, vec3(.35, 1, .01));
        b.y = b.y - .25;
        d = max(d, -(bx(b, vec3(.26, .42, 1)) - .01));
        od = d;
        d = max(d, -(bx(b - vec3(.3, 0, 0), vec3(.01, .05, .01)) - .01));
        x(vec2(d + w, d == od ? 1 : 7));
        // lettering and symbol, turned half about the vertical to read from the corridor
        b = p - vec3(-.05, -.35, .52);
        b.xz = q(b.xz, acos(-1.));
        x(vec2(m(b, .03, .3, .001, 1), 8));
        b.y = b.y - .3;
        x(vec2(m(b, .03, .1, .001, 3), 9));
        // luggage racks: the rail before the repetition along z, the rods after it
        b = p - vec3(0, .45, .5);
        b.x = abs(b.x) - 1.;
        b.xy = q(b.xy, -.2);
        float ra = bx(b - vec3(-.3, 0, 0), vec3(.01, .01, 1));
        b.z = mod(b.z + .075, .15) - .075;
        float ro = bx(b, vec3(.3, .005, .005));
        x(vec2(max(min(ra, ro), bx(p, vec3(2, 1, .35))), 7));
        // glass, set back into the door
        b = p - vec3(0, 0, .5);
        if (abs(b.x) < .4)
            b.z = b.z - .03;
        x(vec2(bx(b, vec3(1, 1, .001)), 5));
        // floor and its studs
        b = p;
        d = p.y + .77;
        b.xz = mod(b.xz + .02, .04) - .02;
        b = b - vec3(0, -.777, .01);
        d = min(d, length(b) - .01);
        x(vec2(max(d, bx(p, vec3(2, 1, 1))), 4));
    }
    return r;
}

// Unit normal from central differences; it points where the field grows, whatever the ray.
vec3 nn(vec3 p)
{
    vec2 e = vec2(.003, 0);
    return normalize(vec3(h(p + e.xyy, 1).x - h(p - e.xyy, 1).x,
                          h(p + e.yxy, 1).x - h(p - e.yxy, 1).x,
                          h(p + e.yyx, 1).x - h(p - e.yyx, 1).x));
}

// Over-relaxed sphere tracing along p + q t. The first step found to have jumped past a surface
// is partly taken back and the march goes on with plain steps; it stops when the distance falls
// below a fixed fraction of t, and a march out of steps counts as a hit where it ended.
vec2 is(vec3 p, vec3 q, int iii)
{
    float t = 0., o = 1.2, c = 0., d = 0., k = .1 / u.y;
    int n = iii == 0 ? 64 : 32;
    while (n > 0) {
        float f = h(p + q * t, iii).x;
        float r = abs(f);
        bool fail = o > 1. && r + c < d;
        if (fail) {
            d = d - o * d;
            o = 1.;
        } else {
            d = o * f;
        }
        c = r;
        // at t = 0 the relative error is infinite: the first position never stops the march
        float e = t == 0. ? 1e30 : r / t;
        if ((!fail && e < k) || t > 16.)
            break;
        t = t + d;
        n = n - 1;
    }
    return vec2(t, h(p + q * t, iii).y);
}

// A number in [0, 1) from the pixel (through gl_FragCoord, its depth included) and the seed d.
float r1(vec3 p, float d)
{
    return fract(sin(dot(gl_FragCoord.xyz + d, p)) * 43758.5453 + d);
}

vec2 r2(vec3 p)
{
    return vec2(r1(vec3(1), p.x + p.z), r1(vec3(1), p.y + p.z));
}

// A direction in the hemisphere around n, cosine-like; not normalised, its length lies in [0.5, 1].
vec3 cd(vec3 n, float e)
{
    float d = r1(vec3(12.9898, 78.233, 151.7182), e);
    float v = r1(vec3(63.7264, 10.873, 623.6736), e);
    float r = sqrt(d), a = 6.2831853 * v;
    vec3 p = mix(cross(n, vec3(1, 0, 0)), cross(n, vec3(0, 1, 0)), step(.5, abs(n.x)));
    return r * cos(a) * p + r * sin(a) * cross(n, p) + sqrt(1. - d) * n;
}

// One light path of up to eight surfaces; only paths that end on the sky or a lamp bring light.
vec3 pt(vec3 p, vec3 q)
{
    vec3 a = vec3(1);
    for (int i = 0; i < 8; i++) {
        vec2 r = is(p, q, i);
        if (r.x > 16.)
            return vec3(0);
        vec3 H = p + q * r.x;
        vec3 n = nn(H);
        int id = int(r.y);
        // no surface of the scene reports another id; one that did would read outside the table
        if (id < 0 || id > 9)
            return vec3(0);
        vec3 s = sf[id].c;
        if (id == 1) {
            float w = wd(H);
            s = .2 * mix(vec3(.5, .15, .025), vec3(.75, .3, .1) * 2., .25 * w + .75) * (.2 * w + .8);
        } else if (id == 0) {
            s = bg(q) * 4.;
        } else if (id == 3) {
            float y = H.y / 2.;
            s = mix(vec3(.14, .16, .2) * .25, vec3(.1, .2, .07) * .5, clamp(n.y * n.y * n.y * n.y, 0., 1.))
                * max(1., 2. * (y * y));
        } else if (id == 2) {
            s = t3(H * 15., n, 3);
        }
        if (sf[id].e > 0.)
            return a * s;
        if (r1(vec3(1), uv.x + uv.y + fs + i) < sf[id].d) {
            // glass lets the diffuse branch straight through the pane
            if (id != 5)
                q = cd(n, fs * 27.433727);
        } else {
            q = normalize(reflect(q, n));
            q = q + cd(q, fs * 9.312 + i) * sf[id].g;
        }
        p = H + .015 * q;
        a = a * s;
    }
    return vec3(0);
}

// The running sum plus the new sample. A sample that is not finite (a degenerate normal, say)
// would ruin the pixel's sum for the rest of the run, so it is left out of this pass. One sum of
// magnitudes against a bound: NaN or infinity in any channel makes it false. Three separate
// comparisons would not do: the compiler merges them into one test of the largest channel, and
// the largest of 0.5 and NaN is 0.5.
vec3 ac(vec3 s, vec3 o)
{
    return abs(s.x) + abs(s.y) + abs(s.z) < 1e30 ? s + o : o;
}

void main()
{
    uv = gl_FragCoord.xy / u.xy;
    fs = u.z;
    vec2 ns = r2(vec3(uv.x, uv.y, fs));
    vec2 uv2 = (2. * (gl_FragCoord.xy + ns) - u.xy) / u.y;
    vec3 ro = vec3(-.7, .1, -.8);
    vec3 ww = normalize(vec3(1, -.2, 4) - ro);
    vec3 uu = normalize(cross(vec3(0, 1, 0), ww));
    vec3 vv = normalize(cross(ww, uu));
    vec3 s = pt(ro, normalize(2. * uv2.x * uu + 2. * uv2.y * vv + 3.5 * ww));
    c = ac(s, texture(fr, uv).rgb);
}
