// OpenGL declarations for the shared code, without the platform headers.
#pragma once

#if defined(_WIN32)
// mingw's GL/gl.h pulls in windows.h unless these two are defined; the shared code stays free
// of the Windows headers.
#ifndef APIENTRY
#define APIENTRY __stdcall
#endif
#ifndef WINGDIAPI
#define WINGDIAPI __declspec(dllimport)
#endif
#endif
#include <GL/gl.h>
#include <GL/glext.h>

#include "base/glproc.h"

// Entry points newer than OpenGL 1.1 are fetched by name where they are called, every time. A
// driver may lack any of them, and the look-up then gives null: the program calls them through
// GLCALL, which skips the call, or GLRESULT, which gives `missing` in place of the result. The run
// goes on and the picture shows what it shows, as with any other GL fault.
//   GLCALL(PFNGLUSEPROGRAMPROC, glUseProgram, program);
//   GLint at = GLRESULT(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation, -1, program, "u");
#define GLRESULT(type, name, missing, ...) \
    [&] { type found = (type)glProc(#name); return found ? found(__VA_ARGS__) : (missing); }()
#define GLCALL(type, name, ...) GLRESULT(type, name, (void)0, __VA_ARGS__)
// Unchecked, for tests and tools that have made sure of the driver first:
//   GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(program);
#define GLFN(type, name) ((type)glProc(#name))
