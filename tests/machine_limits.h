// Time limits for tests whose work is the path tracer's, taken from the machine the test runs on:
// the cores it may use and how busy they are. A fixed figure that one machine meets with room to
// spare is outgrown by a machine with fewer cores or more work beside the tests. A limit here only
// has to catch a run that hangs or runs away, so it is generous by design; ctest's own limit for
// such a test (cmake/TestLimits.cmake) allows for a busier machine still, so that a test always
// ends by its own limit, says why and takes down what it started.
#pragma once

#include <sched.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace machine {

// One full 1920 x 1080 pass of the path tracer costs 70 to 90 s of one core's time on the machines
// it has been measured on; this leaves room for a slower core.
constexpr double cpuSecondsPerPass = 120.0;
// How much busier than when it was asked the machine may become during a run, and the most a limit
// makes of how busy it is: cmake/TestLimits.cmake gives ctest's limits for the same figures.
constexpr double busyAllowance = 4.0, mostBusy = 3.0;

// The cores this process may run on: taskset and a cpuset narrow them, as they narrow llvmpipe's
// threads, which follow the same affinity.
inline int cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

// How many times slower than idle a core is now: the tasks that want a core (the last minute's
// average, or those runnable this moment if more) over the cores this process may use, from 1 up to
// mostBusy. Work on cores this process may not use counts too, which only makes limits longer.
inline double busy()
{
    double load = 0.0;
    int runnable = 0, tasks = 0;
    if (FILE* f = fopen("/proc/loadavg", "r")) {
        if (fscanf(f, "%lf %*f %*f %d/%d", &load, &runnable, &tasks) < 1)
            load = 0.0;
        fclose(f);
    }
    return std::clamp(std::max(load, (double)runnable) / cores(), 1.0, mostBusy);
}

// The seconds that an idle machine of this one's cores takes for `fullPasses` full-frame passes and
// `serialSeconds` of work that one core does alone (the driver's compile, X, Wine starting).
inline double idleSeconds(double fullPasses, double serialSeconds)
{
    return fullPasses * cpuSecondsPerPass / cores() + serialSeconds;
}

// A limit for that work on this machine were it idle, with room for it to get busier. Limits{} of
// the lumarq-still fixture take this, and make it as many times longer as the machine is busy.
inline int idleLimitSeconds(double fullPasses, double serialSeconds)
{
    return (int)(60.0 + busyAllowance * idleSeconds(fullPasses, serialSeconds));
}

// The same for this machine as busy as it is now.
inline std::chrono::seconds limit(double fullPasses, double serialSeconds)
{
    return std::chrono::seconds((long)(busy() * idleLimitSeconds(fullPasses, serialSeconds)));
}

}  // namespace machine
