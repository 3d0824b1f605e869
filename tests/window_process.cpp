/*
 * Runs programs with their output piped back, and builds on that the X servers and window queries
 * that the tests need. `start` fills a Child with a PID and two pipe ends; from then on `readSome`
 * does the reading and `reap` the waiting, and the other Child methods loop over those two. The
 * screen classes start their server with one extra pipe, on which `awaitDisplay` reads the display
 * number. The window helpers at the end open a connection of their own to that display on each
 * call, so they need a screen whose server is already up.
 */
#include "window_process.h"

#include <X11/Xlib.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

using Clock = std::chrono::steady_clock;

// The blocking reap after SIGKILL leaves no zombie behind. A descriptor of -1 was never opened or
// has already been closed by `readSome`.
Child::~Child()
{
    if (pid > 0 && !exited) {
        // A group leader's children (a script's) go with it.
        ::kill(groupLeader ? -pid : pid, SIGKILL);
        reap(true);
    }
    if (out >= 0)
        close(out);
    if (err >= 0)
        close(err);
}

// Records the end of the child once. After that the system may give the PID to another process, so
// the guard keeps it from being waited for again.
void Child::reap(bool block)
{
    if (pid <= 0 || exited)
        return;
    int st = 0;
    pid_t r;
    // A signal that arrives during the wait is no answer about the child, so the call is repeated.
    do
        r = waitpid(pid, &st, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    // Without blocking, waitpid gives 0 while the child lives, and `exited` stays false.
    if (r == pid) {
        exited = true;
        status = st;
    }
}

// Looks afresh each time, reaping the child if it has ended. A child stopped by SIGSTOP still
// counts as running, since the wait does not ask for stops; one that was never started does not.
bool Child::running()
{
    reap(false);
    return pid > 0 && !exited;
}

// A child not yet reaped keeps its PID reserved, so the check just before makes sure the signal
// cannot reach a stranger.
void Child::kill(int signal)
{
    if (running())
        ::kill(pid, signal);
}

// A negative PID names a process group. Without a group of its own the child's PID is no group
// number, so nothing is sent.
void Child::killGroup(int signal)
{
    if (groupLeader && running())
        ::kill(-pid, signal);
}

// Waits up to timeoutMs for output and appends what came; the number of bytes read, or -1 once
// both pipes are closed.
int Child::readSome(int timeoutMs)
{
    pollfd fds[2];
    int n = 0;
    if (out >= 0)
        fds[n++] = {out, POLLIN, 0};
    if (err >= 0)
        fds[n++] = {err, POLLIN, 0};
    if (n == 0)
        return -1;
    // A timeout and an interrupted poll both count as no bytes; the callers loop against their own
    // deadlines.
    if (poll(fds, n, timeoutMs) <= 0)
        return 0;
    int total = 0;
    for (int i = 0; i < n; i++) {
        // Any event leads to a read, not only POLLIN: a hang-up with nothing left makes read
        // return 0, which closes the pipe below.
        if (!fds[i].revents)
            continue;
        char buf[4096];
        // One read for each pipe per call; anything beyond 4096 bytes waits in the pipe for the
        // next call.
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
            (fds[i].fd == out ? stdoutText : stderrText).append(buf, got);
            total += (int)got;
        } else if (got == 0 || errno != EINTR) {
            // End of file or a real error retires the pipe. The -1 keeps it out of the next poll,
            // and once both are retired the next call returns -1.
            close(fds[i].fd);
            (fds[i].fd == out ? out : err) = -1;
        }
    }
    return total;
}

// `ready` gets all the standard output collected so far, not just the new part, and is asked
// before the first read, so text from an earlier wait can satisfy it. A predicate that is never
// true simply collects output for the whole limit.
bool Child::waitFor(const std::function<bool(const std::string&)>& ready, Seconds limit)
{
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    while (!ready(stdoutText) && Clock::now() < end) {
        // Slices of 100 ms let the loop notice the deadline and the child's end even when nothing
        // is printed.
        if (readSome(100) < 0 || !running()) {
            drain();
            break;
        }
    }
    // Asked again because the drain may have brought the awaited text, written just before the
    // child ended.
    return ready(stdoutText);
}

// Takes what is already in the pipes without waiting for them to close: a grandchild (wine's
// server) may keep them open long after the child has gone.
void Child::drain()
{
    while (readSome(50) > 0) {
    }
}

// Keeps reading while it waits: a child blocked on a full pipe would never reach its exit. A child
// that was never started or has already been reaped gives true at once.
bool Child::waitExit(Seconds limit)
{
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    while (running()) {
        if (Clock::now() >= end) {
            ::kill(pid, SIGKILL);
            // Reaped here so that `status` holds the death by SIGKILL when the caller describes
            // the failure.
            reap(true);
            drain();
            return false;
        }
        // With both pipes closed `readSome` returns at once, so the sleep keeps the loop from
        // spinning.
        if (readSome(100) < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Output written between the last read and the exit is still in the pipes.
    drain();
    return true;
}

// Goes by the last reap and does not look again, so the wording is only as fresh as the latest
// call to `running` or `waitExit`.
std::string Child::describe() const
{
    std::ostringstream text;
    if (!exited)
        text << "still running";
    else if (WIFEXITED(status))
        text << "exited with code " << WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        text << "killed by signal " << WTERMSIG(status);
    text << "\n--- standard output ---\n" << stdoutText << "\n--- standard error ---\n" << stderrText;
    return text.str();
}

void start(Child& child, const std::vector<std::string>& argv, const std::vector<std::string>& env, int extraFd,
           bool ownGroup)
{
    std::vector<std::string> environment;
    // Inherited variables that `env` mentions are left out. A bare "DISPLAY" has no '=', so its
    // whole text is the name and it matches "DISPLAY=:0" from the parent.
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = std::any_of(env.begin(), env.end(),
                                    [&](const std::string& mine) { return mine.substr(0, mine.find('=')) == name; });
        if (!replaced)
            environment.push_back(entry);
    }
    // Bare names are not added back, which is what removes the variable.
    for (auto& e : env)
        if (e.find('=') != std::string::npos)
            environment.push_back(e);
    // These arrays only borrow the strings' memory, so `environment` and `argv` must not change
    // until the spawn. Both need a null pointer at the end.
    std::vector<char*> envp, args;
    for (auto& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    for (auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int outPipe[2], errPipe[2];
    // Close-on-exec keeps these ends out of other children, where a stray write end would hold off
    // end of file. The dup2 actions below make copies 1 and 2 without the flag.
    if (pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads end of file at once instead of taking input from the test's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    if (extraFd >= 0) {
        // dup2 onto itself would keep close-on-exec; going through a spare number clears it.
        posix_spawn_file_actions_adddup2(&actions, extraFd, 100);
        // For descriptor 7 the steps are 7 to 100, 100 back to 7, then 100 closed. Number 100 is
        // therefore taken in the child, and `extraFd` must be another.
        posix_spawn_file_actions_adddup2(&actions, 100, extraFd);
        posix_spawn_file_actions_addclose(&actions, 100);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Ignored signals and the blocked mask both survive exec, so both are reset: the four signals
    // to their default action, the mask to empty.
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGHUP);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (ownGroup) {
        // Group 0 means a new group numbered by the child's own PID, which is why signalling -pid
        // reaches it.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
    // The error comes back as the return value, not in errno.
    int failed = posix_spawnp(&child.pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must give up its write ends, or the read ends would never see end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    // Handed over before the failure check, so the Child's destructor closes them in either case.
    child.out = outPipe[0];
    child.err = errPipe[0];
    if (failed) {
        // The PID is unspecified after a failed spawn; -1 keeps the destructor from signalling
        // anything.
        child.pid = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(failed));
    }
    child.groupLeader = ownGroup;
}

// `out` is filled even after a timeout, with whatever had come by then. A command that cannot be
// started makes `start` throw instead of giving -1.
int runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env, Seconds limit,
               std::string* out)
{
    Child child;
    start(child, argv, env);
    bool ended = child.waitExit(limit);
    if (out)
        *out = child.stdoutText;
    if (!ended || !WIFEXITED(child.status))
        return -1;
    return WEXITSTATUS(child.status);
}

VirtualScreen::VirtualScreen(int width, int height)
{
    // Xvfb picks a free display number itself and writes it to this pipe once it takes clients.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    // Width, height and colour depth, as in "1280x720x24".
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    start(server, {"Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0", screen, "-nolisten", "tcp"}, {},
          ready[1]);
    // With only the server holding the write end, its death shows up as end of file in
    // `awaitDisplay`.
    close(ready[1]);
    bool up = awaitDisplay(ready[0]);
    close(ready[0]);
    // The destructor does not run after a throw here, but `server` is already a complete member,
    // so its own destructor kills the process.
    if (!up)
        throw std::runtime_error("Xvfb did not start:\n" + server.describe());
}

VirtualScreen::~VirtualScreen() { stop(); }

// Collects the number until its newline, since it may come in pieces: "7\n" becomes ":7". Also
// gives up after 30 seconds with no number.
bool VirtualScreen::awaitDisplay(int fd)
{
    std::string number;
    auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 200) > 0) {
            char buf[32];
            ssize_t got = read(fd, buf, sizeof buf);
            if (got <= 0)
                break;
            number.append(buf, got);
            if (number.find('\n') != std::string::npos)
                break;
        }
        if (!server.running())
            break;
    }
    // When there is nothing but blanks the search gives npos, and npos + 1 is 0, so the whole
    // string is erased.
    number.erase(number.find_last_not_of("\n ") + 1);
    if (number.empty())
        return false;
    display = ":" + number;
    return true;
}

// Does nothing to a server that never started or has already ended. An XorgScreen relies on both,
// as its destructor and then the base's each call this.
void VirtualScreen::stop()
{
    server.kill(SIGTERM);
    server.waitExit(std::chrono::seconds(20));
}

// `command` is built into the shell, hence the sh. The name goes into the shell's line as it
// stands, so it should be a plain program name.
bool onPath(const std::string& program)
{
    return runCommand({"sh", "-c", "command -v " + program}, {}, std::chrono::seconds(10)) == 0;
}

// Every mode has the same line and frame rates, 90 kHz and 60 Hz, and the monitor accepts
// nothing else: the server's built-in modes stay out, and the output offers exactly `modes`.
static std::string xorgConfig(const std::vector<std::string>& modes)
{
    int virtualWidth = 0, virtualHeight = 0;
    std::string lines, names;
    for (const std::string& mode : modes) {
        int w = 0, h = 0;
        // The horizontal sync must end before the line total of 2600 and the vertical one before
        // the frame total of 1500: 1920x1440 gives 2256 and 1444, so it fits.
        if (sscanf(mode.c_str(), "%dx%d", &w, &h) != 2 || w + 336 >= 2600 || h + 4 >= 1500)
            throw std::runtime_error("no 60 Hz timing here for mode " + mode);
        // 234 MHz over 2600 dots is 90 kHz, and that over 1500 lines is 60 Hz. For 1920x1080 the
        // figures are 1920 2048 2256 2600 and 1080 1081 1084 1500.
        lines += "    Modeline \"" + mode + "\" 234.00 " + std::to_string(w) + " " + std::to_string(w + 128) + " " +
                 std::to_string(w + 336) + " 2600 " + std::to_string(h) + " " + std::to_string(h + 1) + " " +
                 std::to_string(h + 4) + " 1500 -hsync +vsync\n";
        names += " \"" + mode + "\"";
        // Each side takes its own maximum, so the desktop has room for every mode in the list.
        virtualWidth = std::max(virtualWidth, w);
        virtualHeight = std::max(virtualHeight, h);
    }
    return "Section \"ServerFlags\"\n"
           "    Option \"AutoAddDevices\" \"false\"\n"
           "    Option \"AutoEnableDevices\" \"false\"\n"
           "EndSection\n"
           "Section \"Device\"\n"
           "    Identifier \"card\"\n"
           "    Driver \"dummy\"\n"
           "    VideoRam 65536\n"
           "EndSection\n"
           "Section \"Monitor\"\n"
           "    Identifier \"monitor\"\n"
           "    HorizSync 89.9 - 90.1\n"
           "    VertRefresh 59.9 - 60.1\n" +
           lines +
           "EndSection\n"
           "Section \"Screen\"\n"
           "    Identifier \"screen\"\n"
           "    Device \"card\"\n"
           "    Monitor \"monitor\"\n"
           "    DefaultDepth 24\n"
           "    SubSection \"Display\"\n"
           "        Depth 24\n"
           "        Modes" + names + "\n"
           "        Virtual " + std::to_string(virtualWidth) + " " + std::to_string(virtualHeight) + "\n"
           "    EndSubSection\n"
           "EndSection\n";
}

// What the machine lacks goes into `failure`, while a broken step of the set-up throws. The early
// returns leave `dir` empty and the server unstarted, which the destructor allows for.
XorgScreen::XorgScreen(const std::vector<std::string>& modes)
{
    if (geteuid() != 0) {
        failure = "not run: Xorg with the dummy driver is started as root, and this test runs as a user";
        return;
    }
    if (!onPath("Xorg") || !std::filesystem::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so")) {
        failure = "not run: Xorg or its dummy driver is missing (tools/setup.sh installs xserver-xorg-core and "
                  "xserver-xorg-video-dummy)";
        return;
    }
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name into it.
    char name[] = "/tmp/lumarq-xorg-XXXXXX";
    if (!mkdtemp(name))
        throw std::runtime_error("mkdtemp failed");
    dir = name;
    // A directory of our own in place of the system's xorg.conf.d: nothing of the machine's
    // set-up comes in. It holds one file, since Xorg takes an empty one for a missing one.
    std::filesystem::create_directory(dir + "/conf.d");
    std::ofstream(dir + "/conf.d/README.conf") << "# The server's whole configuration is ../xorg.conf.\n";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // server starts.
    std::ofstream(dir + "/xorg.conf") << xorgConfig(modes);

    int ready[2];
    if (pipe2(ready, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    // No virtual terminal of its own: the server shares the current one and never switches.
    start(server,
          {"Xorg", "-displayfd", std::to_string(ready[1]), "-config", dir + "/xorg.conf", "-configdir",
           dir + "/conf.d", "-logfile", dir + "/Xorg.log", "-novtswitch", "-sharevts", "-noreset", "-nolisten",
           "tcp"},
          {}, ready[1]);
    close(ready[1]);
    bool up = awaitDisplay(ready[0]);
    close(ready[0]);
    if (!up) {
        // Stopped before the log is read, so that the log and the collected output are final. Xorg
        // marks its errors with "(EE)".
        stop();
        std::ifstream log(dir + "/Xorg.log");
        std::string line, errors;
        while (std::getline(log, line))
            if (line.find("(EE)") != std::string::npos)
                errors += line + "\n";
        failure = "not run: Xorg did not start here\n" + errors + server.describe();
    }
}

XorgScreen::~XorgScreen()
{
    // The server goes first, since its log and configuration lie in the directory removed next.
    stop();
    if (!dir.empty())
        std::filesystem::remove_all(dir);
}

std::string screenMode(const VirtualScreen& screen)
{
    std::string out;
    // With --current xrandr reports what the server already knows and does not probe the outputs
    // again.
    if (runCommand({"xrandr", "--current"}, screen.env(), std::chrono::seconds(20), &out) != 0)
        return "(xrandr failed)";
    // "Screen 0: minimum 64 x 64, current 1920 x 1440, maximum ...", then each output with its
    // modes, one a line, the one in use marked with '*'.
    int width = 0, height = 0;
    size_t at = out.find(", current ");
    if (at != std::string::npos)
        sscanf(out.c_str() + at, ", current %d x %d", &width, &height);
    std::istringstream lines(out);
    std::string line, mode = "(none)";
    // Mode lines are indented, while the screen and output lines start at the margin. From "
    // 1920x1080     60.00*" the extraction takes the first word, "1920x1080".
    while (std::getline(lines, line))
        if (!line.empty() && line[0] == ' ' && line.find('*') != std::string::npos) {
            std::istringstream(line) >> mode;
            break;
        }
    return mode + " on a " + std::to_string(width) + "x" + std::to_string(height) + " screen";
}

// The title as the window set it: _NET_WM_NAME, else WM_NAME in whatever encoding it came, since
// SDL's message box labels WM_NAME in a way that xdotool's search does not read.
static std::string windowTitle(Display* display, Window window)
{
    std::string title;
    for (const char* property : {"_NET_WM_NAME", "WM_NAME"}) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        // The length of 1024 counts 32-bit units, so up to 4096 bytes of title are read. A missing
        // property is no error: it comes back with format 0 and the title stays empty.
        if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 1024, False,
                               AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
            data) {
            if (format == 8)
                title.assign((const char*)data, count);
            // Freed whatever the format was, since Xlib allocated it.
            XFree(data);
        }
        if (!title.empty())
            break;
    }
    return title;
}

// Searches depth first below `parent`, whose own title is not tested. The recursion finds windows
// that lie deeper than the root's direct children. A window that has gone makes the query fail and
// counts as having no children.
static Window findTitled(Display* display, Window parent, const std::string& title)
{
    Window root, up, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, parent, &root, &up, &children, &count))
        return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; i++)
        found = windowTitle(display, children[i]) == title ? children[i] : findTitled(display, children[i], title);
    if (children)
        XFree(children);
    return found;
}

// A window may go away while the tree is walked; Xlib's default would end the test process.
static int ignoreXError(Display*, XErrorEvent*) { return 0; }

// Gives 0 when the display cannot be opened as well as when the time runs out. The error handler
// it installs is process-wide and stays in place afterwards. The window belongs to the program
// under test, so its ID stays good after this connection closes.
unsigned long findWindow(const VirtualScreen& screen, const std::string& title, Seconds limit)
{
    XSetErrorHandler(ignoreXError);
    Display* display = XOpenDisplay(screen.display.c_str());
    if (!display)
        return 0;
    Window found = 0;
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    while (!found && Clock::now() < end) {
        found = findTitled(display, DefaultRootWindow(display), title);
        if (!found)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    XCloseDisplay(display);
    return found;
}

// True means that the event was sent, not that the program acted on it.
bool sendCloseRequest(const VirtualScreen& screen, unsigned long window)
{
    XSetErrorHandler(ignoreXError);
    Display* display = XOpenDisplay(screen.display.c_str());
    if (!display)
        return false;
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    // Format 32 selects the array of longs: the protocol's atom first, then the time.
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    Status sent = XSendEvent(display, window, False, NoEventMask, &event);
    // Waits until the server has handled the event before the connection closes.
    XSync(display, False);
    XCloseDisplay(display);
    return sent != 0;
}

// Counts from the first `marker`, and gives 0 both when it is absent and when no dot follows. In
// "..[60.1 fps]." the point in 60.1 is at depth 1, so the result is 3. A bracket still open
// because its line has only half arrived hides its point in the same way.
int dotsAfter(const std::string& text, const std::string& marker)
{
    size_t at = text.find(marker);
    if (at == std::string::npos)
        return 0;
    // The frame-rate and limit lines carry decimal points of their own, inside brackets.
    int dots = 0, depth = 0;
    for (size_t i = at + marker.size(); i < text.size(); i++) {
        char c = text[i];
        depth += c == '[' ? 1 : c == ']' ? -1 : 0;
        dots += c == '.' && depth == 0;
    }
    return dots;
}
