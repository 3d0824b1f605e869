// Shared by the GL tests: the headless context (once per test process), standard output
// captured around a call, and reading textures and the back buffer.
//
//   class MyTest : public GlTest {};
//   TEST_F(MyTest, Draws) { std::string printed = captureStdout([] { initResources(); }); }
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gpu/gl.h"
#include "gpu/gpu.h"
#include "window/headless.h"
#include "window/window.h"

// The headless context, brought up on first use and kept for the rest of the process. Mesa's
// on-disk cache is turned off before the driver loads: it would report a stale compile of the
// same text as clean.
inline bool headlessContext()
{
    static const bool up = [] {
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        return initWindow(&WindowState) == 1;
    }();
    return up;
}

class GlTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(headlessContext()) << headlessError; }
};

// Everything f() writes to standard output, at the descriptor level so printf and puts alike
// are caught. A temporary file rather than a pipe: a long compile log cannot block the writer.
template <class F>
std::string captureStdout(F f)
{
    fflush(stdout);
    int saved = dup(1);
    FILE* sink = tmpfile();
    dup2(fileno(sink), 1);
    f();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    rewind(sink);
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, sink)) > 0;)
        text.append(chunk, n);
    fclose(sink);
    return text;
}

// initResources from a fresh start, with a small shader in place of the path tracer; what it
// printed is kept in `printed`. Every start makes its own set of objects, and they are deleted
// again: 66 MB of sums each is too much to leave behind.
class ResourcesTest : public GlTest {
protected:
    std::string printed;

    void start(const std::string& traceText)
    {
        release();
        heldText = traceText;
        traceSource[0] = heldText.c_str();
        passCount = 0.0f;
        pingIndex = 0;
        framebuffer = 0;
        printed = captureStdout([] { initResources(); });
        started = true;
    }

    void release()
    {
        if (!started)
            return;
        glDeleteTextures(3, textures);
        GLFN(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)(1, &framebuffer);
        GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(0);
        GLFN(PFNGLDELETEPROGRAMPROC, glDeleteProgram)(accumulationProgram);
        GLFN(PFNGLDELETEPROGRAMPROC, glDeleteProgram)(presentationProgram);
        started = false;
    }

    void TearDown() override
    {
        release();
        traceSource[0] = traceShaderText;
    }

private:
    std::string heldText;
    bool started = false;
};

// Level 0 of a 2-D texture as floats, four a texel, rows bottom-up. Leaves the texture bound on
// the active unit as it found it.
inline std::vector<float> readTextureRGBA32F(unsigned texture, int width, int height)
{
    std::vector<float> texels((size_t)width * height * 4);
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, texels.data());
    glBindTexture(GL_TEXTURE_2D, bound);
    return texels;
}

// A rectangle of the default framebuffer's back buffer as 8-bit RGBA, rows bottom-up: what a
// window would show.
inline std::vector<unsigned char> readBackBuffer(int x, int y, int width, int height)
{
    std::vector<unsigned char> pixels((size_t)width * height * 4);
    GLint bound = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    GLFN(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)(GL_FRAMEBUFFER, 0);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, y, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    GLFN(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)(GL_FRAMEBUFFER, bound);
    return pixels;
}
