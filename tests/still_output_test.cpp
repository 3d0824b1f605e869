// lumarq-still's outputs as a hostile user or a batch node meets them: what is at each output's
// name, two spellings of one file, standard output as a pipe and pipes that close, and a stop
// that comes while the files are being saved.
#include "file_fixture.h"
#include "still_fixture.h"

#include <gtest/gtest.h>

#include "image/exr.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

namespace {

const std::vector<std::string> tiny = {"--passes", "1", "--region", "0,0,4,4"};



std::string linkText(const fs::path& path)
{
    std::error_code error;
    return fs::read_symlink(path, error).string();
}

bool isTinyPng(const fs::path& path)
{
    Image8 image;
    return readPng(path, &image) && image.width == 4 && image.height == 4;
}

struct TargetCase {
    const char* what;
    std::function<bool(const fs::path&)> make;   // false: cannot be made here (mknod without root)
    std::vector<std::string> args;               // after the tiny run's; "{dir}" is the folder
    int status;
    const char* message;                         // on standard error, or nullptr
    std::function<void(const fs::path&)> check;
};

// Each target on a tiny region: written as the user means it, or refused before any pass with a
// message naming it, and left as it was.
TEST(StillOutputs, EachKindOfTargetIsWrittenOrRefusedBeforeAnyPass)
{
    const std::string longName = std::string(251, 'n') + ".png";
    const TargetCase cases[] = {
        {"regular file", [](const fs::path& d) { put(d / "out.png", "old"); return true; }, {"--out", "out.png"}, 0,
         nullptr,
         [](const fs::path& d) {
             EXPECT_TRUE(isTinyPng(d / "out.png"));
             EXPECT_EQ(statusOf(d / "out.png").st_mode, S_IFREG | 0644);
         }},
        {"mode 600 stays 600", [](const fs::path& d) { put(d / "out.png", "secret", 0600); return true; },
         {"--out", "out.png"}, 0, nullptr,
         [](const fs::path& d) {
             EXPECT_TRUE(isTinyPng(d / "out.png"));
             EXPECT_EQ(statusOf(d / "out.png").st_mode, S_IFREG | 0600);
         }},
        {"symlink stays a link while its target becomes the picture",
         [](const fs::path& d) {
             put(d / "real.png", "old", 0640);
             return symlink("real.png", (d / "out.png").c_str()) == 0;
         },
         {"--out", "out.png"}, 0, nullptr,
         [](const fs::path& d) {
             EXPECT_EQ(linkText(d / "out.png"), "real.png");
             EXPECT_TRUE(isTinyPng(d / "real.png"));
             EXPECT_EQ(statusOf(d / "real.png").st_mode, S_IFREG | 0640);
         }},
        {"dangling symlink makes the file it points to",
         [](const fs::path& d) { return symlink("made.png", (d / "out.png").c_str()) == 0; }, {"--out", "out.png"}, 0,
         nullptr,
         [](const fs::path& d) {
             EXPECT_EQ(linkText(d / "out.png"), "made.png");
             EXPECT_TRUE(isTinyPng(d / "made.png"));
         }},
        {"character device", [](const fs::path& d) { return mknod((d / "dev").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
         {"--out", "dev"}, 1, "lumarq-still: --out dev: that is a character device, not a regular file\n",
         [](const fs::path& d) { EXPECT_TRUE(S_ISCHR(statusOf(d / "dev").st_mode)); }},
        {"FIFO", [](const fs::path& d) { return mkfifo((d / "fifo").c_str(), 0644) == 0; },
         {"--float-out", "fifo"}, 1, "lumarq-still: --float-out fifo: that is a FIFO, not a regular file\n",
         [](const fs::path& d) { EXPECT_TRUE(S_ISFIFO(statusOf(d / "fifo").st_mode)); }},
        {"folder", [](const fs::path& d) { return fs::create_directory(d / "sum"); }, {"--sum-out", "sum"}, 1,
         "lumarq-still: --sum-out sum: that is a folder, not a regular file\n",
         [](const fs::path& d) { EXPECT_TRUE(fs::is_empty(d / "sum")); }},
        {"255-byte name", [](const fs::path&) { return true; }, {"--out", longName}, 0, nullptr,
         [&](const fs::path& d) { EXPECT_TRUE(isTinyPng(d / longName)); }},
        // The same status as a write that fails after the passes.
        {"missing folder", [](const fs::path&) { return true; }, {"--out", "missing/out.png"}, 1,
         "lumarq-still: --out missing/out.png: cannot write there: No such file or directory\n", [](const fs::path&) {}},
        {"folder that is a plain file", [](const fs::path& d) { put(d / "plain", "kept"); return true; },
         {"--atlas-out", "plain/atlas.png"}, 1,
         "lumarq-still: --atlas-out plain/atlas.png: cannot write there: Not a directory\n",
         [](const fs::path& d) { EXPECT_EQ(slurp(d / "plain"), "kept"); }},
        {"one file through ./", [](const fs::path&) { return true; }, {"--out", "s.png", "--atlas-out", "./s.png"}, 2,
         "lumarq-still: --out s.png and --atlas-out ./s.png name one file\n", [](const fs::path&) {}},
        {"one file through a symlinked folder",
         [](const fs::path& d) { return fs::create_directory(d / "real") && symlink("real", (d / "linked").c_str()) == 0; },
         {"--out", "real/s.png", "--float-out", "linked/s.png"}, 2,
         "lumarq-still: --out real/s.png and --float-out linked/s.png name one file\n",
         [](const fs::path& d) { EXPECT_TRUE(fs::is_empty(d / "real")); }},
        {"one file through .. and an absolute name", [](const fs::path& d) { return fs::create_directory(d / "sub"); },
         {"--sum-out", "sub/../s.exr", "--checkpoint", "{dir}/s.exr"}, 2,
         "lumarq-still: --sum-out sub/../s.exr and --checkpoint ", [](const fs::path&) {}},
    };
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        if (!c.make(scratch.dir)) {
            if (geteuid() == 0)
                ADD_FAILURE() << "could not make the target: " << strerror(errno);
            else
                printf("skipped, it needs root: %s\n", c.what);
            continue;
        }
        std::vector<std::string> before = scratch.names();
        std::vector<std::string> args = tiny;
        args.push_back("--verbose");  // so that a started GL would say so
        for (std::string a : c.args) {
            size_t at = a.find("{dir}");
            if (at != std::string::npos)
                a.replace(at, 5, scratch.dir.string());
            args.push_back(a);
        }
        Outcome run = runStill(args, scratch.dir, {}, Limits{60});
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.message) {
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find("Shader prog"), std::string::npos) << "refused only after the GL started";
            EXPECT_EQ(scratch.names(), before) << "a refused run left a file";
        }
        c.check(scratch.dir);
        for (const std::string& name : scratch.names())
            EXPECT_NE(name.rfind(".lumarq-", 0), 0u) << "a temporary file was left: " << name;
    }
}

// Standard output as a pipe: "-" gives the picture to the reader and everything else goes to
// standard error; a pipe that nobody reads never costs a picture written to a file.
TEST(StillOutputs, StandardOutputAndClosedPipes)
{
    Scratch files;
    std::vector<std::string> toFile = tiny;
    toFile.insert(toFile.end(), {"--out", "p.png"});
    Outcome written = runStill(toFile, files.dir);
    ASSERT_EQ(written.status, 0) << written.err;

    struct Case { const char* what; Streams streams; bool toStdout; int status; const char* message; };
    const Case cases[] = {
        {"- piped into a reader", Streams::stdoutRead, true, 0, "lumarq-still: 1 pass, "},
        {"standard output into | true", Streams::stdoutClosed, false, 0, "lumarq-still: 1 pass, "},
        {"both streams into | true", Streams::bothClosed, false, 0, nullptr},
        {"- into a pipe nobody reads", Streams::stdoutClosed, true, 1,
         "lumarq-still: cannot write standard output: Broken pipe\n"
         "lumarq-still: wrote nothing; did not write standard output\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        std::vector<std::string> args = tiny;
        args.insert(args.end(), {"--out", c.toStdout ? "-" : "p.png"});
        Outcome run = runStill(args, scratch.dir, {}, Limits{60}, LUMARQ_STILL, c.streams);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.signal, 0) << "ended by a signal";
        if (c.message) {
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        }
        if (c.streams == Streams::stdoutRead) {
            Image8 piped;
            EXPECT_TRUE(readPngBytes(run.out, &piped)) << "standard output is not one PNG";
            EXPECT_EQ(run.out, slurp(files.dir / "p.png")) << "the picture on the pipe is not the picture of the file";
        }
        if (c.toStdout) {
            EXPECT_EQ(scratch.names(), std::vector<std::string>{});
        } else {
            EXPECT_EQ(scratch.names(), std::vector<std::string>{"p.png"});
            EXPECT_EQ(slurp(scratch.dir / "p.png"), slurp(files.dir / "p.png"));
        }
    }
}

// lumarq-merge looks at its output before it reads a single input: the inputs here do not even
// exist, and what is refused is refused with the status a failed write at the end would get.
TEST(MergeOutput, IsLookedAtBeforeAnyInput)
{
    struct Case { const char* what; std::vector<std::string> args; int status; const char* message; };
    const Case cases[] = {
        {"FIFO", {"fifo", "a.exr"}, 1, "lumarq-merge: OUT fifo: that is a FIFO, not a regular file\n"},
        {"missing folder", {"missing/m.exr", "a.exr"}, 1,
         "lumarq-merge: OUT missing/m.exr: cannot write there: No such file or directory\n"},
        {"an input spelled ./ as the output", {"a.exr", "b.exr", "./a.exr"}, 2,
         "lumarq-merge: a.exr is both an input and the output; nothing written: name another output\n"},
        {"standard output", {"-", "a.exr"}, 2, "lumarq-merge: the output must be a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        ASSERT_EQ(mkfifo((scratch.dir / "fifo").c_str(), 0644), 0);
        Outcome run = runStill(c.args, scratch.dir, {}, Limits{20}, LUMARQ_MERGE);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_TRUE(S_ISFIFO(statusOf(scratch.dir / "fifo").st_mode));
        EXPECT_EQ(scratch.names(), std::vector<std::string>{"fifo"});
    }
}

// Whether the program has a file open in dir: a save in progress, named or not.
bool savingIn(pid_t pid, const fs::path& dir)
{
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::string target = linkText(fd.path());
        if (target.rfind(dir.string() + "/", 0) == 0)
            return true;
    }
    return false;
}

bool waitForSave(const Running& run, const fs::path& dir, int seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (savingIn(run.pid, dir))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A sum file of the whole frame that this build accepts: its fingerprint taken from a tiny run,
// its pixels noise that does not compress, so the picture made from it is a full-size PNG. With
// --resume and --passes 0 it gives a full-frame save without the cost of a full-frame pass.
bool makeFullFrameSum(const fs::path& path, int pass = 1)
{
    Scratch tinyRun;
    std::vector<std::string> args = tiny;
    args.insert(args.end(), {"--sum-out", "tiny.exr"});
    Outcome run = runStill(args, tinyRun.dir);
    SumInfo info;
    std::string why;
    if (run.status != 0 || !readSumFile((tinyRun.dir / "tiny.exr").c_str(), &info, nullptr, nullptr, &why)) {
        ADD_FAILURE() << run.err << why;
        return false;
    }
    info.region = {0, 0, W, H};
    clearPassSet(&info.passes);
    addPassRange(&info.passes, pass, pass);
    // A made-up sum has no odd-pass half to go with it.
    info.hasOdd = false;
    std::vector<float> sums((size_t)W * H * 4);
    unsigned state = 12345;
    for (size_t i = 0; i < sums.size(); i++) {
        state = state * 1664525u + 1013904223u;
        sums[i] = i % 4 == 3 ? 1.0f : (float)(state >> 8) / 16777216.0f;
    }
    if (!writeSumFile(path.c_str(), &info, sums.data(), nullptr, &why)) {
        ADD_FAILURE() << why;
        return false;
    }
    return true;
}

// Stops that come while the files are saved, slowed down by the writers' test hook. One stop lets
// the saves finish and the run ends as stopped; a second one, of whatever kind, ends the run
// between two files and tells which were written. Either way, no temporary file and no half file
// stays, and an old file is whole.
TEST(StillOutputs, StopDuringASaveLeavesOnlyWholeFiles)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* pause;                  // milliseconds between 4 KiB pieces
        std::vector<int> signals;
        int status, signal;                 // how the run must end; -1: by one of the signals
        const char* told;
        std::vector<std::string> left;
        bool pictureReplaced;
    };
    const std::vector<std::string> twoSaves = {"--passes", "1", "--region", "0,0,128,128", "--float-out", "f.exr",
                                               "--out", "p.png"};
    const Case cases[] = {
        // The only save of a run: it finishes, and the run ends as stopped.
        {"SIGTERM during a full-frame save", {"--resume", "{sum}", "--passes", "0", "--out", "p.png"}, "1", {SIGTERM},
         143, 0, "lumarq-still: stopped by SIGTERM after 0 passes: kept passes 1 in p.png\n", {"p.png"}, true},
        {"SIGTERM during the first of three saves",
         {"--passes", "1", "--region", "0,0,128,128", "--float-out", "f.exr", "--noise-out", "n.png", "--out",
          "p.png"},
         "20", {SIGTERM}, 143, 0, "lumarq-still: stopped by SIGTERM after 1 pass: kept passes 1 in f.exr, n.png, p.png\n",
         {"f.exr", "n.png", "p.png"}, true},
        {"SIGTERM then SIGHUP during the first of two saves", twoSaves, "100", {SIGTERM, SIGHUP}, -1, -1,
         "lumarq-still: ended by a second stop signal: wrote f.exr; did not write p.png\n", {"f.exr", "p.png"}, false},
        // Each is taken before the next is sent: two of one kind are two stops.
        {"SIGTERM twice during the first of two saves", twoSaves, "100", {SIGTERM, SIGTERM}, -1, -1,
         "lumarq-still: ended by a second stop signal: wrote f.exr; did not write p.png\n", {"f.exr", "p.png"}, false},
    };
    Scratch sums;
    ASSERT_TRUE(makeFullFrameSum(sums.dir / "full.exr"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        put(scratch.dir / "p.png", "old picture");
        std::vector<std::string> args = c.args;
        for (std::string& a : args)
            if (a == "{sum}")
                a = (sums.dir / "full.exr").string();
        Running run = startStill(args, scratch.dir, {std::string("LUMARQ_TEST_WRITE_PAUSE_MS=") + c.pause},
                                 Limits{120});
        ASSERT_TRUE(waitForSave(run, scratch.dir, 100)) << "no save seen: " << slurp(run.errFile);
        for (int s : c.signals) {
            kill(run.pid, s);
            EXPECT_TRUE(signalTaken(run.pid, s)) << "the stop was not taken during the save";
        }
        Outcome o = finishStill(run);
        if (c.signal < 0) {
            EXPECT_TRUE(o.signal == c.signals.front() || o.signal == c.signals.back())
                << "status " << o.status << "\n" << o.err;
        } else {
            EXPECT_EQ(o.status, c.status) << o.err;
            EXPECT_EQ(o.signal, c.signal);
        }
        EXPECT_NE(o.err.find(c.told), std::string::npos) << o.err;
        EXPECT_EQ(scratch.names(), c.left) << "a temporary file was left, or an output is missing";
        Image8 picture;
        if (c.pictureReplaced) {
            EXPECT_TRUE(readPng(scratch.dir / "p.png", &picture)) << "p.png is not whole";
            EXPECT_EQ(picture.width, c.args[0] == "--resume" ? W : 128);
        } else {
            EXPECT_EQ(slurp(scratch.dir / "p.png"), "old picture") << "the old picture was touched";
            ImageF average;
            EXPECT_TRUE(readExr(scratch.dir / "f.exr", &average));
        }
    }
}

// What sits at an output's name is looked at again just before the output replaces it: a file put
// there while the run drew (a sum copied to the features' name, another picture at --out) is
// somebody's, and it is kept, told, and the run ends with status 1. The run is held still from the
// moment it says it draws the features until the files are in place.
TEST(StillOutputs, AFilePutAtAnOutputsNameMeanwhileIsKept)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> before;   // files there as the run starts, a note each
        std::vector<std::string> sums;     // files a sum is put at meanwhile
        std::vector<std::string> notes;    // files a note is put at meanwhile (by a rename)
        std::vector<std::string> told;
    };
    const std::string region = "168,448,16,16";
    const Case cases[] = {
        {"a sum at the name of the features alone", {"--region", region, "--passes", "0", "--features", "feat.exr"},
         {}, {"feat.exr"}, {},
         {"lumarq-still: --features feat.exr: it is an OpenEXR file but not a lumarq features file, put there while the "
          "features were drawn: not replaced"}},
        {"a sum at the features' name and a note at the picture's",
         {"--region", region, "--passes", "1", "--denoise", "--features", "feat2.exr", "--out", "o.png"}, {},
         {"feat2.exr"}, {"o.png"},
         {"--features feat2.exr: it is an OpenEXR file but not a lumarq features file",
          "lumarq-still: --out o.png: a file appeared there while the run drew, which it did not write: not replaced"}},
        {"another file in the place of the old picture",
         {"--region", region, "--passes", "1", "--denoise", "--features", "feat3.exr", "--out", "o.png"}, {"o.png"},
         {}, {"o.png"},
         {"lumarq-still: --out o.png: another file was put in its place while the run drew, which it did not write: "
          "not replaced"}},
    };
    Scratch sums;
    std::vector<std::string> args = tiny;
    args.insert(args.end(), {"--sum-out", "sum.exr"});
    ASSERT_EQ(runStill(args, sums.dir).status, 0);
    const std::string sum = slurp(sums.dir / "sum.exr");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        for (const std::string& name : c.before)
            put(scratch.dir / name, "the file before");
        Running run = startStill(c.args, scratch.dir, {}, Limits{120});
        ASSERT_TRUE(waitForText(run, "drawing the features of", 100)) << slurp(run.errFile);
        ASSERT_TRUE(holdStill(run.pid)) << "the run was not held still";
        for (const std::string& name : c.sums)
            put(scratch.dir / name, sum);
        for (const std::string& name : c.notes) {
            put(scratch.dir / "note", "somebody's note");
            fs::rename(scratch.dir / "note", scratch.dir / name);
        }
        kill(run.pid, SIGCONT);
        Outcome o = finishStill(run);
        EXPECT_EQ(o.status, 1) << o.err;
        for (const std::string& told : c.told)
            EXPECT_NE(o.err.find(told), std::string::npos) << o.err;
        for (const std::string& name : c.sums)
            EXPECT_EQ(slurp(scratch.dir / name), sum) << name << " was replaced";
        for (const std::string& name : c.notes)
            EXPECT_EQ(slurp(scratch.dir / name), "somebody's note") << name << " was replaced";
    }
}

// lumarq-merge stopped while it writes: no file, no temporary file, and one line that says so.
TEST(MergeOutput, AStopEndsItWithOneLineAndNoFile)
{
    Scratch sums;
    ASSERT_TRUE(makeFullFrameSum(sums.dir / "one.exr", 1));
    ASSERT_TRUE(makeFullFrameSum(sums.dir / "two.exr", 2));
    struct Case { int signal; const char* told; };
    const Case cases[] = {{SIGTERM, "lumarq-merge: stopped by SIGTERM: nothing written\n"},
                          {SIGINT, "lumarq-merge: stopped by SIGINT: nothing written\n"},
                          {SIGHUP, "lumarq-merge: stopped by SIGHUP: nothing written\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.told);
        Scratch scratch;
        Running run = startStill({"merged.exr", (sums.dir / "one.exr").string(), (sums.dir / "two.exr").string()},
                                 scratch.dir, {"LUMARQ_TEST_WRITE_PAUSE_MS=50"}, Limits{120}, LUMARQ_MERGE);
        ASSERT_TRUE(waitForSave(run, scratch.dir, 100)) << "no save seen: " << slurp(run.errFile);
        kill(run.pid, c.signal);
        Outcome o = finishStill(run);
        EXPECT_EQ(o.signal, c.signal) << o.err;
        EXPECT_EQ(o.err, c.told);
        EXPECT_EQ(scratch.names(), std::vector<std::string>{}) << "a file was left";
    }
}

}  // namespace
