// The PNG writer and lumarq-atlas, the command that shows the atlas as an image.
#include "image/png.h"

#include <gtest/gtest.h>
#include <png.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A decoded PNG with no padding between rows, so pixels can be compared directly with a packed
// array of width * height * channels bytes.
struct Image {
    int width = 0, height = 0, channels = 0;
    std::vector<unsigned char> pixels;   // top row first
};

// Uses libpng's simplified reader in its two steps: the begin call fills in size and format from
// the header, then the finish call decodes into the buffer in whatever format was set in between.
// False means either step failed.
bool readPng(const std::string& path, Image* image)
{
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str()))
        return false;
    image->width = png.width;
    image->height = png.height;
    image->channels = PNG_IMAGE_SAMPLE_CHANNELS(png.format);
    // Anything without four channels is decoded as RGB, so the count has to be taken again
    // afterwards: a one-channel grey file would go from 1 to 3.
    png.format = image->channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    image->channels = PNG_IMAGE_SAMPLE_CHANNELS(png.format);
    // PNG_IMAGE_SIZE depends on the format, so the buffer can only be sized once that is settled:
    // 5 x 3 pixels in RGB need 45 bytes.
    image->pixels.resize(PNG_IMAGE_SIZE(png));
    return png_image_finish_read(&png, nullptr, image->pixels.data(), 0, nullptr) != 0;
}

// A fresh directory for one test, removed afterwards.
struct Scratch {
    fs::path dir;
    Scratch()
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/lumarq-png-XXXXXX";
        dir = mkdtemp(name);
    }
    // Also runs when a failed ASSERT returns early from the test.
    ~Scratch() { fs::remove_all(dir); }
    std::vector<std::string> names() const
    {
        std::vector<std::string> all;
        for (auto& entry : fs::directory_iterator(dir))
            all.push_back(entry.path().filename());
        // Directory iteration has no fixed order; sorting lets callers compare with a literal
        // list.
        std::sort(all.begin(), all.end());
        return all;
    }
};

TEST(PngWriter, RowsComeOutTopFirstFromEitherLayout)
{
    const int w = 5, h = 3;
    for (int channels : {3, 4})
        for (bool bottomUp : {false, true}) {
            SCOPED_TRACE(std::to_string(channels) + " channels, " + (bottomUp ? "bottom-up" : "top-down"));
            // Pixel bytes that tell row, column and channel apart.
            std::vector<unsigned char> top(w * h * channels);
            // At most 60 bytes are filled, and since 7 is odd no two of them are equal modulo 256,
            // so any swapped row, column or channel shows.
            for (int i = 0; i < (int)top.size(); i++)
                top[i] = (unsigned char)(i * 7 + 1);
            std::vector<unsigned char> memory = top;
            if (bottomUp)
                for (int y = 0; y < h; y++)
                    std::copy_n(top.begin() + y * w * channels, w * channels, memory.begin() + (h - 1 - y) * w * channels);
            // The writer gets the address of the top row and a signed step to the next one. With 3
            // channels, bottom-up rows start at byte 30 and step by -15, visiting 30, 15 and 0.
            const unsigned char* first = bottomUp ? memory.data() + (h - 1) * w * channels : memory.data();
            std::ptrdiff_t stride = bottomUp ? -w * channels : w * channels;

            Scratch scratch;
            std::string path = scratch.dir / "out.png", why;
            ASSERT_TRUE(writePng(path, first, w, h, channels, stride, &why)) << why;
            Image image;
            ASSERT_TRUE(readPng(path, &image));
            EXPECT_EQ(image.width, w);
            EXPECT_EQ(image.height, h);
            EXPECT_EQ(image.channels, channels);
            EXPECT_EQ(image.pixels, top);
            EXPECT_EQ(scratch.names(), std::vector<std::string>{"out.png"}) << "a temporary file was left";
        }
}

TEST(PngWriter, FailuresSayWhyAndLeaveNothingBehind)
{
    const unsigned char pixels[2 * 2 * 4] = {};
    struct Case { const char* what; std::string name; int width, channels; std::ptrdiff_t stride; const char* reason; };
    // Each case spoils one thing only. In the overlap case a row takes 2 * 4 = 8 bytes while the
    // stride is 4; the two-channel case has a matching stride of 4, so only the channel count can
    // be refused.
    const Case cases[] = {
        {"missing directory", "no-such-dir/out.png", 2, 3, 6, "No such file or directory"},
        {"target is a directory", "taken", 2, 3, 6, "that is a folder, not a regular file"},
        {"two channels", "out.png", 2, 2, 4, "3 or 4 channels"},
        {"no width", "out.png", 0, 3, 6, "at least 1 x 1"},
        {"rows overlap", "out.png", 2, 4, 4, "overlap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        // Made for every case, not just the one that targets it, so the listing expected below is
        // the same each time.
        fs::create_directory(scratch.dir / "taken");
        // An older image at the target stays as it was when the new one cannot be written.
        { std::ofstream(scratch.dir / "out.png") << "older image"; }
        std::string path = scratch.dir / c.name, why;
        EXPECT_FALSE(writePng(path, pixels, c.width, 2, c.channels, c.stride, &why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_NE(why.find(c.name), std::string::npos) << "the message does not name the file: " << why;
        EXPECT_EQ(scratch.names(), (std::vector<std::string>{"out.png", "taken"}));
        std::ifstream older(scratch.dir / "out.png");
        std::string content((std::istreambuf_iterator<char>(older)), {});
        EXPECT_EQ(content, "older image");
    }
}

// Runs a command with a time limit, ended by its own PID when it overruns; its standard output
// and error go to files in dir. Returns the exit status, or -1 if it had to be killed.
int run(const std::vector<std::string>& command, const fs::path& dir, int seconds = 60)
{
    pid_t pid = fork();
    if (pid == 0) {
        // Open descriptors survive execv, so the command inherits both redirections.
        std::freopen((dir / "stdout").c_str(), "w", stdout);
        std::freopen((dir / "stderr").c_str(), "w", stderr);
        std::vector<char*> argv;
        for (auto& arg : command)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // execv does not search PATH, so the first element must be a usable path to the program.
        execv(argv[0], argv.data());
        // Reached only when execv failed. _exit ends the forked copy at once, without running the
        // test program's exit handlers or flushing its inherited buffers.
        _exit(127);
    }
    // Ten polls a second: the default of 60 seconds gives 600 rounds.
    for (int waited = 0; waited < seconds * 10; waited++) {
        int status;
        // WNOHANG makes waitpid return 0 while the child still runs. A child ended by a signal of
        // its own also gives -1.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    // Collects the killed child so that it does not stay behind as a zombie.
    waitpid(pid, nullptr, 0);
    return -1;
}

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST(AtlasCommand, WritesTheAtlasTopRowFirst)
{
    Scratch scratch;
    std::string out = scratch.dir / "atlas.png";
    ASSERT_EQ(run({LUMARQ_ATLAS_COMMAND, out}, scratch.dir), 0) << slurp(scratch.dir / "stderr");
    // The slash after the label requires an absolute font path.
    EXPECT_NE(slurp(scratch.dir / "stdout").find("lettering: /"), std::string::npos) << "the font files are not named";

    Image image;
    ASSERT_TRUE(readPng(out, &image));
    ASSERT_EQ(image.width, 2048);
    ASSERT_EQ(image.height, 512);
    ASSERT_EQ(image.channels, 3);
    // The fixed width and three channels are valid only because the asserts above stop the test on
    // any other size.
    auto px = [&](int x, int y, int c) { return image.pixels[(y * 2048 + x) * 3 + c]; };
    // The lettering belongs in the top 128 of 512 rows. An image written upside down would move it
    // to rows 384 to 511 and be counted in letteringBelow.
    int letteringTop = 0, letteringBelow = 0;
    for (int y = 0; y < 512; y++)
        for (int x = 0; x < 2048; x++) {
            // Red is the distance, zero exactly on the solid strokes, where green is zero too.
            ASSERT_EQ(px(x, y, 0) == 0, px(x, y, 1) == 0) << "at (" << x << ", " << y << ")";
            if (x < 512 && px(x, y, 1) == 0)
                (y < 128 ? letteringTop : letteringBelow)++;
        }
    EXPECT_GT(letteringTop, 500) << "the lettering is not at the top of the image";
    EXPECT_EQ(letteringBelow, 0);
    // The bottom right corner is background, far from the strokes: clamped distance in red, white
    // in green.
    EXPECT_EQ(px(2047, 511, 0), 255);
    EXPECT_EQ(px(2047, 511, 1), 255);
}

TEST(AtlasCommand, ReportsAnUnwritableFile)
{
    Scratch scratch;
    std::string out = scratch.dir / "missing" / "atlas.png";
    // Status 1 is the command's own refusal, distinct from 127 for a failed start and -1 for a
    // killed run.
    EXPECT_EQ(run({LUMARQ_ATLAS_COMMAND, out}, scratch.dir), 1);
    std::string error = slurp(scratch.dir / "stderr");
    EXPECT_NE(error.find("lumarq-atlas: output " + out + ": cannot write there: No such file or directory"),
              std::string::npos)
        << error;
    // A successful run names its fonts on standard output, so empty output shows that it stopped
    // before that.
    EXPECT_EQ(slurp(scratch.dir / "stdout"), "") << "the atlas was drawn before the output was looked at";
}

}  // namespace
