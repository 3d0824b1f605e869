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

#include "window/window.h"

// Entry points newer than OpenGL 1.1 are fetched by name where they are called, every time:
// GLFN(PFNGLUSEPROGRAMPROC, glUseProgram)(program);
#define GLFN(type, name) ((type)glProc(#name))
