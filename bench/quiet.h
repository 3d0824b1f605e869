// For the benchmarks: the compile reports of every start-up would bury the figures.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

// Runs f with standard output sent nowhere, at the descriptor level so the driver's prints go too.
template <class F>
void silently(F f)
{
    fflush(stdout);
    int saved = dup(1), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    f();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null);
}
