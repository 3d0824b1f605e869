#include <stdio.h>

#include "gpu/gl.h"
#include "gpu/gpu.h"

// Room for the compiler's whole say on the path tracer; a longer log is cut to fit.
static char info[60000];

bool reportCleanCompiles = true;

unsigned buildShaderProgram(const char** source)
{
    unsigned program = GLRESULT(PFNGLCREATEPROGRAMPROC, glCreateProgram, 0u);
    unsigned shader = GLRESULT(PFNGLCREATESHADERPROC, glCreateShader, 0u, GL_FRAGMENT_SHADER);
    GLCALL(PFNGLSHADERSOURCEPROC, glShaderSource, shader, 1, source, 0);
    GLCALL(PFNGLCOMPILESHADERPROC, glCompileShader, shader);
    GLCALL(PFNGLATTACHSHADERPROC, glAttachShader, program, shader);
    // The shader's log, not the program's: the link below is never reported. Warnings alone
    // give a log, so the verdict follows the log and not the compile status. Emptied first: a
    // driver without the log call must not repeat the previous program's log.
    info[0] = 0;
    GLCALL(PFNGLGETINFOLOGARBPROC, glGetInfoLogARB, shader, sizeof info, 0, info);
    if (info[0]) {
        printf("SHADER COMPILE LOG (Prog %i):\n", (int)program);
        // The log is the driver's text: a percent sign in it must print as itself.
        printf("%s", info);
        printf("\n");
    } else if (reportCleanCompiles) {
        printf("Shader prog %i: OK\n", (int)program);
    }
    // A shader that failed is linked all the same; the run goes on with whatever the driver made.
    GLCALL(PFNGLLINKPROGRAMPROC, glLinkProgram, program);
    return program;
}
