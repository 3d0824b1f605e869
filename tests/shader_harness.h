// Runs pieces of the shipped path-tracing shader on the headless GL context.
//
// The shader's own text is compiled with its main cut off and a test entry point appended, so
// every function under test is the one the program ships. Each case is one pixel: the entry point
// computes case k = column - first column and writes up to three floats to an RGBA32F target.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace harness {

// Brings up the headless context, the glyph atlas on unit 1 and a zeroed 1920 x 1080 float
// texture on unit 0 (fr) once per process. Returns false with the reason on stderr.
bool start();

// The shipped shader text up to (not including) its main.
std::string traceWithoutMain();

// Compiles a fragment shader; on failure returns 0 and fills log.
unsigned compile(const std::string& text, std::string* log);

// Compiles traceWithoutMain() + body + a test main that sets uv and fs as the real main does and
// writes c = test(k). body must define `vec3 test(int k)`. Aborts the test on a compile error.
unsigned program(const std::string& body);

struct Region {
    int x = 0, y = 0, w = 1, h = 1;
};

// Draws the program over region (window pixels, counted from the bottom-left) with
// u = (1920, 1080, passCount) at the fragment depth `depth` (the host's 0.5 unless given), and
// returns the RGB of every pixel, row by row from the bottom.
std::vector<float> run(unsigned program, Region region, float passCount = 1.f, float depth = 0.5f);

// Fills the whole fr texture (unit 0) with one RGB value.
void fillSum(float r, float g, float b);

// A case's three results, or a point to pass in.
struct Vec3 {
    float x, y, z;
};

// The test body that returns exprs[k] (each a vec3 or its three components) for case k.
std::string cases(const std::vector<std::string>& exprs);
// Compiles body (which defines test(k)) once and draws it over a row of n cases from (x, y).
std::vector<Vec3> runRow(const std::string& body, int n, float pass = 1.f, int x = 0, int y = 0);

// GLSL literals that round-trip floats exactly, a vec3 literal, and a constant table of vec3 rows
// named name.
std::string lit(float v);
std::string v3(Vec3 v);
std::string vec3Table(const std::string& name, const std::vector<std::array<float, 3>>& rows);

}  // namespace harness
