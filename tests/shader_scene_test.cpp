// The scene function, its patterns and the shader's small building blocks, evaluated by the
// shipped shader text itself.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "shader_harness.h"

namespace {

using harness::lit;
using harness::v3;
using harness::Vec3;

// Runs one GLSL expression per case (each yielding a vec3) at pass count `pass` and returns them.
std::vector<Vec3> eval(const std::vector<std::string>& exprs, float pass = 1.f)
{
    return harness::runRow(harness::cases(exprs), (int)exprs.size(), pass);
}

// Evaluates one expression of the point p over a table of points; one program, one draw.
std::vector<Vec3> evalAt(const std::string& expr, const std::vector<Vec3>& points, float pass = 1.f)
{
    std::vector<std::array<float, 3>> rows;
    for (const Vec3& p : points)
        rows.push_back({p.x, p.y, p.z});
    std::string body = harness::vec3Table("P", rows) + "vec3 test(int k)\n{\n    vec3 p = P[k];\n    return vec3(" +
                       expr + ");\n}\n";
    return harness::runRow(body, (int)points.size(), pass);
}

class ShaderScene : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(harness::start()); }
};

TEST_F(ShaderScene, ShippedTextIsVersion460AndCompilesWithoutAnyMessage)
{
    std::string text = traceShaderText;
    EXPECT_EQ(text.substr(0, text.find('\n')), "#version 460");
    std::string log;
    EXPECT_NE(harness::compile(text, &log), 0u) << log;
    EXPECT_EQ(log, "");
}

TEST_F(ShaderScene, SceneFunctionAtKnownPoints)
{
    // trainmove for the pass counts used below: mod(passes, 100) * 0.002, in float.
    auto trainmove = [](float pass) { return std::fmod(pass, 100.f) * 0.002f; };
    struct Case {
        const char* what;
        Vec3 p;
        float pass;
        float distance;
        float id;
        float tol;
    };
    const float studTop = -0.777f + 0.01f;
    std::vector<Case> cases = {
        {"far above the scene nothing is nearer than the start value", {0, 1000, 0}, 1, 16, 16, 0},
        {"terrain on the plane z = 0 is p.y + 1", {5, -0.5f, 0}, 1, 0.5f, 3, 0},
        {"terrain on z = 0 at another x and pass", {-6.5f, 0.25f, 0}, 37, 1.25f, 3, 0},
        {"terrain on z = 0, pass 250", {7, -0.875f, 0}, 250, 0.125f, 3, 0},
        {"bounding test is strict: terrain wins at (0, -1, 0)", {0, -1, 0}, 1, 0, 3, 0},
        // a divider reaches below the box here: only the strict test keeps it out
        {"bounding test is strict where a divider sticks out", {1.1f, -1, 0}, 1, 0, 3, 0},
        {"wire at its lowest point mid-span, pass 1", {trainmove(1) + 1, 0.7f, 3}, 1, -0.01f, 8, 1e-6f},
        {"wire mid-span follows trainmove, pass 99", {trainmove(99) + 1, 0.7f, 3}, 99, -0.01f, 8, 1e-6f},
        {"wire mid-span, pass 100 (trainmove back to 0)", {trainmove(100) + 1, 0.7f, 3}, 100, -0.01f, 8, 1e-6f},
        {"wire mid-span, pass 250 (trainmove 0.1)", {trainmove(250) + 1, 0.7f, 3}, 250, -0.01f, 8, 1e-6f},
        {"wire at its highest, at the span's end", {trainmove(1) + 2, 0.95f, 3}, 1, -0.01f, 8, 1e-6f},
        // 0.001 either side of the jump the centre line is 0.0005 lower: the same on both sides
        {"wire just before the jump of the repeated coordinate", {trainmove(1) + 1.999f, 0.95f, 3}, 1, -0.0095f, 8, 2e-6f},
        {"wire just after the jump", {trainmove(1) + 2.001f, 0.95f, 3}, 1, -0.0095f, 8, 2e-6f},
        {"the pole stands at x = trainmove", {trainmove(250), 0, 3}, 250, -0.04f, 8, 1e-6f},
        {"window opening's side face is metal", {0.56f, 0.2f, -1}, 1, 0, 7, 1e-3f},
        {"glass set back into the door", {0.39f, 0, 0.53f}, 1, -0.001f, 5, 1e-6f},
        {"glass set back right up to abs(x) = 0.4", {0.395f, 0, 0.53f}, 1, -0.001f, 5, 1e-6f},
        {"glass in the partition's opening, not set back", {0.41f, 0, 0.5f}, 1, -0.001f, 5, 1e-6f},
        {"glass inside the door at (0.3, 0, 0.53)", {0.3f, 0, 0.53f}, 1, -0.001f, 5, 1e-6f},
        {"glass elsewhere at (0.5, 0, 0.5)", {0.5f, 0, 0.5f}, 1, -0.001f, 5, 1e-6f},
        {"top of a floor stud", {0, studTop, 0.01f}, 1, 0, 4, 1e-6f},
        {"floor between studs wins over the walls' floor face", {0.02f, studTop, 0.03f}, 1, 0.003f, 4, 1e-6f},
        // both faces lie at y = -0.77; the floor wins only through the rounding of 0.8 - 0.03
        {"floor plane itself, where x = 0 leaves the walls no wood displacement", {0, -0.77f, 0.3f}, 1, 0, 4, 0},
    };
    std::vector<Vec3> points;
    for (const Case& c : cases)
        points.push_back(c.p);
    // One program for all; each case is read from a draw at its own pass count.
    for (size_t i = 0; i < cases.size(); i++) {
        std::vector<Vec3> got = evalAt("h(p, 0), 0", points, cases[i].pass);
        ASSERT_EQ(got.size(), points.size());
        EXPECT_NEAR(got[i].x, cases[i].distance, cases[i].tol) << cases[i].what;
        EXPECT_EQ(got[i].y, cases[i].id) << cases[i].what;
    }
}

TEST_F(ShaderScene, EveryPointInsideTheSkyShellHasADefinedMaterial)
{
    std::vector<Vec3> points;
    for (float x = -7.9f; x <= 7.9f; x += 1.58f)
        for (float y = -3.9f; y <= 3.9f; y += 0.78f)
            for (float z = -11.9f; z <= 11.9f; z += 2.38f)
                points.push_back({x, y, z});
    std::vector<Vec3> got = evalAt("h(p, 3), 0", points, 7);
    ASSERT_EQ(got.size(), points.size());
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(testing::Message() << "at " << points[i].x << ", " << points[i].y << ", " << points[i].z);
        EXPECT_LT(got[i].x, 3.9f + 1e-5f);
        EXPECT_GE(got[i].y, 0);
        EXPECT_LE(got[i].y, 9);
    }
}

TEST_F(ShaderScene, TieKeepsTheCandidateEvaluatedFirst)
{
    // At (5, y, 0) the sky shell (first candidate) and the flat terrain are both y-dependent; find
    // a y where the two distances are the same float, as the shader computes them.
    float tie = NAN;
    for (float y = 1.44f; y < 1.46f; y = std::nextafter(y, 2.f)) {
        float sky = std::fabs(y - 4.f) - 0.1f;
        float ground = y - -1.f;
        if (sky == ground) {
            tie = y;
            break;
        }
    }
    ASSERT_FALSE(std::isnan(tie));
    std::vector<Vec3> got = eval({"h(" + v3({5, tie, 0}) + ", 0), 0"});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].x, tie + 1.f);
    EXPECT_EQ(got[0].y, 0) << "the sky shell came first and must keep the tie";
}

TEST_F(ShaderScene, PanelMaterialsAreWoodOnFacesAndMetalInOpenings)
{
    // The result is (distance, id, wood displacement w there): flat faces give distance w.
    struct Case {
        const char* what;
        Vec3 p;
        float id;
    };
    std::vector<Case> cases = {
        {"flat inner face of an outer wall", {0.8f, 0.7f, -0.97f}, 1},
        {"side face of the door's large opening", {0.22f, 0.25f, 0.525f}, 1},
        {"side face of the door slot", {0.23f, 0.25f, 0.525f}, 7},
    };
    std::vector<std::string> exprs;
    for (const Case& c : cases)
        exprs.push_back("h(" + v3(c.p) + ", 0), wd(" + v3(c.p) + ") * wd(" + v3(c.p) + ") * .0002");
    std::vector<Vec3> got = eval(exprs);
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        EXPECT_EQ(got[i].y, cases[i].id) << cases[i].what;
        EXPECT_NEAR(got[i].x, got[i].z, 2e-6f) << cases[i].what;
    }
}

TEST_F(ShaderScene, PatternsAtTheirKnownValues)
{
    const float halfPi = 1.57079637f;
    struct Case {
        const char* what;
        std::string expr;
        Vec3 want;
        float tol;
    };
    // The sun direction and the sky straight up.
    float sdLen = std::sqrt(1.f + 0.25f + 0.04f);
    float sdy = 0.5f / sdLen;
    Vec3 sky = {0.11f + 0.42f * (0.2f * sdy + 2 * sdy * sdy), 0.19f + 0.1f + 0.395f * (0.2f * sdy + 2 * sdy * sdy),
                0.3f + 0.13f * (0.2f * sdy + 2 * sdy * sdy)};
    std::vector<Case> cases = {
        {"q turns (1, 0) by pi/2 to (0, -1)", "q(vec2(1, 0), " + lit(halfPi) + "), 0", {0, -1, 0}, 1e-7f},
        {"q turns (0, 1) by pi/2 to (1, 0)", "q(vec2(0, 1), " + lit(halfPi) + "), 0", {1, 0, 0}, 1e-7f},
        {"triangle wave at 0, 0.25, 0.5", "t(vec3(0, .25, .5))", {0.5f, 0.25f, 0}, 0},
        {"triangle wave at -0.25", "t(-.25), 0, 0", {0.25f, 0, 0}, 0},
        {"noise and terrain at the origin", "v(vec3(0)), tr(vec3(0)), 0", {1, 12.25f, 0}, 2e-6f},
        {"wood is 0 where x is 0", "wd(vec3(0, .3, .7)), wd(vec3(0, -.77, -.2)), wd(vec3(0, 5, 1.3))", {0, 0, 0}, 0},
        {"sky colour straight up", "bg(vec3(0, 1, 0))", sky, 2e-6f},
        {"fabric over white atlas background", "fc(vec2(0, .5), 3)", {0.5f, 0.1f, 0.16f}, 0},
    };
    std::vector<std::string> exprs;
    for (const Case& c : cases)
        exprs.push_back(c.expr);
    std::vector<Vec3> got = eval(exprs);
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        EXPECT_NEAR(got[i].x, cases[i].want.x, cases[i].tol) << cases[i].what;
        EXPECT_NEAR(got[i].y, cases[i].want.y, cases[i].tol) << cases[i].what;
        EXPECT_NEAR(got[i].z, cases[i].want.z, cases[i].tol) << cases[i].what;
    }
}

TEST_F(ShaderScene, FabricStaysInItsColourRangeAndBlendsByTheNormal)
{
    std::vector<std::string> exprs;
    for (int i = 0; i < 64; i++) {
        float a = i * 0.137f, b = i * -0.291f;
        exprs.push_back("fc(vec2(" + lit(a) + ", " + lit(b) + "), 3)");
    }
    // Tri-planar weights: equal for a normal with equal components, and dominated by the
    // -p.zx projection for the normal (0, 1, 0).
    Vec3 p = {0.31f, -0.17f, 0.58f};
    exprs.push_back("t3(" + v3(p) + ", vec3(1, -1, 1), 3) - (fc(" + v3(p) + ".zy, 3) + fc(-" + v3(p) + ".zx, 3) + fc(" +
                    v3(p) + ".xy, 3)) / 3.");
    exprs.push_back("t3(" + v3(p) + ", vec3(0, 1, 0), 3) - fc(-" + v3(p) + ".zx, 3)");
    std::vector<Vec3> got = eval(exprs);
    ASSERT_EQ(got.size(), exprs.size());
    for (int i = 0; i < 64; i++) {
        EXPECT_GE(got[i].x, 0.25f) << exprs[i];
        EXPECT_LE(got[i].x, 0.5f) << exprs[i];
        EXPECT_GE(got[i].y, 0.05f) << exprs[i];
        EXPECT_LE(got[i].y, 0.1f) << exprs[i];
        EXPECT_GE(got[i].z, 0.08f) << exprs[i];
        EXPECT_LE(got[i].z, 0.16f) << exprs[i];
    }
    for (int i = 64; i < 66; i++) {
        // at most 0.002 of the colour range comes from the two minor projections
        EXPECT_NEAR(got[i].x, 0, 0.25f * 0.002f + 1e-6f) << exprs[i];
        EXPECT_NEAR(got[i].y, 0, 0.05f * 0.002f + 1e-6f) << exprs[i];
        EXPECT_NEAR(got[i].z, 0, 0.08f * 0.002f + 1e-6f) << exprs[i];
    }
}

}  // namespace
