#include "window/window.h"

int queryAdapterName(char* name, int size) { return 0; }
