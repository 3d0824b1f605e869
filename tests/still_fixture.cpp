/*
 * Runs a command-line program as a child process in a folder of the test's own, and turns the
 * streams, pictures and sum files it leaves into values a test can compare. The path is
 * startStill, which forks and hands back a Running with the process, its deadline and its output
 * files, then finishStill, which must follow to reap the process and delete those files. Between
 * the two a test may wait for text, stop the process or see a signal taken. The PNG and OpenEXR
 * readers fill plain arrays, top row first, and writeOldSumFile makes an input rather than reading
 * one.
 */
#include "still_fixture.h"

#include "machine_limits.h"

#include <gtest/gtest.h>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <png.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

// A folder of its own for each run, removed with everything in it.
Scratch::Scratch()
{
    // mkdtemp writes the folder's real name over the six X's, so the pattern has to be a string of
    // our own that can be changed.
    std::string pattern = (fs::temp_directory_path() / "lumarq-still-XXXXXX").string();
    dir = mkdtemp(pattern.data());
}

Scratch::~Scratch() { fs::remove_all(dir); }

std::vector<std::string> Scratch::names() const
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir))
        found.push_back(entry.path().filename().string());
    // A directory is listed in no particular order; sorted names can be compared with a fixed
    // list.
    std::sort(found.begin(), found.end());
    return found;
}

// A file that cannot be opened reads as an empty string, just like an empty file, so callers may
// poll for one that is not there yet.
std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Worked out as a double, so that a fractional factor counts: 60 seconds at a factor of 2.5 become
// 150.
static std::chrono::steady_clock::duration busier(int seconds)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds * machine::busy()));
}

Running startStill(const std::vector<std::string>& args, const fs::path& dir, const std::vector<std::string>& env,
                   Limits limits, const char* program, Streams streams)
{
    Running run;
    // Beside the folder, not in it, so that a listing of the folder shows none of the fixture's
    // own files: /tmp/a gives /tmp/a.stdout. finishStill removes them, not Scratch.
    run.outFile = dir.string() + ".stdout";
    run.errFile = dir.string() + ".stderr";
    // A limit is an idle machine's: a busy one gets it as many times over as it is busy.
    run.end = std::chrono::steady_clock::now() + busier(limits.seconds);
    run.program = program;
    // -1 stands for no pipe; the closing further down goes by it.
    int ends[2] = {-1, -1};
    if (streams != Streams::files && pipe(ends) != 0)
        ADD_FAILURE() << "no pipe: " << strerror(errno);
    run.pid = fork();
    // The child leaves this block only by execv or _exit: returning would run the rest of the
    // tests a second time, and a plain exit would flush output buffered by the parent.
    if (run.pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        int out = open(run.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(run.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(streams == Streams::files ? out : ends[1], 1);
        dup2(streams == Streams::bothClosed ? ends[1] : err, 2);
        // The child's own copy of the reading end would count as a reader, and a program writing
        // to a pipe nobody reads would then never get SIGPIPE or EPIPE.
        if (streams != Streams::files) {
            close(ends[0]);
            close(ends[1]);
        }
        // A test run as a background job inherits ignored SIGINT and SIGHUP: the program must see
        // each stop signal as a user's shell would deliver it.
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ})
            signal(s, SIG_DFL);
        // The mask of blocked signals outlives execv too, so one blocked in the test would stay
        // blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // putenv keeps the pointer and does not copy; the strings in env last until execv, which
        // takes its own copy.
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        // A negative limit means none. It covers the stdout and stderr files too, as they are
        // regular files.
        if (limits.fileBytes >= 0) {
            // SIGXFSZ stays at its default, which kills: the program must turn the limit into an
            // error itself.
            rlimit limit = {(rlim_t)limits.fileBytes, (rlim_t)limits.fileBytes};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        // execv does not search PATH, and the child has already changed folder, so a relative
        // program path would be looked up from dir. The list must end in a null pointer.
        std::vector<char*> argv{const_cast<char*>(program)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // With no reader left, the pipe is closed for the program as `| true` leaves it.
    if (streams == Streams::stdoutRead) {
        run.outPipe = ends[0];
        // An empty pipe then ends drain at once instead of holding finishStill past its deadline
        // check. The program's writing end is not affected and still blocks when the pipe is full.
        fcntl(run.outPipe, F_SETFL, O_NONBLOCK);
    } else if (ends[0] >= 0) {
        close(ends[0]);
    }
    if (ends[1] >= 0)
        close(ends[1]);
    return run;
}

// What the pipe holds now, without waiting.
static void drain(int pipe, std::string* into)
{
    char buffer[65536];
    ssize_t n;
    // read gives 0 when the writers are gone and -1 when a non-blocking pipe is empty; either ends
    // the loop, and a pipe of -1 is never read.
    while (pipe >= 0 && (n = read(pipe, buffer, sizeof buffer)) > 0)
        into->append(buffer, n);
}

// False when the time runs out or the program ends without the text. The limit counts from this
// call, apart from the run's own deadline, and nothing is killed here.
bool waitForText(const Running& run, const std::string& text, int seconds)
{
    auto end = std::chrono::steady_clock::now() + busier(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (slurp(run.errFile).find(text) != std::string::npos)
            return true;
        // Ended, but left to finishStill to reap: waitid, since waitpid refuses WNOWAIT (EINVAL),
        // which had every wait for a text that never came last its whole limit.
        siginfo_t info = {};
        // With WNOHANG waitid also returns 0 when the child still runs, and only si_pid tells the
        // two apart. The file is read once more for text written between the look above and the
        // end.
        if (waitid(P_PID, (id_t)run.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == run.pid)
            return slurp(run.errFile).find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Polls rather than blocks, so that the pipe is emptied and the deadline kept while the program
// runs. Call it once for each Running: it reaps the process and deletes its files.
Outcome finishStill(Running& run)
{
    Outcome outcome;
    int status = 0;
    std::string piped;
    while (waitpid(run.pid, &status, WNOHANG) != run.pid) {
        // Read as the program writes, so a picture larger than the pipe's buffer gets through.
        drain(run.outPipe, &piped);
        if (std::chrono::steady_clock::now() > run.end) {
            kill(run.pid, SIGKILL);
            // Waits for the killed process, so that no zombie stays and the status below holds how
            // it ended.
            waitpid(run.pid, &status, 0);
            ADD_FAILURE() << run.program << " ran past its time limit and was killed";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status))
        outcome.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        outcome.signal = WTERMSIG(status);
    outcome.out = slurp(run.outFile);
    outcome.err = slurp(run.errFile);
    if (run.outPipe >= 0) {
        // What was written after the last drain in the loop is still in the pipe. The stdout file
        // stayed empty in this case, so the piped text takes its place.
        drain(run.outPipe, &piped);
        close(run.outPipe);
        run.outPipe = -1;
        outcome.out = piped;
    }
    fs::remove(run.outFile);
    fs::remove(run.errFile);
    return outcome;
}

Outcome runStill(const std::vector<std::string>& args, const fs::path& dir, const std::vector<std::string>& env,
                 Limits limits, const char* program, Streams streams)
{
    Running run = startStill(args, dir, env, limits, program, streams);
    return finishStill(run);
}

// A file that cannot be read gives false without failing the test, unlike readExr, so a picture
// still being written can be polled for.
bool readPng(const fs::path& path, Image8* image)
{
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str()))
        return false;
    // Set between the two calls, so that libpng converts any stored format to 8-bit RGB.
    // PNG_IMAGE_SIZE goes by it: 8 x 8 pixels take 192 bytes.
    png.format = PNG_FORMAT_RGB;
    image->width = png.width;
    image->height = png.height;
    image->rgb.resize(PNG_IMAGE_SIZE(png));
    return png_image_finish_read(&png, nullptr, image->rgb.data(), 0, nullptr) != 0;
}

bool readPngBytes(const std::string& bytes, Image8* image)
{
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
        return false;
    png.format = PNG_FORMAT_RGB;
    image->width = png.width;
    image->height = png.height;
    image->rgb.resize(PNG_IMAGE_SIZE(png));
    return png_image_finish_read(&png, nullptr, image->rgb.data(), 0, nullptr) != 0;
}

// The named channels of a file's data window as interleaved floats, top row first; whether each
// is stored as 32-bit float in *allFloat.
static void readChannels(Imf::InputFile& file, const std::vector<const char*>& names, std::vector<float>* values,
                         int* width, int* height, bool* allFloat)
{
    // Both corners belong to the window: x from 168 to 199 is a width of 32.
    Imath::Box2i window = file.header().dataWindow();
    *width = window.max.x - window.min.x + 1;
    *height = window.max.y - window.min.y + 1;
    size_t n = names.size();
    values->assign((size_t)*width * *height * n, NAN);
    *allFloat = true;
    Imf::FrameBuffer frame;
    for (size_t k = 0; k < n; k++) {
        const Imf::Channel* channel = file.header().channels().findChannel(names[k]);
        *allFloat = *allFloat && channel && channel->type == Imf::FLOAT;
        // OpenEXR finds a pixel at origin + x * xStride + y * yStride with the picture's
        // coordinates, so the origin is moved back by the window's corner. For three channels, a
        // width of 32 and a corner at 168,448 that is (448 * 32 + 168) * 12 = 174048 bytes.
        char* origin = (char*)(values->data() + k) - ((size_t)window.min.y * *width + window.min.x) * n * sizeof(float);
        frame.insert(names[k], Imf::Slice(Imf::FLOAT, origin, n * sizeof(float), n * sizeof(float) * *width));
    }
    file.setFrameBuffer(frame);
    file.readPixels(window.min.y, window.max.y);
}

bool readExr(const fs::path& path, ImageF* image)
{
    // OpenEXR throws for a missing or damaged file; here that becomes a test failure and false.
    try {
        Imf::InputFile file(path.c_str());
        readChannels(file, {"R", "G", "B"}, &image->rgb, &image->width, &image->height, &image->allFloat);
        return true;
    } catch (const std::exception& e) {
        ADD_FAILURE() << path << ": " << e.what();
        return false;
    }
}

// The 8-bit value expected for an average, left unrounded so that the caller sets the tolerance:
// 0.5 gives about 186.1, and 1 or more gives 255.
float presented(float average)
{
    float v = powf(average, 1.0f / 2.2f);
    return (v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v) * 255.0f;
}

int passesReported(const std::string& err)
{
    std::smatch m;
    // The line must end the text, newline included, so anything printed after it gives -1. Figures
    // such as the noise may follow the sample rate on the same line.
    if (!std::regex_search(err, m, std::regex("lumarq-still: (\\d+) pass(es)?, ([0-9.]+) s \\(start-up [0-9.]+ s\\), "
                                              "[0-9]+ samples per second[^\n]*\n$")))
        return -1;
    return std::stoi(m[1]);
}


bool readSum(const fs::path& path, SumImage* image)
{
    try {
        Imf::InputFile file(path.c_str());
        const Imf::Header& header = file.header();
        image->x0 = header.dataWindow().min.x;
        image->y0 = header.dataWindow().min.y;
        // An attribute that is absent or of another type reads as an empty string, and the file
        // still counts as read.
        auto text = [&](const char* name) {
            const Imf::StringAttribute* a = header.findTypedAttribute<Imf::StringAttribute>(name);
            return a ? a->value() : std::string();
        };
        image->passes = text("lumarqPasses");
        image->fingerprint = text("lumarqFingerprint");
        image->version = text("lumarqVersion");
        image->renderer = text("lumarqRenderer");
        const Imf::IntAttribute* count = header.findTypedAttribute<Imf::IntAttribute>("lumarqPassCount");
        // -1 marks a file without a count, apart from a true count of 0.
        image->passCount = count ? count->value() : -1;
        bool allFloat = false;
        readChannels(file, {"R", "G", "B", "A"}, &image->rgba, &image->width, &image->height, &allFloat);
        return true;
    } catch (const std::exception& e) {
        ADD_FAILURE() << path << ": " << e.what();
        return false;
    }
}

// Writes only the four sum channels and the attributes below, so the file holds no half sums.
void writeOldSumFile(const fs::path& path, const SumImage& like)
{
    Imath::Box2i display(Imath::V2i(0, 0), Imath::V2i(W - 1, H - 1));
    Imath::Box2i data(Imath::V2i(like.x0, like.y0), Imath::V2i(like.x0 + like.width - 1, like.y0 + like.height - 1));
    Imf::Header header(display, data);
    header.compression() = Imf::NO_COMPRESSION;
    Imf::FrameBuffer frame;
    intptr_t xStride = 16, yStride = 16 * (intptr_t)like.width;
    // Moved back by the window's corner as in readChannels, here with signed strides of 16 bytes,
    // four floats to a pixel.
    const char* base = (const char*)like.rgba.data() - data.min.x * xStride - data.min.y * yStride;
    const char* names[4] = {"R", "G", "B", "A"};
    for (int k = 0; k < 4; k++) {
        header.channels().insert(names[k], Imf::Channel(Imf::FLOAT));
        frame.insert(names[k], Imf::Slice(Imf::FLOAT, (char*)base + 4 * k, xStride, yStride));
    }
    header.insert("lumarqPasses", Imf::StringAttribute(like.passes));
    header.insert("lumarqPassCount", Imf::IntAttribute(like.passCount));
    header.insert("lumarqFingerprint", Imf::StringAttribute(like.fingerprint));
    header.insert("lumarqVersion", Imf::StringAttribute("1.0"));
    header.insert("lumarqRenderer", Imf::StringAttribute(like.renderer));
    // The constructor writes the header, so every channel and attribute has to be in it by now.
    Imf::OutputFile file(path.c_str(), header);
    file.setFrameBuffer(frame);
    file.writePixels(like.height);
}

// Whether the process is stopped (SIGSTOP) and not continued since.
static bool heldStill(pid_t pid)
{
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The program's name stands in parentheses and may hold spaces or parentheses itself, so the
    // state letter is looked for after the last one. A process that is gone has no stat file and
    // counts as not stopped.
    size_t end = stat.rfind(')');
    return end != std::string::npos && stat.compare(end + 1, 3, " T ") == 0;
}

// SIGSTOP takes effect some time after kill returns, so this waits for it, for about 10 seconds at
// most. The process stays stopped until SIGCONT or SIGKILL.
bool holdStill(pid_t pid)
{
    kill(pid, SIGSTOP);
    for (int k = 0; k < 2000 && !heldStill(pid); k++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return heldStill(pid);
}

// The process's pending signals, its own and its threads' shared ones, from /proc.
static unsigned long long pendingSignals(pid_t pid)
{
    std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    unsigned long long pending = 0;
    // The leading newline ties each key to the start of a line; the masks are hexadecimal.
    for (const char* key : {"\nSigPnd:", "\nShdPnd:"}) {
        size_t at = status.find(key);
        if (at != std::string::npos)
            pending |= std::stoull(status.substr(at + strlen(key)), nullptr, 16);
    }
    return pending;
}

// Call it after sending the signal, since one never sent is not pending either. Signal n is bit n
// - 1: SIGTERM, 15, is 0x4000. A process already reaped has no status file, so its signal counts
// as taken.
bool signalTaken(pid_t pid, int signal)
{
    for (int k = 0; k < 2000; k++) {
        if (!(pendingSignals(pid) & (1ull << (signal - 1))))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}
