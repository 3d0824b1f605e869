// The features of the first surface the camera sees, from the path tracer's own scene functions.
// This text is appended to the path tracer's, in which `main` is renamed, the pass-count uniform
// `u` becomes a plain variable and the sum's output `c` takes location 0: the scene moves with
// u.z, so every sub-pixel position is looked at with the pass number that drew it.
#undef x
#undef q
#undef t

uniform vec3 fu;                   // (render width, render height, sub-pixel positions averaged)
layout(location = 1) out vec4 fo;  // mean normal and mean distance along the view ray

// What a path's throughput is multiplied by at a surface, by pt's own colour rules. Lamps and sky
// bring light rather than pass it on: their albedo is 1, so their light is filtered as it is.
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
// only the light's own weight steers the filter.
void firstSurface(vec3 p, vec3 dir, out vec3 albedo, out vec3 normal, out float dist)
{
    albedo = vec3(1);
    normal = -dir;
    dist = 20.;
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
        normal = nn(hit);
        albedo = albedoAt(id, hit, normal);
        dist = travelled + r.x;
        return;
    }
}

void main()
{
    uv = gl_FragCoord.xy / fu.xy;
    vec3 albedo = vec3(0), normal = vec3(0);
    float dist = 0.;
    int count = int(fu.z);
    // The camera and the sub-pixel draw of the path tracer's main, for passes 1 to count.
    for (int k = 1; k <= count; k++) {
        fs = float(k);
        u = vec3(fu.xy, fs);
        vec2 ns = r2(vec3(uv.x, uv.y, fs));
        vec2 uv2 = (2. * (gl_FragCoord.xy + ns) - fu.xy) / fu.y;
        vec3 ro = vec3(-.7, .1, -.8);
        vec3 ww = normalize(vec3(1, -.2, 4) - ro);
        vec3 uu = normalize(cross(vec3(0, 1, 0), ww));
        vec3 vv = normalize(cross(ww, uu));
        vec3 a, n;
        float d;
        firstSurface(ro, normalize(2. * uv2.x * uu + 2. * uv2.y * vv + 3.5 * ww), a, n, d);
        albedo += a;
        normal += n;
        dist += d;
    }
    c = albedo / fu.z;
    fo = vec4(normal / fu.z, dist / fu.z);
}
