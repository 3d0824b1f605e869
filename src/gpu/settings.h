// Build-time settings: the program reads no arguments, files or environment of its own.
#pragma once

#ifndef LUMARQ_ENFORCE_LIMITS
#define LUMARQ_ENFORCE_LIMITS 0
#endif

#include "base/frame.h"

static const double maxPrecalcSeconds = 30.0;
static const int maxFrames = 512;
static const bool enforceLimits = LUMARQ_ENFORCE_LIMITS != 0;
