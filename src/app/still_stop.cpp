// Stop signals. A batch system sends SIGTERM and kills some 30 s later; a terminal sends SIGINT or
// SIGHUP. The handler only records the signal: the pass loop looks at it between passes and leaves
// through the same path as a normal end, so every output is written by ordinary code.
#include <signal.h>
#include <string.h>

#include "app/still.h"

volatile int stopSignal;
static volatile sig_atomic_t stopsSeen;
static const int stopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

static void onStop(int signal)
{
    if (stopsSeen++ == 0) {
        stopSignal = signal;
        return;
    }
    // The second one means now: the default action, which ends the process with this signal.
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, 0);
    raise(signal);
}

void catchStopSignals()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onStop;
    // A write or wait interrupted by the signal carries on; only the flag changes.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int s : stopSignals) {
        struct sigaction previous;
        sigaction(s, 0, &previous);
        // A signal that was ignored at start (nohup, a background job) stays ignored.
        if (previous.sa_handler == SIG_IGN)
            continue;
        sigaction(s, &action, 0);
    }
}

static void maskStops(int how)
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : stopSignals)
        sigaddset(&set, s);
    sigprocmask(how, &set, 0);
}

void holdStopSignals() { maskStops(SIG_BLOCK); }

void releaseStopSignals() { maskStops(SIG_UNBLOCK); }

const char* signalName(int signal)
{
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    }
    return "a signal";
}
