// The stop signals, SIGINT, SIGTERM and SIGHUP, for both programs that write files: a stop never
// leaves a file half written, and the line it leaves tells what was kept.
#pragma once

#include <string>

// With `waitForTheWork`, the first stop only sets stopSignal and lets the work in flight finish (the
// program looks at it and ends by its ordinary path); a second one ends the process at once.
// Without, the first one ends it at once. Ending at once removes the files half written, writes
// the stop note and ends the process by the signal itself.
extern volatile int stopSignal;
void catchStopSignals(bool waitForTheWork);
// Around a file's save: a stop that arrives meanwhile takes effect once the file is whole, and one
// that would end the process at once ends it at the outermost release. Holds nest.
void holdStopSignals();
void releaseStopSignals();
// The line written when a stop ends the process at once (empty: none), so a run ended between two
// saves still tells which files it wrote.
void setStopNote(const std::string& line);
// The same, naming the signal: `before`, the signal's name, `after`.
void setStopNoteNamingSignal(const std::string& before, const std::string& after);
const char* signalName(int signal);
