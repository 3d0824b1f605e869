// Stop signals. A batch system sends SIGTERM and kills some 30 s later; a terminal sends SIGINT or
// SIGHUP. Where the work can finish, the handler only records the signal: the program looks at it
// between steps and leaves through the same path as a normal end, so every output is written by
// ordinary code.
#include "app/stop.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "image/output.h"

volatile int stopSignal;
// Two stops that are pending together may be taken by two threads at once (a worker of the noise
// estimate takes signals too): only one of them may count as the first.
static std::atomic<int> stopsSeen;
static_assert(std::atomic<int>::is_always_lock_free, "the stop count is read and written in a signal handler");
static bool waitingForTheWork;
static const int stopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// What a process ended now leaves, told by the handler itself, which can only write() bytes ready:
// the note, and when it names the signal, the signal's name and the rest after it.
static char stopNote[8192], noteAfterName[256];
static volatile sig_atomic_t stopNoteLength, afterNameLength, noteNamesSignal;

static void writeStopNote(int signal)
{
    if (stopNoteLength <= 0)
        return;
    // One write, so the line reaches a log whole.
    static char line[sizeof stopNote + sizeof noteAfterName + 16];
    size_t n = (size_t)stopNoteLength;
    memcpy(line, stopNote, n);
    if (noteNamesSignal) {
        const char* name = signalName(signal);
        memcpy(line + n, name, strlen(name));
        n += strlen(name);
        memcpy(line + n, noteAfterName, (size_t)afterNameLength);
        n += (size_t)afterNameLength;
    }
    if (write(2, line, n) < 0)
        stopNoteLength = 0;
}

// A save in progress (holds above 0), and a stop that is to end the process once it is whole.
static volatile sig_atomic_t saving, stopAfterTheSave;

// Now: no file half written stays, what was kept is told, and the default action ends the process
// with this signal.
static void endNow(int signal)
{
    removeTemporaryOutputs();
    writeStopNote(signal);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, 0);
    raise(signal);
}

static void onStop(int signal)
{
    if (waitingForTheWork && stopsSeen.fetch_add(1) == 0) {
        stopSignal = signal;
        return;
    }
    // The signals are never blocked around a save: two of one kind pending together would count
    // as one, and a second SIGTERM would go unheard. The save finishes, and then this one ends the
    // process.
    if (saving) {
        stopAfterTheSave = signal;
        return;
    }
    endNow(signal);
}

void catchStopSignals(bool waitForTheWork)
{
    waitingForTheWork = waitForTheWork;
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

static void maskStops(int how, sigset_t* before)
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : stopSignals)
        sigaddset(&set, s);
    sigprocmask(how, &set, before);
}

// Holds nest: a save inside a held stretch of saves releases nothing.
static int holds;

void holdStopSignals()
{
    saving = ++holds;
}

void releaseStopSignals()
{
    if (--holds > 0)
        return;
    saving = 0;
    if (stopAfterTheSave)
        endNow(stopAfterTheSave);
}

static size_t copyNote(char* into, size_t room, const std::string& text)
{
    size_t n = text.size() < room ? text.size() : room;
    memcpy(into, text.data(), n);
    return n;
}

void setStopNoteNamingSignal(const std::string& before, const std::string& after)
{
    // Never half a line: the handler cannot run while the note changes.
    sigset_t held;
    maskStops(SIG_BLOCK, &held);
    stopNoteLength = (sig_atomic_t)copyNote(stopNote, sizeof stopNote, before);
    afterNameLength = (sig_atomic_t)copyNote(noteAfterName, sizeof noteAfterName, after);
    noteNamesSignal = 1;
    sigprocmask(SIG_SETMASK, &held, 0);
}

void setStopNote(const std::string& line)
{
    sigset_t held;
    maskStops(SIG_BLOCK, &held);
    stopNoteLength = (sig_atomic_t)copyNote(stopNote, sizeof stopNote, line);
    noteNamesSignal = 0;
    sigprocmask(SIG_SETMASK, &held, 0);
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
