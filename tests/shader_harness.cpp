/*
 * Turns snippets of GLSL into numbers a test can check, by drawing them and reading the pixels
 * back. start() must succeed first, since it makes the context and the file-wide textures and
 * framebuffer that the rest draws with. From there a body, often built by cases(), lit() and
 * vec3Table(), goes through program(), which wraps it in the tracer's text and compiles it, and
 * then run(), which draws and reads back. runRow() does both for one row of cases.
 */
#include "shader_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "atlas/atlas.h"
#include "gl_fixture.h"
#include "gpu/gpu.h"
#include "gpu/units.h"
#include "window/headless.h"
#include "window/window.h"

namespace harness {

// Drawing goes to target while the shader reads sum; they are separate textures because sampling
// the one being drawn to is undefined.
static GLuint target, sum, fbo;

bool start()
{
    static int state = -1;
    if (state >= 0)
        return state == 1;
    // Set before the attempt, so a failure is remembered: later calls return false at once and
    // don't try again.
    state = 0;
    if (!headlessContext()) {
        fprintf(stderr, "no headless GL context: %s\n", headlessError);
        return false;
    }
    GLuint names[3];
    glGenTextures(3, names);
    target = names[0];
    sum = names[1];
    for (GLuint tex : {target, sum}) {
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, 1920, 1080, 0, GL_RGBA, GL_FLOAT, nullptr);
    }
    buildGlyphAtlas(names[2]);
    // Left active on purpose: fillSum() binds to whichever unit is current, and run() leaves the
    // same one active.
    glActiveTexture(GL_TEXTURE0 + unitSource);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
    fillSum(0, 0, 0);
    state = 1;
    return true;
}

void fillSum(float r, float g, float b)
{
    const float value[4] = {r, g, b, 0};
    glClearTexImage(sum, 0, GL_RGBA, GL_FLOAT, value);
    glBindTexture(GL_TEXTURE_2D, sum);
}

std::string traceWithoutMain()
{
    std::string text = traceShaderText;
    // The last match is the one cut at, so an earlier mention of the same words stays in the text.
    size_t at = text.rfind("void main()");
    return text.substr(0, at);
}

unsigned compile(const std::string& text, std::string* log)
{
    const char* src = text.c_str();
    GLuint shader = glCreateShader(GL_FRAGMENT_SHADER);
    glShaderSource(shader, 1, &src, nullptr);
    glCompileShader(shader);
    GLint ok = 0, length = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // The reported length counts the closing NUL and may be 0, so at least one byte is kept; the
    // resize below then drops the NUL.
    std::string text_log(length > 0 ? length : 1, '\0');
    glGetShaderInfoLog(shader, (GLsizei)text_log.size(), nullptr, text_log.data());
    text_log.resize(strlen(text_log.c_str()));
    if (log)
        *log = text_log;
    if (!ok) {
        glDeleteShader(shader);
        return 0;
    }
    GLuint prog = glCreateProgram();
    glAttachShader(prog, shader);
    glLinkProgram(prog);
    glGetProgramiv(prog, GL_LINK_STATUS, &ok);
    if (!ok) {
        if (log) {
            char buf[4096];
            glGetProgramInfoLog(prog, sizeof buf, nullptr, buf);
            *log += buf;
        }
        return 0;
    }
    return prog;
}

// Programs are cached under the whole body text. The uniform goes in after the first line, so that
// a #version there stays ahead of it.
unsigned program(const std::string& body)
{
    // The shader takes a while to build on a software rasteriser: build each body once.
    static std::map<std::string, unsigned> built;
    auto found = built.find(body);
    if (found != built.end())
        return found->second;
    // The appended entry point mirrors the real main's first two lines. With the macros x, q and
    // t defined, Mesa's preprocessor mis-lexes those names right before a ')' (as in "p.x)") and
    // stops ending lines until a later '(' recovers it; a tail in that state fails to compile.
    // So the column is taken as ".xy" and the text ends on a call.
    std::string text = traceWithoutMain() + body +
                       "\nvoid main()\n{\n    uv = gl_FragCoord.xy / u.xy;\n    fs = u.z;\n"
                       "    ivec2 at = ivec2(gl_FragCoord.xy);\n"
                       "    c = test(at.x - caseBase);\n}\n";
    // caseBase is the region's first column, so a case index starts at 0 wherever it is drawn.
    text.insert(text.find('\n') + 1, "uniform int caseBase;\n");
    std::string log;
    unsigned prog = compile(text, &log);
    // This records a failure but does not end the test, so callers must handle a 0. Failed bodies
    // aren't cached and compile again on the next call.
    EXPECT_NE(prog, 0u) << log;
    if (prog)
        built[body] = prog;
    return prog;
}

// The viewport places the region but gl_FragCoord stays in window pixels, so with region.x = 100,
// column 102 runs case 2.
std::vector<float> run(unsigned prog, Region region, float passCount, float depth)
{
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glActiveTexture(GL_TEXTURE0 + unitSource);
    glBindTexture(GL_TEXTURE_2D, sum);
    glUseProgram(prog);
    glUniform3f(glGetUniformLocation(prog, "u"), 1920.f, 1080.f, passCount);
    glUniform1i(glGetUniformLocation(prog, "fr"), unitSource);
    glUniform1i(glGetUniformLocation(prog, "fn"), unitAtlas);
    glUniform1i(glGetUniformLocation(prog, "caseBase"), region.x);
    glViewport(region.x, region.y, region.w, region.h);
    // With near and far equal, every fragment gets exactly this depth whatever the rectangle's own
    // z.
    glDepthRange(depth, depth);
    glRecti(-1, -1, 1, 1);
    glDepthRange(0.0, 1.0);
    std::vector<float> rgba((size_t)region.w * region.h * 4);
    glReadPixels(region.x, region.y, region.w, region.h, GL_RGBA, GL_FLOAT, rgba.data());
    std::vector<float> rgb;
    rgb.reserve((size_t)region.w * region.h * 3);
    for (size_t i = 0; i < rgba.size(); i += 4)
        rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
    glViewport(0, 0, 1920, 1080);
    return rgb;
}

// A k past the last expression yields zeros.
std::string cases(const std::vector<std::string>& exprs)
{
    std::string body = "vec3 test(int k)\n{\n";
    for (size_t i = 0; i < exprs.size(); i++)
        body += "    if (k == " + std::to_string(i) + ") return vec3(" + exprs[i] + ");\n";
    return body + "    return vec3(0);\n}\n";
}

// The row must fit the target, x + n <= 1920, as pixels read outside it are undefined. The result
// is empty if the body didn't compile.
std::vector<Vec3> runRow(const std::string& body, int n, float pass, int x, int y)
{
    unsigned prog = program(body);
    std::vector<Vec3> out;
    if (!prog)
        return out;
    std::vector<float> rgb = run(prog, {x, y, n, 1}, pass);
    for (int i = 0; i < n; i++)
        out.push_back({rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2]});
    return out;
}

std::string v3(Vec3 v) { return "vec3(" + lit(v.x) + ", " + lit(v.y) + ", " + lit(v.z) + ")"; }

std::string lit(float v)
{
    // Nine significant digits identify any float. A whole number prints bare, so 2 becomes "2." to
    // keep GLSL from reading an int; 1e+10, inf and nan are left as they are.
    char buf[64];
    snprintf(buf, sizeof buf, "%.9g", v);
    std::string s = buf;
    if (s.find_first_of(".eEn") == std::string::npos)
        s += ".";
    return s;
}

// Needs at least one row, as GLSL has no zero-length arrays.
std::string vec3Table(const std::string& name, const std::vector<std::array<float, 3>>& rows)
{
    std::string n = std::to_string(rows.size());
    std::string s = "const vec3 " + name + "[" + n + "] = vec3[" + n + "](";
    for (size_t i = 0; i < rows.size(); i++) {
        s += (i ? ", vec3(" : "vec3(") + lit(rows[i][0]) + ", " + lit(rows[i][1]) + ", " + lit(rows[i][2]) + ")";
    }
    return s + ");\n";
}

}  // namespace harness
