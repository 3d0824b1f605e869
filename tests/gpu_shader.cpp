// The shader program builder on the headless context: its console verdict, the log printed as
// the driver wrote it, the cut at the buffer's size, and programs that come out of failures.
#include <stdio.h>

#include <string>

#include "gl_fixture.h"
#include "gpu/gpu.h"

namespace {

class ShaderBuilder : public GlTest {
protected:
    struct Build {
        unsigned program;
        std::string printed;
    };

    static Build build(const std::string& text)
    {
        const char* source[2] = {text.c_str(), 0};
        Build b;
        b.printed = captureStdout([&] { b.program = buildShaderProgram(source); });
        return b;
    }

    // The one shader the builder attached, found through the program.
    static unsigned attachedShader(unsigned program)
    {
        GLsizei count = 0;
        unsigned shaders[4] = {};
        GLFN(PFNGLGETATTACHEDSHADERSPROC, glGetAttachedShaders)(program, 4, &count, shaders);
        return count == 1 ? shaders[0] : 0;
    }

    // The shader's whole log, read apart from the builder and its buffer.
    static std::string fullLog(unsigned shader)
    {
        GLint length = 0;
        GLFN(PFNGLGETSHADERIVPROC, glGetShaderiv)(shader, GL_INFO_LOG_LENGTH, &length);
        if (length <= 1)
            return "";
        std::string log(length, '\0');
        GLFN(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)(shader, length, 0, &log[0]);
        log.resize(length - 1);
        return log;
    }

    static std::string programLog(unsigned program)
    {
        char log[1024] = "";
        GLFN(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)(program, sizeof log, 0, log);
        return log;
    }

    static std::string logHeader(unsigned program)
    {
        return "SHADER COMPILE LOG (Prog " + std::to_string(program) + "):\n";
    }
};

struct VerdictCase {
    const char* what;
    const char* source;
    bool compiles;
    const char* logHolds;  // null: the log must be empty and the OK line printed
};

const VerdictCase verdictCases[] = {
    {"a clean shader prints the OK line",
     "#version 460\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n", true, nullptr},
    {"warnings alone give the log form",
     "#version 460\nout vec4 c;\nvoid main() { float a; c = vec4(a); }\n", true, "warning"},
    {"a log with errors, warnings and percent signs prints unchanged",
     "#version 460\nout vec4 c;\nvoid main() { float a; c = vec4(1.0 % 2.0, a, 0.0, 1.0); }\n", false,
     "operator %"},
    {"printf directives in a log are not interpreted",
     "#version 460\n#error 100% sure: %s %n %d %%\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n", false,
     "100% sure: %s %n %d %%"},
    {"a clean shader after failed ones still prints the OK line",
     "#version 460\nuniform vec3 u;\nout vec4 c;\nvoid main() { c = vec4(u, 1.0); }\n", true, nullptr},
};

TEST_F(ShaderBuilder, PrintsTheVerdictAndAlwaysGivesALinkedProgram)
{
    // lumarq-still without --verbose leaves the OK line out, never a log: it may tell of a failure.
    for (bool clean : {true, false})
    for (const VerdictCase& row : verdictCases) {
        SCOPED_TRACE(std::string(row.what) + (clean ? "" : ", clean compiles unreported"));
        reportCleanCompiles = clean;
        Build b = build(row.source);
        reportCleanCompiles = true;
        ASSERT_NE(b.program, 0u);
        EXPECT_TRUE(GLFN(PFNGLISPROGRAMPROC, glIsProgram)(b.program));

        unsigned shader = attachedShader(b.program);
        ASSERT_NE(shader, 0u) << "the fragment shader stays attached";
        GLint type = 0, compiled = 0, linked = 0;
        GLFN(PFNGLGETSHADERIVPROC, glGetShaderiv)(shader, GL_SHADER_TYPE, &type);
        GLFN(PFNGLGETSHADERIVPROC, glGetShaderiv)(shader, GL_COMPILE_STATUS, &compiled);
        EXPECT_EQ(type, GL_FRAGMENT_SHADER);
        EXPECT_EQ(compiled != 0, row.compiles);

        std::string log = fullLog(shader);
        if (!row.logHolds) {
            EXPECT_EQ(log, "");
            EXPECT_EQ(b.printed, clean ? "Shader prog " + std::to_string(b.program) + ": OK\n" : "");
        } else {
            EXPECT_NE(log.find(row.logHolds), std::string::npos) << log;
            EXPECT_EQ(b.printed, logHeader(b.program) + log + "\n");
        }

        // Linked either way: a good shader links, a failed one leaves the linker's complaint.
        GLFN(PFNGLGETPROGRAMIVPROC, glGetProgramiv)(b.program, GL_LINK_STATUS, &linked);
        if (row.compiles)
            EXPECT_TRUE(linked);
        else
            EXPECT_NE(programLog(b.program), "") << "the failed program was never linked";
    }
}

TEST_F(ShaderBuilder, CutsALogLongerThanItsBuffer)
{
    // One error per line, about 54 characters each: some 81 000 characters of log.
    std::string text = "#version 460\nout vec4 c;\nvoid main() {\n";
    for (int i = 0; i < 1500; i++)
        text += "c.x = 1.0 % 2.0;\n";
    text += "}\n";

    Build b = build(text);
    std::string log = fullLog(attachedShader(b.program));
    ASSERT_GT(log.size(), 60000u) << "the shader no longer makes a long enough log";
    // 60000 bytes hold 59999 characters and the terminator.
    EXPECT_EQ(b.printed, logHeader(b.program) + log.substr(0, 59999) + "\n");
}

}  // namespace
