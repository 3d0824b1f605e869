// Build-time settings: the limits the window program reports (and enforces when built so) are fixed
// here; it reads no files, environment or options that change them.
#pragma once

#ifndef LUMARQ_ENFORCE_LIMITS
#define LUMARQ_ENFORCE_LIMITS 0
#endif

#include "base/frame.h"

static const double maxPrecalcSeconds = 30.0;
static const int maxFrames = 512;
static const bool enforceLimits = LUMARQ_ENFORCE_LIMITS != 0;
