// Windows backend: the render window, the fullscreen display mode and a WGL context.
#include "window/window.h"
#include "base/frame.h"

#include <windows.h>
#include <GL/gl.h>
#include <stdio.h>
#include <string.h>

// Windows' own record sizes, which the mode change and the pixel format check against.
static_assert(sizeof(DEVMODEA) == 156, "DEVMODEA must be the 156-byte record");
static_assert(sizeof(PIXELFORMATDESCRIPTOR) == 40, "PIXELFORMATDESCRIPTOR must be the 40-byte record");

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Compared whole, as the system sends them: the screen saver and monitor power-down would
    // blank a render that runs for minutes while the window is in front.
    if (message == WM_SYSCOMMAND && (wParam == SC_SCREENSAVE || wParam == SC_MONITORPOWER))
        return 0;
    if (message == WM_CLOSE || message == WM_DESTROY || (message == WM_KEYDOWN && wParam == VK_ESCAPE)) {
        PostQuitMessage(0);
        return 0;
    }
    // A size message during CreateWindowEx comes before any context: GL ignores the call then.
    if (message == WM_SIZE)
        glViewport(0, 0, (GLsizei)(lParam & 0xffff), (GLsizei)((int)lParam >> 16));
    if (message == WM_CHAR && wParam == 27) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

int initWindow(struct WindowState* ws)
{
    HINSTANCE instance = (HINSTANCE)ws->instance;

    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.style = CS_OWNDC | CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.hbrBackground = CreateSolidBrush(RGB(0, 0, 0));
    wc.lpszClassName = ws->className;
    if (!RegisterClassA(&wc))
        return 0;

    DWORD style, exStyle;
    if (ws->fullscreen) {
        DEVMODEA dmScreenSettings;
        memset(&dmScreenSettings, 0, sizeof dmScreenSettings);
        dmScreenSettings.dmSize = sizeof dmScreenSettings;
        dmScreenSettings.dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT;
        dmScreenSettings.dmBitsPerPel = 32;
        dmScreenSettings.dmPelsWidth = frameWidth;
        dmScreenSettings.dmPelsHeight = frameHeight;
        // A temporary change: Windows drops it by itself when the process ends, however it ends.
        if (ChangeDisplaySettingsA(&dmScreenSettings, CDS_FULLSCREEN) != DISP_CHANGE_SUCCESSFUL)
            return 0;
        exStyle = WS_EX_APPWINDOW;
        style = WS_POPUP | WS_VISIBLE;
        // ShowCursor keeps a counter, and other code may have raised it: hide until it is negative.
        while (ShowCursor(FALSE) >= 0) {
        }
    } else {
        exStyle = 0;
        style = WS_POPUP | WS_VISIBLE | WS_OVERLAPPEDWINDOW;
    }

    RECT rec = {0, 0, frameWidth, frameHeight};
    AdjustWindowRect(&rec, style, FALSE);
    int width = rec.right - rec.left;
    int height = rec.bottom - rec.top;
    // The arithmetic shift keeps a window larger than the screen centred, at a negative position.
    ws->window = CreateWindowExA(exStyle, ws->className, "lumarq by Brom", style,
                                 (GetSystemMetrics(SM_CXSCREEN) - width) >> 1,
                                 (GetSystemMetrics(SM_CYSCREEN) - height) >> 1, width, height, 0, 0, instance, 0);
    if (!ws->window)
        return 0;

    ws->deviceContext = GetDC((HWND)ws->window);
    if (!ws->deviceContext)
        return 0;

    PIXELFORMATDESCRIPTOR pfd;
    memset(&pfd, 0, sizeof pfd);
    pfd.nSize = sizeof pfd;
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 32;
    pfd.cAlphaBits = 8;
    pfd.cDepthBits = 32;
    pfd.iLayerType = PFD_MAIN_PLANE;
    int format = ChoosePixelFormat((HDC)ws->deviceContext, &pfd);
    if (!format)
        return 0;
    if (!SetPixelFormat((HDC)ws->deviceContext, format, &pfd))
        return 0;

    // The plain creation call: the driver's compatibility context, which the fixed-function vertex
    // stage of the passes needs.
    ws->glContext = wglCreateContext((HDC)ws->deviceContext);
    if (!ws->glContext)
        return 0;
    if (!wglMakeCurrent((HDC)ws->deviceContext, (HGLRC)ws->glContext))
        return 0;
    return 1;
}

void closeWindow(struct WindowState* ws)
{
    if (ws->glContext) {
        wglMakeCurrent(0, 0);
        wglDeleteContext((HGLRC)ws->glContext);
    }
    if (ws->deviceContext)
        ReleaseDC((HWND)ws->window, (HDC)ws->deviceContext);
    if (ws->window)
        DestroyWindow((HWND)ws->window);
    UnregisterClassA(ws->className, (HINSTANCE)ws->instance);
    if (ws->fullscreen) {
        ChangeDisplaySettingsA(0, 0);
        while (ShowCursor(TRUE) < 0) {
        }
    }
}

void* moduleHandle() { return GetModuleHandleA(0); }

void* glProc(const char* name)
{
    // Some drivers answer a name they do not have with 1, 2, 3 or -1 rather than null.
    INT_PTR found = (INT_PTR)wglGetProcAddress(name);
    return found >= -1 && found <= 3 ? 0 : (void*)found;
}

unsigned tickCount() { return GetTickCount(); }

void pumpMessages(int* done)
{
    MSG msg;
    while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT)
            *done = 1;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

void swapWindowBuffers(struct WindowState* ws) { SwapBuffers((HDC)ws->deviceContext); }

int queryAdapterName(char* name, int size)
{
    DISPLAY_DEVICEA dd;
    memset(&dd, 0, sizeof dd);
    dd.cb = sizeof dd;
    if (!EnumDisplayDevicesA(0, 0, &dd, EDD_GET_DEVICE_INTERFACE_NAME))
        return 0;
    snprintf(name, size, "%s", dd.DeviceString);
    return 1;
}

void showFailureNotice(const char* text, const char* caption)
{
    // A service or a session without a desktop cannot show the box: the console still gets the text.
    if (!MessageBoxA(0, text, caption, MB_ICONWARNING | MB_OK))
        printf("%s: %s\n", caption, text);
}
