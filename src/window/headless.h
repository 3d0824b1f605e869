// What only the headless backend offers beyond window.h.
#pragma once

// Why the last initWindow on the headless backend failed, in words; empty after a success.
extern char headlessError[256];
