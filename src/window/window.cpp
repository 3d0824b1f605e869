/*
 * Defines the shared window record; "MOXA" and its terminator exactly fill className.
 */
#include "window/window.h"

struct WindowState WindowState = {0, 0, 0, 0, 0, "MOXA"};
