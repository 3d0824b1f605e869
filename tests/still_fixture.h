// lumarq-still and lumarq-merge run as a user runs them: a scratch folder, a run under a time
// limit, and readers for the files they write.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

const int W = 1920, H = 1080;

// A folder of its own for each run, removed with everything in it.
struct Scratch {
    fs::path dir;
    Scratch();
    ~Scratch();
    std::vector<std::string> names() const;
};

std::string slurp(const fs::path& path);

struct Outcome {
    int status = -1;   // the exit status; -1 when killed or ended by a signal
    int signal = 0;    // the signal that ended it, if one did
    std::string out, err;
};

struct Limits {
    int seconds = 60;
    long fileBytes = -1;   // the largest file the program may write (ulimit -f); -1 for no limit
};

// Where the program's standard output and error go.
enum class Streams {
    files,          // files beside its folder, read at the end
    stdoutRead,     // standard output a pipe that the test reads to its end, as `| reader`
    stdoutClosed,   // standard output a pipe with no reader, as `| true` leaves it
    bothClosed,     // standard output and error both, as `2>&1 | true`
};

// A run in progress, its output going to files beside its folder, or standard output to a pipe.
struct Running {
    pid_t pid = -1;
    fs::path outFile, errFile;
    int outPipe = -1;   // the read end with Streams::stdoutRead
    std::chrono::steady_clock::time_point end;
    const char* program = nullptr;
};
// Starts `program` with args in dir, every stop signal, SIGPIPE and SIGXFSZ at their default
// disposition, as a user's shell starts it.
Running startStill(const std::vector<std::string>& args, const fs::path& dir, const std::vector<std::string>& env = {},
                   Limits limits = {}, const char* program = LUMARQ_STILL, Streams streams = Streams::files);
// Whether standard error shows `text` within the time, or by the run's end.
bool waitForText(const Running& run, const std::string& text, int seconds);
// Stops the run (SIGSTOP) and waits until it is held still: signals sent to it meanwhile all reach
// it at once when it is continued (SIGCONT). False when it was not seen held.
bool holdStill(pid_t pid);
// Waits until `signal` sent to the run is no longer pending: its handler has taken it, so a second
// of the same kind counts as a second. False past ten seconds.
bool signalTaken(pid_t pid, int signal);
// Waits for the end, killing the run by its PID past its time limit.
Outcome finishStill(Running& run);

// Runs `program` (lumarq-still unless named) with args in dir, with env ("NAME=value") added to the
// test's environment, under a time limit after which it is killed by its PID. Its output goes to
// files beside dir so dir holds only what the program itself wrote.
Outcome runStill(const std::vector<std::string>& args, const fs::path& dir, const std::vector<std::string>& env = {},
                 Limits limits = {}, const char* program = LUMARQ_STILL, Streams streams = Streams::files);

struct Image8 {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;   // top row first
    unsigned char at(int x, int row, int k) const { return rgb[((size_t)row * width + x) * 3 + k]; }
};
bool readPng(const fs::path& path, Image8* image);
// The same from the bytes of a PNG, as a pipe delivers them.
bool readPngBytes(const std::string& bytes, Image8* image);

struct ImageF {
    int width = 0, height = 0;
    bool allFloat = false;
    std::vector<float> rgb;   // top row first
    float at(int x, int row, int k) const { return rgb[((size_t)row * width + x) * 3 + k]; }
};
bool readExr(const fs::path& path, ImageF* image);

// A sum file as it lies on disk: RGBA floats of the data window, top row first, and its header's
// words.
struct SumImage {
    int x0 = 0, y0 = 0, width = 0, height = 0;   // the data window, file coordinates
    std::vector<float> rgba;
    std::string passes, fingerprint, version, renderer;
    int passCount = -1;
};
bool readSum(const fs::path& path, SumImage* image);
// A sum file as lumarq wrote them before the half sums and the checksum: R, G, B and A of `like`
// and the header words of that time, nothing else.
void writeOldSumFile(const fs::path& path, const SumImage& like);

// The 8-bit value the presentation pass gives for a linear average, before the back buffer rounds.
float presented(float average);
// The passes counted in the closing line on standard error.
int passesReported(const std::string& err);
