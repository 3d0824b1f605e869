// The frame code on drivers that lack entry points. This test program is linked with hooks
// (ld --wrap) around the driver's look-up, its version strings and texture allocation, so one
// real context can stand for a driver that finds no glClearTexImage, an older GL whose look-up
// still hands out an entry (as GLX does for any name), and a driver that leaves old contents in
// fresh texture memory.
#include <EGL/egl.h>

#include <set>
#include <string>
#include <vector>

#include "gl_fixture.h"
#include "gpu/gpu.h"

namespace {

// The driver the hooks show; the defaults pass everything through to the real one.
struct Driver {
    std::set<std::string> missing;      // names the look-up does not find
    const char* version = nullptr;      // GL_VERSION in place of the real one
    const char* extensions = nullptr;   // GL_EXTENSIONS in place of the real one
    bool oldMemory = false;             // a texture allocated without data holds leftovers
    bool clearIsStub = false;           // glClearTexImage is found but does nothing, as on GLX
    int stubCalls = 0;
} driver;

const float leftover = 7.0f;

void APIENTRY stubClearTexImage(GLuint, GLint, GLenum, GLenum, const void*) { driver.stubCalls++; }

}  // namespace

extern "C" {
__eglMustCastToProperFunctionPointerType __real_eglGetProcAddress(const char* name);
const GLubyte* __real_glGetString(GLenum name);
void __real_glTexImage2D(GLenum target, GLint level, GLint internalFormat, GLsizei width, GLsizei height,
                         GLint border, GLenum format, GLenum type, const void* pixels);

__eglMustCastToProperFunctionPointerType __wrap_eglGetProcAddress(const char* name)
{
    if (driver.missing.count(name))
        return nullptr;
    if (driver.clearIsStub && std::string(name) == "glClearTexImage")
        return (__eglMustCastToProperFunctionPointerType)stubClearTexImage;
    return __real_eglGetProcAddress(name);
}

const GLubyte* __wrap_glGetString(GLenum name)
{
    if (name == GL_VERSION && driver.version)
        return (const GLubyte*)driver.version;
    if (name == GL_EXTENSIONS && driver.extensions)
        return (const GLubyte*)driver.extensions;
    return __real_glGetString(name);
}

void __wrap_glTexImage2D(GLenum target, GLint level, GLint internalFormat, GLsizei width, GLsizei height,
                         GLint border, GLenum format, GLenum type, const void* pixels)
{
    if (!pixels && driver.oldMemory && format == GL_RGBA && type == GL_FLOAT) {
        std::vector<float> old((size_t)width * height * 4, leftover);
        __real_glTexImage2D(target, level, internalFormat, width, height, border, format, type, old.data());
        return;
    }
    __real_glTexImage2D(target, level, internalFormat, width, height, border, format, type, pixels);
}
}

namespace {

const int W = 1920, H = 1080;
const char* sumShader = "#version 460\nuniform vec3 u;\nuniform sampler2D fr;\nout vec4 c;\n"
                        "void main() { c = texture(fr, gl_FragCoord.xy / u.xy) + vec4(1.0); }\n";
const char* brokenShader = "#version 460\nout vec4 c;\nvoid main() { c = undefinedThing; }\n";

class MissingEntryPoints : public ResourcesTest {
protected:
    void TearDown() override
    {
        driver = Driver();
        ResourcesTest::TearDown();
    }

    // Texels of both sums that are not zero.
    size_t nonzeroSums()
    {
        size_t nonzero = 0;
        for (int i = 0; i < 2; i++)
            for (float v : readTextureRGBA32F(textures[i], W, H))
                nonzero += v != 0.0f;
        return nonzero;
    }
};

struct ZeroCase {
    const char* what;
    bool lookupFinds;
    const char* version;
    const char* extensions;
    bool cleared;   // whether glClearTexImage may be the one that zeroes
};

const ZeroCase zeroCases[] = {
    {"the look-up finds no glClearTexImage", false, nullptr, nullptr, false},
    {"GL 3.3 without the extension, an entry handed out all the same", true,
     "3.3 (Compatibility Profile) Mesa", "GL_ARB_clear_texture_rect GL_EXT_texture_clear_texture", false},
    {"GL 3.3 with ARB_clear_texture", true, "3.3 (Compatibility Profile) Mesa",
     "GL_ARB_framebuffer_object GL_ARB_clear_texture GL_ARB_texture_float", true},
    {"GL 4.4", true, "4.4 (Core Profile) Mesa", "", true},
};

// Fresh texture memory holding old contents shows what the sums start from: the first frame
// shows the source as it is, and every later one adds to it.
TEST_F(MissingEntryPoints, TheSumsStartAtZeroOnEveryDriver)
{
    for (const ZeroCase& row : zeroCases) {
        SCOPED_TRACE(row.what);
        driver = Driver();
        driver.oldMemory = true;
        driver.version = row.version;
        driver.extensions = row.extensions;
        if (!row.lookupFinds)
            driver.missing.insert("glClearTexImage");
        // An old GL's entry is a stub that clears nothing: using it would leave the leftovers.
        driver.clearIsStub = !row.cleared;
        start(sumShader);
        driver.oldMemory = false;
        EXPECT_EQ(driver.stubCalls, 0) << "called an entry point the driver does not have";
        EXPECT_EQ(nonzeroSums(), 0u);

        // The first pass adds one to a zero sum.
        renderFrame(0.0f);
        std::vector<float> first = readTextureRGBA32F(textures[0], W, H);
        size_t wrong = 0;
        for (float v : first)
            wrong += v != 1.0f;
        EXPECT_EQ(wrong, 0u);
    }
}

// Every entry point past GL 1.1 that lumarq calls, and all of them at once.
const std::vector<std::vector<std::string>> missingCases = {
    {"glCreateProgram"}, {"glCreateShader"}, {"glShaderSource"}, {"glCompileShader"}, {"glAttachShader"},
    {"glGetInfoLogARB"}, {"glLinkProgram"}, {"glClearTexImage"}, {"glActiveTexture"}, {"glGenFramebuffers"},
    {"glBindFramebuffer"}, {"glFramebufferTexture2D"}, {"glUseProgram"}, {"glGetUniformLocation"},
    {"glUniform3f"}, {"glUniform1i"},
    {"glCreateProgram", "glCreateShader", "glShaderSource", "glCompileShader", "glAttachShader", "glGetInfoLogARB",
     "glLinkProgram", "glClearTexImage", "glActiveTexture", "glGenFramebuffers", "glBindFramebuffer",
     "glFramebufferTexture2D", "glUseProgram", "glGetUniformLocation", "glUniform3f", "glUniform1i"},
};

// Whatever is missing, nothing jumps through a null pointer: both programs are reported, and
// frames are drawn and counted. The picture is whatever the driver makes of it.
TEST_F(MissingEntryPoints, TheRunGoesOnWithoutAnyOneOfThem)
{
    for (const auto& names : missingCases) {
        std::string list;
        for (const auto& name : names)
            list += name + " ";
        SCOPED_TRACE("missing: " + list);
        // A broken shader built last, with every entry point there, leaves its log in the
        // builder's buffer.
        driver = Driver();
        release();   // with the entry points its clean-up needs
        const char* broken[2] = {brokenShader, nullptr};
        unsigned program = 0;
        std::string log = captureStdout([&] { program = buildShaderProgram(broken); });
        GLFN(PFNGLDELETEPROGRAMPROC, glDeleteProgram)(program);
        ASSERT_NE(log.find("SHADER COMPILE LOG"), std::string::npos) << log;

        driver.missing.insert(names.begin(), names.end());
        start(brokenShader);
        renderFrame(0.0f);
        renderFrame(0.0f);
        driver.missing.clear();

        EXPECT_EQ(passCount, 2.0f);
        EXPECT_EQ(pingIndex, 0);
        size_t verdicts = 0;
        for (const char* verdict : {"Shader prog ", "SHADER COMPILE LOG (Prog "})
            for (size_t at = printed.find(verdict); at != std::string::npos; at = printed.find(verdict, at + 1))
                verdicts++;
        EXPECT_EQ(verdicts, 2u) << printed;
        if (names == std::vector<std::string>{"glGetInfoLogARB"}) {
            EXPECT_EQ(printed.find("SHADER COMPILE LOG"), std::string::npos)
                << "a log that could not be read is the previous program's\n" << printed;
        }
    }
}

}  // namespace
