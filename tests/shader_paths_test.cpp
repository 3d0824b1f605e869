// Random numbers, the direction sampler, the marcher, normals, the integrator, the camera and the
// picture, evaluated with the shipped shader text.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "shader_harness.h"

namespace {

using harness::cases;
using harness::lit;
using harness::runRow;
using harness::v3;
using harness::Vec3;

Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
Vec3 normalize(Vec3 a)
{
    float l = std::sqrt(dot(a, a));
    return {a.x / l, a.y / l, a.z / l};
}

const Vec3 cameraOrigin = {-0.7f, 0.1f, -0.8f};

class ShaderPaths : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(harness::start());
        harness::fillSum(0, 0, 0);
    }
};

TEST_F(ShaderPaths, RandomNumbersStayInZeroToOneAtEveryPixelAndSeed)
{
    // Each pixel of a 256 x 4 block folds 400 draws of every weight vector into (min, max).
    std::string body = R"(
vec3 test(int k)
{
    float lo = 1., hi = 0.;
    for (int s = 0; s < 400; s++) {
        float d = float(s) * 1.37 + 1.;
        float a = r1(vec3(1), d);
        float b = r1(vec3(12.9898, 78.233, 151.7182), d * 27.433727);
        float e = r1(vec3(63.7264, 10.873, 623.6736), d * 9.312 + 7.);
        lo = min(lo, min(a, min(b, e)));
        hi = max(hi, max(a, max(b, e)));
    }
    return vec3(lo, hi, 0);
}
)";
    unsigned prog = harness::program(body);
    ASSERT_NE(prog, 0u);
    std::vector<float> rgb = harness::run(prog, {700, 300, 256, 4}, 3);
    float lo = 1, hi = 0;
    for (size_t i = 0; i < rgb.size(); i += 3) {
        lo = std::min(lo, rgb[i]);
        hi = std::max(hi, rgb[i + 1]);
    }
    EXPECT_GE(lo, 0.f);
    EXPECT_LT(hi, 1.f);
    EXPECT_GT(hi, 0.99f) << "the draws should spread over the whole interval";
}

TEST_F(ShaderPaths, RandomNumbersReadTheFragmentDepth)
{
    // With weights (0, 0, 1) only the depth component is left: 0.5 for the host's rectangle.
    std::string body = cases({"r1(vec3(0, 0, 1), fs) - fract(sin(.5 + fs) * 43758.5453 + fs), 0, 0"});
    for (float pass : {1.f, 2.f, 77.f}) {
        std::vector<Vec3> got = runRow(body, 1, pass, 300, 200);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].x, 0.f) << "pass " << pass;
    }
}

// Past the first 1000 passes the host repeats the seed passes 1 to 1000 at another depth for every
// cycle of 1000. For that to add new samples, each random draw of the shader must come out
// unrelated between any two cycles' depths: at a small seed pass and at the largest, where the
// direction sampler's seeds leave the fewest bits.
TEST_F(ShaderPaths, EveryCycleDepthDrawsUnrelatedRandomNumbers)
{
    const char* draws[2] = {
        "vec3(r1(vec3(1), uv.x + fs), r1(vec3(1), uv.x + uv.y + fs + 5.),"
        " r1(vec3(12.9898, 78.233, 151.7182), fs * 27.433727))",
        "vec3(r1(vec3(63.7264, 10.873, 623.6736), fs * 27.433727),"
        " r1(vec3(12.9898, 78.233, 151.7182), fs * 9.312 + 2.), r1(vec3(63.7264, 10.873, 623.6736), fs * 9.312 + 2.))",
    };
    const char* names[6] = {"jitter", "branch choice", "diffuse radius", "diffuse angle", "glossy radius", "glossy angle"};
    const harness::Region block = {600, 400, 64, 32};
    const size_t n = (size_t)block.w * block.h;
    for (float seed : {3.f, 998.f}) {
        // values[draw][cycle] holds the draw at every pixel of the block
        std::vector<std::vector<std::vector<double>>> values(6, std::vector<std::vector<double>>(seedCycles));
        for (int prog = 0; prog < 2; prog++) {
            unsigned p = harness::program(std::string("vec3 test(int k) { return ") + draws[prog] + "; }\n");
            ASSERT_NE(p, 0u);
            for (int c = 0; c < seedCycles; c++) {
                float pass = (float)(c * seedCycle) + seed;
                ASSERT_EQ(seedPass(pass), seed);
                std::vector<float> rgb = harness::run(p, block, seed, seedDepth(pass));
                for (int k = 0; k < 3; k++) {
                    std::vector<double>& v = values[prog * 3 + k][c];
                    for (size_t i = 0; i < n; i++)
                        v.push_back(rgb[i * 3 + k]);
                }
            }
        }
        // Unrelated draws have a correlation of about 1/sqrt(n) = 0.022; 0.15 is seven times that.
        for (int d = 0; d < 6; d++) {
            std::vector<std::vector<double>>& v = values[d];
            std::vector<double> mean(seedCycles), spread(seedCycles);
            for (int c = 0; c < seedCycles; c++) {
                double m = 0, q = 0;
                for (double x : v[c])
                    m += x;
                m /= n;
                for (double& x : v[c]) {
                    x -= m;
                    q += x * x;
                }
                spread[c] = sqrt(q);
                ASSERT_GT(spread[c], 0.0) << names[d] << " does not vary over the block";
            }
            int related = 0;
            for (int a = 0; a < seedCycles; a++)
                for (int b = a + 1; b < seedCycles; b++) {
                    double dot = 0;
                    for (size_t i = 0; i < n; i++)
                        dot += v[a][i] * v[b][i];
                    double r = dot / (spread[a] * spread[b]);
                    if (fabs(r) > 0.15 && related++ < 5)
                        ADD_FAILURE() << names[d] << " at seed pass " << seed << ": the cycles at depths "
                                      << seedDepth((float)(a * seedCycle + 1)) << " and "
                                      << seedDepth((float)(b * seedCycle + 1)) << " correlate by " << r;
                }
            EXPECT_EQ(related, 0) << names[d] << " at seed pass " << seed;
        }
    }
}

TEST_F(ShaderPaths, DirectionSamplerStaysInTheHemisphereWithLengthHalfToOne)
{
    // Axis normals, diagonals, and |n.x| = 0.5 where the tangent switches.
    std::vector<std::array<float, 3>> normals = {
        {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1},
        {0.57735f, 0.57735f, 0.57735f}, {0.5f, 0.8660254f, 0}, {-0.5f, 0, 0.8660254f}, {0.49f, -0.87f, 0.05f},
    };
    for (auto& n : normals) {
        Vec3 u = normalize({n[0], n[1], n[2]});
        n = {u.x, u.y, u.z};
    }
    std::string body = harness::vec3Table("N", normals) + R"(
vec3 test(int k)
{
    float lo = 10., hi = 0., side = 1.;
    for (int s = 1; s <= 300; s++) {
        vec3 d = cd(N[k], float(s) * 27.433727);
        lo = min(lo, length(d));
        hi = max(hi, length(d));
        side = min(side, dot(d, N[k]));
    }
    return vec3(lo, hi, side);
}
)";
    std::vector<Vec3> got = runRow(body, (int)normals.size());
    ASSERT_EQ(got.size(), normals.size());
    // Not normalised: with the diagonal normal the tangent has length sqrt(2/3), and the
    // direction's length sqrt(1 - d / 3) goes down towards 0.816.
    EXPECT_LT(got[6].x, 0.83f);
    EXPECT_GT(got[6].x, 0.816f);
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(testing::Message() << "normal " << normals[i][0] << ", " << normals[i][1] << ", " << normals[i][2]);
        EXPECT_GE(got[i].x, 0.5f - 1e-5f);
        EXPECT_LE(got[i].y, 1.f + 1e-5f);
        EXPECT_GE(got[i].z, 0.f);
    }
}

TEST_F(ShaderPaths, MarcherEndsWhereItsRulesSay)
{
    // A grazing ray 0.001 above the flat ground never meets the stop test: it takes every step of
    // its budget, each 1.2 times the distance, and reports a hit where it ran out.
    const float skim = -0.999f + 1.f;
    struct Case {
        const char* what;
        Vec3 p, q;
        int bounce;
        float t, id, tol;
    };
    std::vector<Case> table = {
        {"slab 2 ahead: overshoot to 2.4, step back to 1.92, then plain steps to the face", {5.9f, 1, 0}, {1, 0, 0}, 0, 2.f, 0, 2e-4f},
        {"same ray at unit length hits the far wall at 13.9", {6, 2, 0}, {-1, 0, 0}, 0, 13.9f, 0, 2e-3f},
        {"at length 0.5 the cutoff t = 16 lies 8 units out: escape", {6, 2, 0}, {-0.5f, 0, 0}, 0, 16.f, -1, 0},
        {"origin inside a surface: one step back, a hit behind the origin", {8, 1, 0}, {1, 0, 0}, 0, -0.12f, 0, 1e-6f},
        {"origin exactly on a surface: every step is 0", {5, -1, 0}, {0, 1, 0}, 0, 0.f, 3, 0},
        {"camera ray runs out of its 64 steps", {3, -0.999f, 0}, {1, 0, 0}, 0, 64 * 1.2f * skim, 3, 2e-5f},
        {"later rays run out of their 32 steps", {3, -0.999f, 0}, {1, 0, 0}, 1, 32 * 1.2f * skim, 3, 1e-5f},
    };
    std::vector<std::string> exprs;
    for (const Case& c : table)
        exprs.push_back("is(" + v3(c.p) + ", " + v3(c.q) + ", " + std::to_string(c.bounce) + "), 0");
    std::vector<Vec3> got = runRow(cases(exprs), (int)exprs.size());
    ASSERT_EQ(got.size(), table.size());
    for (size_t i = 0; i < table.size(); i++) {
        if (table[i].id < 0) {
            EXPECT_GT(got[i].x, table[i].t) << table[i].what;
            continue;
        }
        EXPECT_NEAR(got[i].x, table[i].t, table[i].tol) << table[i].what;
        EXPECT_EQ(got[i].y, table[i].id) << table[i].what;
    }
}

TEST_F(ShaderPaths, NormalOfAFlatFaceIgnoresTheRay)
{
    // The +z face of the glass in a partition opening, clear of every edge.
    std::vector<Vec3> got = runRow(cases({"nn(vec3(.65, .3, .501))", "nn(vec3(-.65, .3, .501))"}), 2);
    ASSERT_EQ(got.size(), 2u);
    for (const Vec3& n : got) {
        EXPECT_NEAR(n.x, 0, 1e-6f);
        EXPECT_NEAR(n.y, 0, 1e-6f);
        EXPECT_NEAR(n.z, 1, 1e-6f);
    }
}

TEST_F(ShaderPaths, PathsEndOnEmittersOrNowhere)
{
    // Sky colour for the direction (1, 0, 0): turned by the sky's 2.1 radians first.
    Vec3 q = {std::cos(2.1f), 0, -std::sin(2.1f)};
    Vec3 sd = normalize({-1, 0.5f, 0.2f});
    float k = std::max(0.f, dot(q, sd));
    float sun = 0.2f * k + 2 * k * k;
    Vec3 sky = {4 * (0.11f + 0.1f * q.x + 0.42f * sun), 4 * (0.19f + 0.1f * q.y + 0.395f * sun),
                4 * (0.3f + 0.1f * q.z + 0.13f * sun)};
    // The left lamp is seen edge-on: aim at the part of it standing out of the divider.
    Vec3 left = normalize(Vec3{-1.043f, 0.348f, 0.236f} - cameraOrigin);
    Vec3 right = normalize(Vec3{1.08f, 0.35f, 0.25f} - cameraOrigin);
    struct Case {
        const char* what;
        std::string expr;
        Vec3 want;
        float tol;
    };
    std::vector<Case> table = {
        {"camera ray on the left lamp", "pt(" + v3(cameraOrigin) + ", " + v3(left) + ")", {10, 8, 2}, 0},
        {"camera ray on the right lamp", "pt(" + v3(cameraOrigin) + ", " + v3(right) + ")", {10, 8, 2}, 0},
        {"a ray from outside the sky shell leaves the scene", "pt(vec3(0, 50, 0), vec3(0, 1, 0))", {0, 0, 0}, 0},
        {"a first hit on the sky shell returns 4 bg of the ray", "pt(vec3(5, 1, 0), vec3(1, 0, 0))", sky, 2e-5f},
    };
    std::vector<std::string> exprs;
    for (const Case& c : table)
        exprs.push_back(c.expr);
    for (float pass : {1.f, 17.f}) {
        std::vector<Vec3> got = runRow(cases(exprs), (int)exprs.size(), pass);
        ASSERT_EQ(got.size(), table.size());
        for (size_t i = 0; i < table.size(); i++) {
            EXPECT_NEAR(got[i].x, table[i].want.x, table[i].tol) << table[i].what << " (pass " << pass << ")";
            EXPECT_NEAR(got[i].y, table[i].want.y, table[i].tol) << table[i].what << " (pass " << pass << ")";
            EXPECT_NEAR(got[i].z, table[i].want.z, table[i].tol) << table[i].what << " (pass " << pass << ")";
        }
    }
}

// Two-surface paths that end on the sky: the path's value divided by the sky's emission is the
// colour the first surface gave it. Case 2k returns that colour (or -1 when the path went
// elsewhere on this pass), case 2k + 1 the hit's (height, normal's y, material).
std::string firstSurfaceBody(const std::vector<std::array<float, 3>>& origins, const std::vector<std::array<float, 3>>& dirs)
{
    return harness::vec3Table("P", origins) + harness::vec3Table("D", dirs) + R"(
vec3 test(int k)
{
    vec3 p = P[k / 2], q = D[k / 2];
    vec2 r = is(p, q, 0);
    vec3 H = p + q * r.x;
    vec3 n = nn(H);
    int id = int(r.y);
    if (k % 2 == 1)
        return vec3(H.y, n.y, r.y);
    // the branch and the new direction as the integrator draws them on bounce 0
    vec3 d = normalize(reflect(q, n));
    d = d + cd(d, fs * 9.312) * sf[id].g;
    if (r1(vec3(1), uv.x + uv.y + fs) < sf[id].d)
        d = cd(n, fs * 27.433727);
    vec2 e = is(H + .015 * d, d, 1);
    if (e.x > 16. || e.y != 0.)
        return vec3(-1);
    return pt(p, q) / (bg(d) * 4.);
}
)";
}

TEST_F(ShaderPaths, SurfaceColourRules)
{
    // Wood at x = 0 (the outer face of the back wall), flat ground, and hillside ground at
    // several heights, each shot at from straight ahead or straight above.
    std::vector<std::array<float, 3>> origins = {{0, -0.5f, -1.1f}, {5, -0.5f, 0}, {0.3f, 3.8f, 11}, {-3, 3.8f, -10.5f},
                                                 {6, 3.8f, 11.5f}, {-5, 3.8f, 11}, {2, 3.8f, -11.5f}};
    std::vector<std::array<float, 3>> dirs = {{0, 0, 1}, {0, -1, 0}, {0, -1, 0}, {0, -1, 0}, {0, -1, 0}, {0, -1, 0}, {0, -1, 0}};
    std::string body = firstSurfaceBody(origins, dirs);
    int n = (int)origins.size() * 2;
    int woodChecked = 0, groundChecked = 0;
    for (float pass = 1; pass <= 12; pass++) {
        std::vector<Vec3> got = runRow(body, n, pass, 100, 100);
        ASSERT_EQ((int)got.size(), n);
        for (size_t c = 0; c < origins.size(); c++) {
            Vec3 colour = got[2 * c], hit = got[2 * c + 1];
            if (colour.x < 0)
                continue;  // this pass's path met something other than the sky
            SCOPED_TRACE(testing::Message() << "case " << c << " pass " << pass);
            if (c == 0) {
                // w = 0 where x is 0: 0.2 x mix(...) x 0.8, red exactly 0.2
                ASSERT_EQ(hit.z, 1);
                EXPECT_NEAR(colour.x, 0.2f, 2e-6f);
                EXPECT_NEAR(colour.y, 0.2f * (0.15f * 0.25f + 0.6f * 0.75f) * 0.8f, 2e-6f);
                EXPECT_NEAR(colour.z, 0.2f * (0.025f * 0.25f + 0.2f * 0.75f) * 0.8f, 2e-6f);
                woodChecked++;
                continue;
            }
            ASSERT_EQ(hit.z, 3);
            // steep ground is grey-blue, flat ground green; above height sqrt(2) it brightens
            float ny4 = std::min(1.f, hit.y * hit.y * hit.y * hit.y);
            float bright = std::max(1.f, 2 * (hit.x / 2) * (hit.x / 2));
            Vec3 want = {(0.035f * (1 - ny4) + 0.05f * ny4) * bright, (0.04f * (1 - ny4) + 0.1f * ny4) * bright,
                         (0.05f * (1 - ny4) + 0.035f * ny4) * bright};
            EXPECT_NEAR(colour.x, want.x, 2e-5f * bright);
            EXPECT_NEAR(colour.y, want.y, 2e-5f * bright);
            EXPECT_NEAR(colour.z, want.z, 2e-5f * bright);
            if (c == 1) {
                EXPECT_EQ(hit.x, -1.f);
                EXPECT_NEAR(colour.y, 0.1f, 1e-6f) << "flat ground is not brightened";
            }
            groundChecked++;
        }
    }
    EXPECT_GT(woodChecked, 0) << "no pass sent the wood path to the sky";
    EXPECT_GT(groundChecked, 3) << "too few ground paths reached the sky";
}

TEST_F(ShaderPaths, NonFiniteSampleLeavesTheSumAlone)
{
    // The sample comes from the fr texture, so the compiler cannot see it is not finite.
    std::string body = cases({"ac(texture(fr, uv).rgb, vec3(1, 2, 3))"});
    struct Case {
        const char* what;
        float value;
        Vec3 want;
    };
    std::vector<Case> table = {
        {"NaN sample", NAN, {1, 2, 3}},
        {"infinite sample", INFINITY, {1, 2, 3}},
        {"huge but finite sample is kept", 1e29f, {1e29f, 1e29f, 1e29f}},
        {"ordinary sample is added", 0.5f, {1.5f, 2.5f, 3.5f}},
    };
    for (const Case& c : table) {
        harness::fillSum(c.value, c.value == 0.5f ? 0.5f : c.value, c.value);
        std::vector<Vec3> got = runRow(body, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_FLOAT_EQ(got[0].x, c.want.x) << c.what;
        EXPECT_FLOAT_EQ(got[0].y, c.want.y) << c.what;
        EXPECT_FLOAT_EQ(got[0].z, c.want.z) << c.what;
    }
    // One bad channel is enough to drop the whole sample, whichever it is.
    for (int bad = 0; bad < 3; bad++) {
        float v[3] = {0.5f, 0.5f, 0.5f};
        v[bad] = NAN;
        harness::fillSum(v[0], v[1], v[2]);
        std::vector<Vec3> got = runRow(body, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].x, 1.f) << "NaN in channel " << bad;
        EXPECT_EQ(got[0].y, 2.f) << "NaN in channel " << bad;
    }
}

// Window pixel (column, row) whose jitter-free sample ray runs towards the world point w.
std::array<int, 2> pixelOf(Vec3 w)
{
    Vec3 ww = normalize(Vec3{1, -0.2f, 4} - cameraOrigin);
    Vec3 uu = normalize(cross({0, 1, 0}, ww));
    Vec3 vv = normalize(cross(ww, uu));
    Vec3 d = w - cameraOrigin;
    float f = 1.75f / dot(d, ww);
    // window position = pixel + 0.5 + jitter, with the jitter taken as 0.5
    return {(int)std::lround(dot(d, uu) * f * 540 + 960 - 1), (int)std::lround(dot(d, vv) * f * 540 + 540 - 1)};
}

TEST_F(ShaderPaths, CameraSendsTheCentralRayAlongTheViewAxisAndTheFirstPassWritesTheSample)
{
    Vec3 ww = normalize(Vec3{1, -0.2f, 4} - cameraOrigin);
    // The model of the camera: the jitter lands on the pixel centre, the focal length is 1.75
    // half-heights. The real main must give the same sample as the model at every pixel.
    std::string model = R"(
vec3 ray(vec2 at)
{
    vec2 uv2 = (2. * at - u.xy) / u.y;
    vec3 ro = vec3(-.7, .1, -.8);
    vec3 ww = normalize(vec3(1, -.2, 4) - ro);
    vec3 uu = normalize(cross(vec3(0, 1, 0), ww));
    vec3 vv = normalize(cross(ww, uu));
    return normalize(2. * uv2.x * uu + 2. * uv2.y * vv + 3.5 * ww);
}
vec3 test(int k)
{
    if (k == 0)
        return ray(vec2(959.5, 539.5) + .5);
    return pt(vec3(-.7, .1, -.8), ray(gl_FragCoord.xy + r2(vec3(uv, fs))));
}
)";
    std::vector<Vec3> centre = runRow(model, 1);
    ASSERT_EQ(centre.size(), 1u);
    EXPECT_NEAR(centre[0].x, ww.x, 2e-7f);
    EXPECT_NEAR(centre[0].y, ww.y, 2e-7f);
    EXPECT_NEAR(centre[0].z, ww.z, 2e-7f);

    std::string log;
    unsigned real = harness::compile(traceShaderText, &log);
    ASSERT_NE(real, 0u) << log;
    unsigned prog = harness::program(model);
    auto lamp = pixelOf({1.08f, 0.35f, 0.25f});
    harness::Region block = {lamp[0] - 8, lamp[1] - 8, 16, 16};
    for (float pass : {1.f, 6.f}) {
        std::vector<float> mine = harness::run(prog, {block.x - 1, block.y, block.w + 1, block.h}, pass);
        std::vector<float> shipped = harness::run(real, block, pass);
        for (int y = 0; y < block.h; y++)
            for (int x = 0; x < block.w; x++)
                for (int c = 0; c < 3; c++)
                    ASSERT_EQ(shipped[(y * block.w + x) * 3 + c], mine[(y * (block.w + 1) + x + 1) * 3 + c])
                        << "pixel " << block.x + x << ", " << block.y + y << " pass " << pass;
    }
    // On the first pass fr reads zero, so what is written is the sample itself; on a later one
    // the sample is added to what fr holds.
    std::vector<float> first = harness::run(real, {lamp[0], lamp[1], 1, 1}, 1);
    EXPECT_EQ(first[0], 10.f);
    EXPECT_EQ(first[1], 8.f);
    EXPECT_EQ(first[2], 2.f);
    harness::fillSum(1, 2, 3);
    std::vector<float> added = harness::run(real, {lamp[0], lamp[1], 1, 1}, 2);
    EXPECT_EQ(added[0], 11.f);
    EXPECT_EQ(added[1], 10.f);
    EXPECT_EQ(added[2], 5.f);
}

TEST_F(ShaderPaths, PictureShowsLampsBrightestAndSkyBlueThroughTheWindows)
{
    std::string log;
    unsigned real = harness::compile(traceShaderText, &log);
    ASSERT_NE(real, 0u) << log;
    // What each pixel's central ray meets first, and after passing straight through glass.
    std::string probe = R"(
vec3 test(int k)
{
    vec2 uv2 = (2. * (gl_FragCoord.xy + .5) - u.xy) / u.y;
    vec3 ro = vec3(-.7, .1, -.8);
    vec3 ww = normalize(vec3(1, -.2, 4) - ro);
    vec3 uu = normalize(cross(vec3(0, 1, 0), ww));
    vec3 vv = normalize(cross(ww, uu));
    vec3 q = normalize(2. * uv2.x * uu + 2. * uv2.y * vv + 3.5 * ww);
    vec2 r = is(ro, q, 0);
    vec3 p = ro + q * r.x;
    float first = r.y;
    for (int i = 0; i < 4 && r.y == 5.; i++) {
        p = p + .015 * q;
        r = is(p, q, 1);
        p = p + q * r.x;
    }
    return vec3(first, r.y, 0);
}
)";
    unsigned probeProg = harness::program(probe);
    const int passes = 4;
    struct Block {
        const char* what;
        Vec3 aim;
    };
    for (Block b : {Block{"left lamp", {-1.043f, 0.348f, 0.236f}}, Block{"right lamp", {1.08f, 0.35f, 0.25f}},
                    Block{"door window", {-0.1f, 0.35f, 0.53f}}}) {
        SCOPED_TRACE(b.what);
        auto at = pixelOf(b.aim);
        // the lamps cover about 40 pixels across: the block holds them and their surroundings
        harness::Region region = {at[0] - 48, at[1] - 48, 96, 96};
        std::vector<float> kinds = harness::run(probeProg, region, 1);
        std::vector<float> sum(kinds.size(), 0.f);
        for (int pass = 1; pass <= passes; pass++) {
            std::vector<float> s = harness::run(real, region, (float)pass);
            for (size_t i = 0; i < s.size(); i++)
                sum[i] += s[i] / passes;
        }
        // Lamp pixels are those whose neighbours' central rays meet the lamp too: at the rim a
        // jittered sample may miss it.
        auto kindAt = [&](int x, int y) { return kinds[(y * region.w + x) * 3]; };
        std::vector<float> lampLight, otherLight;
        float skyR = 0, skyB = 0;
        int skyCount = 0;
        for (int y = 1; y < region.h - 1; y++)
            for (int x = 1; x < region.w - 1; x++) {
                size_t i = (y * region.w + x) * 3;
                float luminance = sum[i] + sum[i + 1] + sum[i + 2];
                bool lamp = true;
                for (int dy = -1; dy <= 1; dy++)
                    for (int dx = -1; dx <= 1; dx++)
                        lamp = lamp && kindAt(x + dx, y + dy) == 6;
                if (lamp)
                    lampLight.push_back(luminance);
                else if (kindAt(x, y) != 6)
                    otherLight.push_back(luminance);
                if (kinds[i] == 5 && kinds[i + 1] == 0) {
                    skyR += sum[i];
                    skyB += sum[i + 2];
                    skyCount++;
                }
            }
        if (b.aim.z == 0.53f) {
            ASSERT_GT(skyCount, 20) << "the probe found too few pixels seeing the sky through the glass";
            EXPECT_GT(skyB, 1.2f * skyR) << "the sky through the windows should be blue";
            continue;
        }
        ASSERT_GT(lampLight.size(), 4u) << "the probe found no lamp pixels";
        ASSERT_GT(otherLight.size(), 100u) << "the block holds nothing but lamp";
        std::sort(otherLight.begin(), otherLight.end());
        float dimmestLamp = *std::min_element(lampLight.begin(), lampLight.end());
        EXPECT_GT(dimmestLamp, otherLight[otherLight.size() * 95 / 100]) << "lamp pixels are among the brightest";
    }
}

}  // namespace
