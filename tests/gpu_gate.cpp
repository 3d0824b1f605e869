// The frame gate: the rule itself for both values of the limits setting, and renderFrame and
// drawPass obeying the value they were built with. This file is built twice, once against the
// program's own frame code and once against a copy built with the limits enforced
// (GATE_BUILT_ENFORCED).
#include <string>
#include <vector>

#include "gpu/settings.h"
#include "gl_fixture.h"
#include "gpu/gpu.h"

namespace {

#ifdef GATE_BUILT_ENFORCED
const bool builtEnforced = true;
#else
const bool builtEnforced = enforceLimits;
#endif

struct GateCase {
    const char* what;
    float elapsed;
    float passes;
    bool openEnforced;
};

#ifndef GATE_BUILT_ENFORCED
// The rule needs no particular build; the enforced build runs only the frames below.
// With the limits off every row is open.
const GateCase gateCases[] = {
    {"the first frame", 0.0f, 0.0f, true},
    {"the 512th pass, just inside both budgets", 29.999998f, 511.0f, true},
    {"after 512 passes", 0.0f, 512.0f, false},
    {"at 30 seconds", 30.0f, 0.0f, false},
    {"well past both budgets", 1e6f, 1e6f, false},
};

TEST(FrameGate, OpensByTheBudgetsOnlyWhenTheLimitsAreEnforced)
{
    for (const GateCase& row : gateCases) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(frameGateOpen(row.elapsed, row.passes, true), row.openEnforced);
        EXPECT_EQ(frameGateOpen(row.elapsed, row.passes, false), 1);
    }
}
#endif

// Each pass adds 1 to every channel, so a sum tells how many passes were drawn into it.
const char* countingShader = R"(#version 460
uniform vec3 u;
uniform sampler2D fr;
out vec4 c;
void main() { c = texture(fr, gl_FragCoord.xy / u.xy) + vec4(1.0); }
)";

class GatedFrames : public GlTest {
protected:
    void SetUp() override
    {
        GlTest::SetUp();
        traceSource[0] = countingShader;
        passCount = 0.0f;
        pingIndex = 0;
        captureStdout([] { initResources(); });
        // Hundreds of frames: a corner of 8 x 8 pixels keeps them quick, and the sums there are
        // the same as in a full frame.
        glViewport(0, 0, 8, 8);
    }

    void TearDown() override
    {
        glViewport(0, 0, 1920, 1080);
        glDeleteTextures(3, textures);
        GLFN(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)(1, &framebuffer);
        GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(0);
        GLFN(PFNGLDELETEPROGRAMPROC, glDeleteProgram)(accumulationProgram);
        GLFN(PFNGLDELETEPROGRAMPROC, glDeleteProgram)(presentationProgram);
        traceSource[0] = traceShaderText;
    }

    // No frame drawn yet: the count and both sums at zero.
    static void startAgain()
    {
        passCount = 0.0f;
        pingIndex = 0;
        float zero[4] = {};
        GLFN(PFNGLCLEARTEXIMAGEPROC, glClearTexImage)(textures[0], 0, GL_RGBA, GL_FLOAT, zero);
        GLFN(PFNGLCLEARTEXIMAGEPROC, glClearTexImage)(textures[1], 0, GL_RGBA, GL_FLOAT, zero);
    }

    // The newest sum at pixel (0, 0): the number of passes drawn, if the ping-pong held.
    static float newestSum()
    {
        return readTextureRGBA32F(textures[1 - pingIndex], 1920, 1080)[0];
    }
};

struct RunCase {
    const char* what;
    float secondsPerFrame;
    int calls;
    int drawnEnforced;
};

const RunCase runCases[] = {
    {"a fast machine meets the frame budget", 0.0f, 600, 512},
    // In 0.125 s steps the 241st call is the first to be given 30 s, exact in float.
    {"a slow machine meets the time budget", 0.125f, 300, 240},
};

TEST_F(GatedFrames, RenderFrameDrawsWhatTheBuiltSettingAllows)
{
    SCOPED_TRACE(builtEnforced ? "limits enforced" : "limits not enforced");
    for (const RunCase& row : runCases) {
        SCOPED_TRACE(row.what);
        startAgain();
        for (int call = 0; call < row.calls; call++)
            renderFrame(call * row.secondsPerFrame);
        int drawn = builtEnforced ? row.drawnEnforced : row.calls;
        EXPECT_EQ(passCount, (float)drawn);
        EXPECT_EQ(pingIndex, drawn % 2);
        EXPECT_EQ(newestSum(), (float)drawn);
    }
}

// lumarq-still's passes meet the same gate, counted by the pass number given: the first pass the
// gate refuses is pass 513 or the first at 30 s, and the window's passCount plays no part.
TEST_F(GatedFrames, DrawPassDrawsWhatTheBuiltSettingAllows)
{
    SCOPED_TRACE(builtEnforced ? "limits enforced" : "limits not enforced");
    for (const RunCase& row : runCases) {
        SCOPED_TRACE(row.what);
        startAgain();
        int drawn = 0;
        for (int k = 1; k <= row.calls && drawPass(k, (k - 1) * row.secondsPerFrame); k++)
            drawn++;
        EXPECT_EQ(drawn, builtEnforced ? row.drawnEnforced : row.calls);
        EXPECT_EQ(passCount, 0.0f);
        EXPECT_EQ(newestSum(), (float)drawn);
    }
}

}  // namespace
