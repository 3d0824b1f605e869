// Child processes for the tests that run the real programs: each has a time limit, is ended by its
// own PID when the test is done with it, and hands back what it printed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

using Seconds = std::chrono::duration<double>;

struct Child {
    pid_t pid = -1;
    int out = -1;      // read ends of the child's standard output and error pipes
    int err = -1;
    std::string stdoutText;
    std::string stderrText;
    bool exited = false;
    int status = 0;    // as waitpid gives it, once exited
    bool groupLeader = false;

    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child still running here is killed by its PID and reaped.
    ~Child();

    // Reads output until `ready` holds for standard output, the child ends or the time is up.
    bool waitFor(const std::function<bool(const std::string&)>& ready, Seconds limit);
    // Reads the rest of the output until the child ends; false, and the child killed, past the limit.
    bool waitExit(Seconds limit);
    void kill(int signal);
    // The signal to the child's whole process group, as a terminal sends Ctrl+C to its foreground
    // job; the child must have been started as a group leader.
    void killGroup(int signal);
    bool running();

    // What the test prints when it fails: both streams and how the child ended.
    std::string describe() const;

private:
    int readSome(int timeoutMs);
    void drain();
    void reap(bool block);
};

// Starts argv[0] (searched on PATH) with the parent's environment changed by `env`: "NAME=value"
// sets a variable, a bare "NAME" removes it. Signals that the parent may ignore are reset, so a
// test harness started in the background (or under nohup) still lets the child take Ctrl+C,
// SIGTERM and SIGHUP. `extraFd` >= 0 stays open in the child under the same number. With
// `ownGroup` the child leads a process group of its own, like a shell's foreground job.
void start(Child& child, const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
           int extraFd = -1, bool ownGroup = false);

// Runs a short command to its end, under a time limit; returns its exit status (-1 on timeout or
// death by signal) and puts its standard output in *out.
int runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env, Seconds limit,
               std::string* out = nullptr);

// Whether the shell finds the program.
bool onPath(const std::string& program);

// An X server on a free display number, ended with the test by its PID.
struct VirtualScreen {
    Child server;
    std::string display;   // ":N"
    // An Xvfb server with one screen of the given size: a single mode, which no program changes.
    VirtualScreen(int width, int height);
    virtual ~VirtualScreen();
    std::vector<std::string> env() const { return {"DISPLAY=" + display}; }

protected:
    VirtualScreen() = default;
    // Runs a server started with -displayfd `fd` until it names its display; false if it ends first.
    bool awaitDisplay(int fd);
    // SIGTERM, so the server removes its socket and lock file; killed if it takes too long.
    void stop();
};

// A real Xorg server with the dummy video driver, whose display modes really change. Its one
// output offers `modes` ("1920x1440"), all at 60 Hz, and the desktop starts in the first. Xorg
// needs root here; where it cannot start, `failure` says why and the test is skipped.
struct XorgScreen : VirtualScreen {
    std::string failure;
    std::string dir;   // the generated configuration and the server's log
    explicit XorgScreen(const std::vector<std::string>& modes);
    ~XorgScreen() override;
};

// The display mode in use and the screen's size, as xrandr reports them:
// "1920x1080 on a 1920x1080 screen".
std::string screenMode(const VirtualScreen& screen);

// Polls the screen's window tree for a window whose title is exactly `title`; 0 when none shows in
// time.
unsigned long findWindow(const VirtualScreen& screen, const std::string& title, Seconds limit);
// The close request a window manager sends when the user closes a window: WM_DELETE_WINDOW.
bool sendCloseRequest(const VirtualScreen& screen, unsigned long window);

// The number of '.' progress marks in the text that follows `marker`, decimal points not counted.
int dotsAfter(const std::string& text, const std::string& marker);
