// The one service the GPU layer takes from the platform: GL entry points by name. Each window
// backend defines it for its own context; src/gpu/ calls it and needs nothing else of the window.
#pragma once

// A GL entry point by name, looked up afresh at every call; null where the driver has none.
void* glProc(const char* name);
