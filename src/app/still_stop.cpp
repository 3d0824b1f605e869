// Stop signals. A batch system sends SIGTERM and kills some 30 s later; a terminal sends SIGINT or
// SIGHUP. The handler only records the signal: the pass loop looks at it between passes and leaves
// through the same path as a normal end, so every output is written by ordinary code.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "app/still.h"
#include "image/output.h"

volatile int stopSignal;
// Two stops that are pending together may be taken by two threads at once (a worker of the noise
// estimate takes signals too): only one of them may count as the first.
static std::atomic<int> stopsSeen;
static_assert(std::atomic<int>::is_always_lock_free, "the stop count is read and written in a signal handler");
static const int stopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// What a run ended now leaves, told by the handler itself, which can only write() bytes ready.
static char stopNote[8192];
static volatile sig_atomic_t stopNoteLength;

static void onStop(int signal)
{
    if (stopsSeen.fetch_add(1) == 0) {
        stopSignal = signal;
        return;
    }
    // The second one means now: no file half written stays, what was kept is told, and the default
    // action ends the process with this signal.
    removeTemporaryOutputs();
    if (stopNoteLength > 0 && write(2, stopNote, stopNoteLength) < 0)
        stopNoteLength = 0;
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

// Holds nest: a save inside a held stretch of saves releases nothing.
static int holds;

void holdStopSignals()
{
    if (holds++ == 0)
        maskStops(SIG_BLOCK);
}

void setStopNote(const std::string& line)
{
    // Never half a line: the handler cannot run while the note changes.
    sigset_t set, before;
    sigemptyset(&set);
    for (int s : stopSignals)
        sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &before);
    size_t n = line.size() < sizeof stopNote ? line.size() : sizeof stopNote;
    memcpy(stopNote, line.data(), n);
    stopNoteLength = (sig_atomic_t)n;
    sigprocmask(SIG_SETMASK, &before, 0);
}

void releaseStopSignals()
{
    if (--holds == 0)
        maskStops(SIG_UNBLOCK);
}

const char* signalName(int signal)
{
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    }
    return "a signal";
}
