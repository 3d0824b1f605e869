// Outputs replaced all or nothing: what sits at the output's name before (files, links, devices,
// FIFOs, folders, long names), two names for one file, a size limit, a stop signal mid-write.
#include "image/output.h"
#include "file_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}



std::string linkText(const fs::path& path)
{
    char text[4096];
    ssize_t n = readlink(path.c_str(), text, sizeof text - 1);
    return n < 0 ? "" : std::string(text, n);
}

// Every name under dir, folders included and walked (symlinks are not), relative to dir.
void walk(const fs::path& dir, const fs::path& prefix, std::vector<std::string>* found)
{
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        fs::path name = prefix / entry.path().filename();
        found->push_back(name.string());
        if (!entry.is_symlink() && entry.is_directory())
            walk(entry.path(), name, found);
    }
}

std::vector<std::string> allNames(const fs::path& dir)
{
    std::vector<std::string> found;
    walk(dir, "", &found);
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> temporariesLeft(const fs::path& dir)
{
    std::vector<std::string> left;
    for (const std::string& name : allNames(dir))
        if (fs::path(name).filename().string().rfind(".lumarq-", 0) == 0)
            left.push_back(name);
    return left;
}

// The whole sequence a writer goes through: open, write, commit (or abandon on failure).
int writeWhole(const char* path, const std::string& text, std::string* why)
{
    OutputFile f;
    if (!openOutput(&f, path, why))
        return 0;
    if (!writeOutput(&f, text.data(), text.size(), why)) {
        abandonOutput(&f);
        return 0;
    }
    return commitOutput(&f, why);
}

// The same through a stdio stream, as libraries that write to a FILE* do.
int writeWholeThroughStream(const char* path, const std::string& text, std::string* why)
{
    OutputFile f;
    if (!openOutput(&f, path, why))
        return 0;
    FILE* stream = outputStream(&f);
    bool written = stream && fwrite(text.data(), 1, text.size(), stream) == text.size();
    if (stream && fclose(stream) != 0)
        written = false;
    if (!written) {
        *why = std::string("cannot write ") + path + ": " + strerror(f.error);
        abandonOutput(&f);
        return 0;
    }
    return commitOutput(&f, why);
}

// A fresh folder as the working folder, with a known umask (027, so a new file's 0640 tells the
// umask from a fixed 0644); everything is put back and removed afterwards.
class Output : public ::testing::Test {
protected:
    fs::path dir, before;
    mode_t savedMask = 0;
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "lumarq-output-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        before = fs::current_path();
        fs::current_path(dir);
        savedMask = umask(027);
    }
    void clearFolder()
    {
        for (const fs::path& entry : fs::directory_iterator("."))
            fs::remove_all(entry);
    }
    void TearDown() override
    {
        outputTemporaryUnnamed = 1;
        umask(savedMask);
        fs::current_path(before);
        fs::remove_all(dir);
    }
};

struct TargetCase {
    const char* what;
    std::function<bool()> make;   // puts what is at the name; false when this machine cannot
    std::string name;             // the output's name, relative to the folder
    const char* refusal;          // nullptr: written; else what the message must say after "--out NAME: "
    std::function<void()> check;  // what must hold afterwards
};

bool isRoot() { return geteuid() == 0; }

TEST_F(Output, EachKindOfTargetIsReplacedOrRefusedAndLeftAsItWas)
{
    const std::string picture = "\x89PNG new picture";
    const std::string longName = std::string(251, 'n') + ".png";
    const TargetCase cases[] = {
        {"regular file", [] { put("out.png", "old"); return true; }, "out.png", nullptr,
         [&] {
             EXPECT_EQ(slurp("out.png"), picture);
             EXPECT_EQ(statusOf("out.png").st_mode, S_IFREG | 0644);
         }},
        {"mode 600 stays 600, never readable by others", [] { put("out.png", "secret", 0600); return true; },
         "out.png", nullptr, [&] { EXPECT_EQ(statusOf("out.png").st_mode, S_IFREG | 0600); }},
        {"mode 755 keeps its execute bits", [] { put("out.png", "old", 0755); return true; }, "out.png", nullptr,
         [&] { EXPECT_EQ(statusOf("out.png").st_mode, S_IFREG | 0755); }},
        {"new file gets 0666 less the umask", [] { return true; }, "new.png", nullptr,
         [&] {
             EXPECT_EQ(slurp("new.png"), picture);
             EXPECT_EQ(statusOf("new.png").st_mode, S_IFREG | 0640);
         }},
        {"root keeps the old owner and group",
         [] {
             put("out.png", "old", 0640);
             return isRoot() && chown("out.png", 4321, 4322) == 0;
         },
         "out.png", nullptr,
         [&] {
             struct stat st = statusOf("out.png");
             EXPECT_EQ(st.st_uid, 4321u);
             EXPECT_EQ(st.st_gid, 4322u);
             EXPECT_EQ(st.st_mode, S_IFREG | 0640);
         }},
        {"symlink stays a link while the file it points to is replaced",
         [] {
             put("real.png", "old", 0600);
             return symlink("real.png", "out.png") == 0;
         },
         "out.png", nullptr,
         [&] {
             EXPECT_EQ(linkText("out.png"), "real.png");
             EXPECT_EQ(slurp("real.png"), picture);
             EXPECT_EQ(statusOf("real.png").st_mode, S_IFREG | 0600);
         }},
        {"relative symlink read from its own folder",
         [] {
             put("real.png", "old");
             fs::create_directory("sub");
             return symlink("../real.png", "sub/out.png") == 0;
         },
         "sub/out.png", nullptr,
         [&] {
             EXPECT_EQ(linkText("sub/out.png"), "../real.png");
             EXPECT_EQ(slurp("real.png"), picture);
             EXPECT_EQ(allNames("."), (std::vector<std::string>{"real.png", "sub", "sub/out.png"}));
         }},
        {"chain of symlinks",
         [] {
             put("real.png", "old");
             return symlink("real.png", "b.png") == 0 && symlink("b.png", "out.png") == 0;
         },
         "out.png", nullptr,
         [&] {
             EXPECT_EQ(linkText("out.png"), "b.png");
             EXPECT_EQ(linkText("b.png"), "real.png");
             EXPECT_EQ(slurp("real.png"), picture);
         }},
        {"dangling symlink makes the file it points to", [] { return symlink("made.png", "out.png") == 0; },
         "out.png", nullptr,
         [&] {
             EXPECT_EQ(linkText("out.png"), "made.png");
             EXPECT_EQ(slurp("made.png"), picture);
         }},
        {"file in a symlinked folder",
         [] {
             fs::create_directory("real");
             put("real/out.png", "old");
             return symlink("real", "linked") == 0;
         },
         "linked/out.png", nullptr,
         [&] {
             EXPECT_EQ(linkText("linked"), "real");
             EXPECT_EQ(slurp("real/out.png"), picture);
         }},
        {"hard link: the name given gets the new file, the other name keeps the old one",
         [] {
             put("out.png", "old");
             return link("out.png", "other.png") == 0;
         },
         "out.png", nullptr,
         [&] {
             EXPECT_EQ(slurp("out.png"), picture);
             EXPECT_EQ(slurp("other.png"), "old");
         }},
        {"255-byte name", [] { return true; }, longName, nullptr,
         [&] { EXPECT_EQ(slurp(longName), picture); }},
        {"256-byte name is the file system's refusal", [] { return true; }, longName + "x",
         "cannot write there: File name too long", [] {}},
        {"character device", [] { return mknod("dev", S_IFCHR | 0666, makedev(1, 3)) == 0; }, "dev",
         "that is a character device, not a regular file", [] { EXPECT_TRUE(S_ISCHR(statusOf("dev").st_mode)); }},
        {"FIFO", [] { return mkfifo("fifo", 0644) == 0; }, "fifo", "that is a FIFO, not a regular file",
         [] { EXPECT_TRUE(S_ISFIFO(statusOf("fifo").st_mode)); }},
        {"symlink to a FIFO",
         [] { return mkfifo("fifo", 0644) == 0 && symlink("fifo", "out.png") == 0; }, "out.png",
         "that leads to fifo, a FIFO, not a regular file",
         [] {
             EXPECT_EQ(linkText("out.png"), "fifo");
             EXPECT_TRUE(S_ISFIFO(statusOf("fifo").st_mode));
         }},
        {"socket",
         [] {
             int s = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             strcpy(address.sun_path, "socket");
             bool made = bind(s, (sockaddr*)&address, sizeof address) == 0;
             close(s);
             return made;
         },
         "socket", "that is a socket, not a regular file", [] { EXPECT_TRUE(S_ISSOCK(statusOf("socket").st_mode)); }},
        {"folder", [] { return fs::create_directory("out.png"); }, "out.png", "that is a folder, not a regular file",
         [] { EXPECT_TRUE(fs::is_empty("out.png")); }},
        {"name ending in a slash", [] { return true; }, "new/", "that names a folder, not a file",
         [] { EXPECT_FALSE(fs::exists("new")); }},
        {"missing folder", [] { return true; }, "missing/out.png", "cannot write there: No such file or directory",
         [] {}},
        {"folder that is a plain file", [] { put("plain", "kept"); return true; }, "plain/out.png",
         "cannot write there: Not a directory", [] { EXPECT_EQ(slurp("plain"), "kept"); }},
        {"symlink loop", [] { return symlink("loop", "loop") == 0; }, "loop",
         "cannot write there: Too many levels of symbolic links", [] { EXPECT_EQ(linkText("loop"), "loop"); }},
    };
    for (int unnamed : {1, 0}) {
        for (const TargetCase& c : cases) {
            outputTemporaryUnnamed = unnamed;
            SCOPED_TRACE(std::string(c.what) + (unnamed ? "" : ", temporary file named"));
            clearFolder();
            if (!c.make()) {
                if (isRoot())
                    ADD_FAILURE() << "could not make the target here (" << strerror(errno) << ")";
                else
                    printf("skipped, it needs root: %s\n", c.what);
                continue;
            }
            std::string why;
            if (!c.refusal) {
                EXPECT_TRUE(checkOutputTarget("--out", c.name.c_str(), &why)) << why;
                EXPECT_TRUE(writeWhole(c.name.c_str(), picture, &why)) << why;
            } else {
                EXPECT_FALSE(checkOutputTarget("--out", c.name.c_str(), &why));
                EXPECT_EQ(why, "--out " + c.name + ": " + c.refusal);
                // A writer that was not checked first refuses all the same.
                why.clear();
                EXPECT_FALSE(writeWhole(c.name.c_str(), picture, &why));
                std::string reason = c.refusal, lead = "cannot write there: ";
                if (reason.rfind(lead, 0) == 0)
                    reason.erase(0, lead.size());
                EXPECT_EQ(why, "cannot write " + c.name + ": " + reason);
            }
            c.check();
            EXPECT_EQ(temporariesLeft("."), std::vector<std::string>{});
        }
    }
}

TEST_F(Output, EmptyNameIsRefused)
{
    std::string why;
    EXPECT_FALSE(checkOutputTarget("--float-out", "", &why));
    EXPECT_EQ(why, "--float-out needs a file name");
}

// Whatever the spelling, two names of one file are one file; two files are two.
TEST_F(Output, TwoNamesOfOneFileAreOneFile)
{
    put("s.png", "old");
    fs::create_directory("real");
    put("real/t.png", "old");
    ASSERT_EQ(symlink("real", "linked"), 0);
    ASSERT_EQ(symlink("s.png", "ls.png"), 0);
    ASSERT_EQ(symlink("new.png", "dangling.png"), 0);
    ASSERT_EQ(link("s.png", "hard.png"), 0);
    std::string here = fs::current_path().string();
    struct Case { const char *a, *b; int same; };
    const Case cases[] = {
        {"s.png", "s.png", 1},
        {"s.png", "./s.png", 1},
        {"s.png", "real/../s.png", 1},
        // The kernel's ".." after a symlinked folder is the parent of the folder it points to.
        {"s.png", "linked/../s.png", 1},
        {"s.png", nullptr, 1},   // the absolute name, filled in below
        {"real/t.png", "linked/t.png", 1},
        {"real/new.png", "linked/new.png", 1},
        {"new.png", "./new.png", 1},
        {"new.png", "real/../new.png", 1},
        {"ls.png", "s.png", 1},
        {"dangling.png", "new.png", 1},
        {"hard.png", "s.png", 1},
        {"-", "-", 1},
        {"s.png", "real/t.png", 0},
        {"new.png", "real/new.png", 0},
        {"s.png", "new.png", 0},
        {"new.png", "other.png", 0},
        {"-", "s.png", 0},
        {"missing/new.png", "new.png", 0},
    };
    for (const Case& c : cases) {
        std::string b = c.b ? c.b : here + "/" + c.a;
        SCOPED_TRACE(std::string(c.a) + " and " + b);
        EXPECT_EQ(sameOutputFile(c.a, b.c_str()), c.same);
        EXPECT_EQ(sameOutputFile(b.c_str(), c.a), c.same);
    }
}

// Standard output stands in for a file: "-" writes there, is refused when it is closed, and is
// the same file as the name the shell sent it to.
TEST_F(Output, StandardOutput)
{
    fflush(stdout);
    int saved = dup(1);
    ASSERT_GE(saved, 0);
    put("shell.png", "");
    int file = open("shell.png", O_WRONLY);
    dup2(file, 1);
    close(file);
    std::string why;
    bool checked = checkOutputTarget("--out", "-", &why);
    std::string whyChecked = why;
    OutputFile f;
    bool written = openOutput(&f, "-", &why) && f.toStdout && f.fd == 1 && writeOutput(&f, "picture", 7, &why) &&
                   commitOutput(&f, &why);
    int same = sameOutputFile("-", "./shell.png"), other = sameOutputFile("-", "new.png");
    // The system's name for standard output, when that is a pipe, is refused and stays a link.
    int ends[2];
    bool piped = pipe(ends) == 0 && dup2(ends[1], 1) == 1;
    bool devStdoutRefused = !checkOutputTarget("--out", "/dev/stdout", &why);
    std::string whyDevStdout = why;
    if (piped) {
        close(ends[0]);
        close(ends[1]);
    }
    close(1);
    bool closedRefused = !checkOutputTarget("--out", "-", &why);
    std::string whyClosed = why;
    dup2(saved, 1);
    close(saved);

    EXPECT_TRUE(checked) << whyChecked;
    EXPECT_TRUE(written) << why;
    EXPECT_EQ(slurp("shell.png"), "picture");
    EXPECT_EQ(same, 1) << "standard output sent to shell.png is shell.png";
    EXPECT_EQ(other, 0);
    EXPECT_TRUE(piped);
    EXPECT_TRUE(devStdoutRefused);
    EXPECT_EQ(whyDevStdout, "--out /dev/stdout: that is a FIFO, not a regular file");
    EXPECT_TRUE(S_ISLNK(statusOf("/dev/stdout", false).st_mode));
    EXPECT_TRUE(closedRefused);
    EXPECT_EQ(whyClosed, "--out -: standard output is closed");
    EXPECT_EQ(allNames("."), std::vector<std::string>{"shell.png"});
}

// While it is written, the output has no name at all; where the file system has no unnamed files,
// it is a short hidden file beside the file it replaces (beside the file a symlink points to, not
// the link), as private as that file. Abandoned, it is gone.
TEST_F(Output, TemporaryFileIsUnnamedOrHiddenBesideTheFileReplaced)
{
    fs::create_directory("other");
    fs::create_directory("sub");
    put("other/real.png", "old", 0600);
    ASSERT_EQ(symlink("../other/real.png", "sub/out.png"), 0);
    std::vector<std::string> before = allNames(".");
    for (int unnamed : {1, 0}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        outputTemporaryUnnamed = unnamed;
        OutputFile f;
        std::string why;
        ASSERT_TRUE(openOutput(&f, "sub/out.png", &why)) << why;
        ASSERT_TRUE(writeOutput(&f, "half", 4, &why)) << why;
        struct stat written;
        ASSERT_EQ(fstat(f.fd, &written), 0);
        EXPECT_EQ(written.st_mode, S_IFREG | 0600);
        std::vector<std::string> open = temporariesLeft(".");
        if (unnamed) {
            EXPECT_EQ(allNames("."), before);
        } else {
            ASSERT_EQ(open.size(), 1u);
            EXPECT_EQ(fs::path(open[0]).parent_path(), "other");
            EXPECT_EQ(fs::path(open[0]).filename().string().size(), 14u);
        }
        EXPECT_STREQ(f.path, "sub/out.png");
        abandonOutput(&f);
        EXPECT_EQ(allNames("."), before);
        EXPECT_EQ(slurp("other/real.png"), "old");
    }
}

// Something other than a file put at the name while the picture was drawn is not replaced.
TEST_F(Output, TargetThatBecameAFifoDuringTheRunIsLeftAlone)
{
    put("out.png", "old");
    OutputFile f;
    std::string why;
    ASSERT_TRUE(openOutput(&f, "out.png", &why)) << why;
    ASSERT_TRUE(writeOutput(&f, "new", 3, &why)) << why;
    fs::remove("out.png");
    ASSERT_EQ(mkfifo("out.png", 0644), 0);
    EXPECT_FALSE(commitOutput(&f, &why));
    EXPECT_EQ(why, "cannot write out.png: out.png became a FIFO during the run and is left as it is");
    EXPECT_TRUE(S_ISFIFO(statusOf("out.png").st_mode));
    EXPECT_EQ(temporariesLeft("."), std::vector<std::string>{});
}

// Runs body in a child process (whose limits and signals stay its own) and hands back what it
// wrote to the pipe; the child is killed by its PID past ten seconds.
struct ChildResult {
    std::string text;
    int status = -1;   // as waitpid gives it
};
ChildResult inChild(const std::function<void(int pipe)>& body, const std::function<void(pid_t, int)>& parent = {})
{
    int ends[2];
    if (pipe(ends) != 0)
        return {};
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        alarm(10);
        body(ends[1]);
        _exit(0);
    }
    close(ends[1]);
    if (parent)
        parent(pid, ends[0]);
    ChildResult result;
    char buffer[4096];
    ssize_t n;
    while ((n = read(ends[0], buffer, sizeof buffer)) > 0)
        result.text.append(buffer, n);
    close(ends[0]);
    waitpid(pid, &result.status, 0);
    return result;
}

void say(int pipe, const std::string& text)
{
    if (write(pipe, text.data(), text.size()) < 0)
        _exit(3);
}

// Under a file-size limit the write fails with its reason instead of the signal killing the
// process, and the limit costs neither the temporary file nor the old file.
TEST_F(Output, SizeLimitIsAnErrorThatLeavesNoFile)
{
    struct Case { const char* what; int unnamed; bool oldFile, stream; std::vector<std::string> left; };
    const Case cases[] = {
        {"new file", 1, false, false, {}},
        {"new file, temporary file named", 0, false, false, {}},
        {"new file through a stdio stream", 1, false, true, {}},
        {"over an old file, which stays whole", 1, true, false, {"big.png"}},
        {"over an old file, temporary file named", 0, true, false, {"big.png"}},
        {"over an old file through a stdio stream, temporary file named", 0, true, true, {"big.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearFolder();
        if (c.oldFile)
            put("big.png", "old");
        outputTemporaryUnnamed = c.unnamed;
        bool stream = c.stream;
        ChildResult child = inChild([stream](int pipe) {
            ignoreFileSizeSignal();
            rlimit limit = {4096, 4096};
            setrlimit(RLIMIT_FSIZE, &limit);
            std::string why;
            std::string bytes(65536, 'x');
            int written = stream ? writeWholeThroughStream("big.png", bytes, &why) : writeWhole("big.png", bytes, &why);
            say(pipe, written ? "written" : why);
        });
        ASSERT_TRUE(WIFEXITED(child.status)) << "ended by signal " << WTERMSIG(child.status);
        EXPECT_EQ(child.text, "cannot write big.png: File too large");
        EXPECT_EQ(allNames("."), c.left);
        if (c.oldFile) {
            EXPECT_EQ(slurp("big.png"), "old");
        }
    }
}

// A second stop signal ends the process at once: its handler removes the temporary files of the
// outputs still being written, and the finished and old files stay as they were. SIGKILL cannot
// be handled: unnamed files are what leaves nothing then.
TEST_F(Output, StopSignalLeavesNoTemporaryFile)
{
    struct Case { const char* what; int unnamed, signal; };
    const Case cases[] = {
        {"SIGTERM, named temporary files removed by the handler", 0, SIGTERM},
        {"SIGTERM, unnamed temporary files", 1, SIGTERM},
        {"SIGKILL, unnamed temporary files", 1, SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearFolder();
        put("old.png", "old");
        outputTemporaryUnnamed = c.unnamed;
        int signal = c.signal;
        ChildResult child = inChild(
            [](int pipe) {
                struct sigaction stop;
                memset(&stop, 0, sizeof stop);
                stop.sa_handler = [](int signal) {
                    removeTemporaryOutputs();
                    ::signal(signal, SIG_DFL);
                    raise(signal);
                };
                sigaction(SIGTERM, &stop, nullptr);
                std::string why;
                OutputFile replaced, fresh;
                if (!writeWhole("done.png", "done", &why) || !openOutput(&replaced, "old.png", &why) ||
                    !writeOutput(&replaced, "ne", 2, &why) || !openOutput(&fresh, "new.png", &why) ||
                    !writeOutput(&fresh, "ne", 2, &why)) {
                    say(pipe, why);
                    return;
                }
                say(pipe, "ready");
                for (;;)
                    pause();
            },
            [signal](pid_t pid, int pipe) {
                char ready[5];
                if (read(pipe, ready, sizeof ready) == (ssize_t)sizeof ready)
                    kill(pid, signal);
            });
        ASSERT_TRUE(WIFSIGNALED(child.status)) << child.text;
        EXPECT_EQ(WTERMSIG(child.status), c.signal);
        EXPECT_EQ(allNames("."), (std::vector<std::string>{"done.png", "old.png"}));
        EXPECT_EQ(slurp("old.png"), "old");
        EXPECT_EQ(slurp("done.png"), "done");
    }
}

}  // namespace
