// lumarq-still --denoise as users run it, on a small region of the seat fabric: every output beside
// it (raw sums, the raw picture, the denoised picture, float file and map), a merged sum denoised
// once against one run denoised, pictures along the way, a noise target on the denoised estimate,
// the refusals; and the denoised picture of 32 passes against raw 32 and raw 128, judged by a
// reference the test draws.
#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include "still_fixture.h"

namespace {

// The patterned fabric of the left bench: the first surface explains it, so the filter must do
// well there.
const std::string region = "168,448,32,32";

Outcome run(const fs::path& dir, std::vector<std::string> args)
{
    return runStill(args, dir, {}, Limits{240});
}

// The figures of the end line: ", noise 5.1 %, denoised 1.2 %".
bool endFigures(const std::string& err, double* noise, double* denoised)
{
    std::smatch m;
    if (!std::regex_search(err, m, std::regex(", noise ([0-9.]+) %, denoised ([0-9.]+) %")))
        return false;
    *noise = std::stod(m[1]);
    *denoised = std::stod(m[2]);
    return true;
}

ImageF loadExr(const fs::path& path)
{
    ImageF image;
    EXPECT_TRUE(readExr(path, &image)) << path;
    return image;
}

Image8 loadPng(const fs::path& path)
{
    Image8 image;
    EXPECT_TRUE(readPng(path, &image)) << path;
    return image;
}

// Relative MSE against the reference: mean of (x - r)^2 / (r^2 + 0.01) over pixels and R, G, B.
double relativeMse(const ImageF& x, const ImageF& r)
{
    double total = 0;
    for (size_t i = 0; i < x.rgb.size(); i++)
        total += pow(x.rgb[i] - r.rgb[i], 2) / (r.rgb[i] * (double)r.rgb[i] + 0.01);
    return total / x.rgb.size();
}

// One run of 32 passes with every output, the same without --denoise, and a sum of 32 drawn as
// two merged halves: shared by the cases, as each run compiles the path tracer again.
class Denoise : public ::testing::Test {
protected:
    static Scratch* s;
    static std::string denoisedErr;
    static void SetUpTestSuite()
    {
        s = new Scratch;
        const std::vector<std::vector<std::string>> runs = {
            {"--passes", "32", "--region", region, "--denoise", "--out", "d.png", "--float-out", "d.exr", "--raw-out",
             "raw.png", "--sum-out", "d-sum.exr", "--checkpoint", "d-check.exr", "--noise-out", "d-map.png"},
            {"--passes", "32", "--region", region, "--out", "r.png", "--float-out", "r.exr", "--sum-out", "r-sum.exr",
             "--noise-out", "r-map.png"},
            {"--passes", "16", "--region", region, "--sum-out", "a.exr"},
            {"--first-pass", "17", "--passes", "16", "--region", region, "--sum-out", "b.exr"},
        };
        for (const auto& args : runs) {
            Outcome r = run(s->dir, args);
            ASSERT_EQ(r.status, 0) << r.err;
            if (args[4] == "--denoise")
                denoisedErr = r.err;
        }
    }
    static void TearDownTestSuite() { delete s; }
};
Scratch* Denoise::s;
std::string Denoise::denoisedErr;

TEST_F(Denoise, EveryOutputBesideItAndTheEndLine)
{
    // The sum file and the checkpoint stay raw: the same bits as a run without --denoise.
    EXPECT_EQ(slurp(s->dir / "d-sum.exr"), slurp(s->dir / "r-sum.exr"));
    SumImage check, sum;
    ASSERT_TRUE(readSum(s->dir / "d-check.exr", &check));
    ASSERT_TRUE(readSum(s->dir / "r-sum.exr", &sum));
    EXPECT_TRUE(check.rgba == sum.rgba) << "the checkpoint holds other sums than the raw run's";
    // --raw-out is the raw run's picture, to the byte.
    Image8 raw = loadPng(s->dir / "raw.png"), plain = loadPng(s->dir / "r.png"), picture = loadPng(s->dir / "d.png");
    EXPECT_TRUE(raw.rgb == plain.rgb) << "--raw-out is not the raw picture";
    // The PNG is the float file gamma-encoded, and the float file is not the raw average.
    ImageF average = loadExr(s->dir / "d.exr"), rawAverage = loadExr(s->dir / "r.exr");
    ASSERT_EQ(average.rgb.size(), (size_t)32 * 32 * 3);
    ASSERT_EQ(picture.rgb.size(), average.rgb.size());
    size_t far = 0, changed = 0;
    for (size_t i = 0; i < average.rgb.size(); i++) {
        far += fabs(picture.rgb[i] - presented(average.rgb[i])) > 1.0f;
        changed += fabs(average.rgb[i] - rawAverage.rgb[i]) > 1e-3f * (rawAverage.rgb[i] + 1e-3f);
    }
    EXPECT_EQ(far, 0u) << "the PNG is not the float file's picture";
    EXPECT_GT(changed, average.rgb.size() / 2) << "the float file is hardly denoised";
    // The map tells the denoised picture's noise, lower than the raw one's.
    Image8 map = loadPng(s->dir / "d-map.png"), rawMap = loadPng(s->dir / "r-map.png");
    EXPECT_FALSE(map.rgb == rawMap.rgb) << "--noise-out shows the raw picture's noise";
    double noise = 0, denoised = 0;
    ASSERT_TRUE(endFigures(denoisedErr, &noise, &denoised)) << denoisedErr;
    EXPECT_LT(denoised, noise / 2) << denoisedErr;
    EXPECT_EQ(passesReported(denoisedErr), 32) << denoisedErr;
}

TEST_F(Denoise, AResumedOrMergedSumDenoisesAsOneRun)
{
    Outcome resumed = run(s->dir, {"--resume", "d-sum.exr", "--passes", "0", "--denoise", "--float-out", "again.exr"});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    ImageF one = loadExr(s->dir / "d.exr"), again = loadExr(s->dir / "again.exr");
    EXPECT_TRUE(one.rgb == again.rgb) << "the same sum denoised twice gave other bits";
    double noise = 0, denoised = 0;
    EXPECT_TRUE(endFigures(resumed.err, &noise, &denoised)) << resumed.err;

    Outcome merged = runStill({"m.exr", "b.exr", "a.exr"}, s->dir, {}, Limits{60}, LUMARQ_MERGE);
    ASSERT_EQ(merged.status, 0) << merged.err;
    Outcome picture = run(s->dir, {"--resume", "m.exr", "--passes", "0", "--denoise", "--float-out", "m-d.exr"});
    ASSERT_EQ(picture.status, 0) << picture.err;
    ImageF fromMerge = loadExr(s->dir / "m-d.exr");
    ASSERT_EQ(fromMerge.rgb.size(), one.rgb.size());
    double worst = 0;
    for (size_t i = 0; i < one.rgb.size(); i++)
        worst = std::max(worst, fabs(fromMerge.rgb[i] - one.rgb[i]) / (fabs(one.rgb[i]) + 1e-4));
    // The sums differ in their last bits; the filter's weights are smooth in them.
    EXPECT_LT(worst, 1e-4) << "merge then denoise is not one run then denoise";
}

// Every byte of the run's float output, for comparing pictures bit for bit.
std::string bits(const fs::path& dir, const char* name) { return slurp(dir / name); }

TEST_F(Denoise, StoredFeaturesAreReusedOrDrawnAgain)
{
    Scratch t;
    for (const char* name : {"d-sum.exr", "a.exr", "b.exr", "d.exr"})
        fs::copy(s->dir / name, t.dir / name);
    auto denoise = [&](const char* sum, const char* features, const char* out) {
        std::vector<std::string> args = {"--resume", sum, "--passes", "0", "--denoise", "--float-out", out, "--verbose"};
        if (features)
            args.insert(args.end(), {"--features", features});
        Outcome r = run(t.dir, args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.err;
    };
    // Drawn once and written, then read: both give the single run's denoised bits.
    std::string drawn = denoise("d-sum.exr", "features.exr", "drawn.exr");
    EXPECT_NE(drawn.find("written to features.exr"), std::string::npos) << drawn;
    std::string read = denoise("d-sum.exr", "features.exr", "read.exr");
    EXPECT_NE(read.find("features read from features.exr"), std::string::npos) << read;
    // The run that reads them builds none of the five programs that draw them (the surface's, the
    // light known exactly's two, the pane's and the lamps', the lamp shares' reach along the rows,
    // and the one that puts the shuffled drawings in place), whose builds are a large part of a
    // full-frame denoise: five compile reports fewer.
    auto builds = [](const std::string& err) {
        size_t count = 0;
        for (const char* report : {"Shader prog", "SHADER COMPILE LOG"})
            for (size_t at = err.find(report); at != std::string::npos; at = err.find(report, at + 1))
                count++;
        return count;
    };
    EXPECT_EQ(builds(read) + 5, builds(drawn)) << drawn << "\n" << read;
    EXPECT_EQ(bits(t.dir, "drawn.exr"), bits(t.dir, "d.exr")) << "features drawn into a file denoise otherwise";
    EXPECT_EQ(bits(t.dir, "read.exr"), bits(t.dir, "d.exr")) << "features read from the file denoise otherwise";
    // A run that draws the features alone, as a farm's task does, writes the same file.
    Scratch task;
    Outcome alone = run(task.dir, {"--passes", "0", "--region", region, "--features", "alone.exr"});
    ASSERT_EQ(alone.status, 0) << alone.err;
    std::vector<fs::path> made;
    for (const auto& e : fs::directory_iterator(task.dir))
        made.push_back(e.path().filename());
    EXPECT_EQ(made, std::vector<fs::path>{"alone.exr"}) << "a run of the features alone wrote something else";
    EXPECT_EQ(slurp(task.dir / "alone.exr"), slurp(t.dir / "features.exr"));

    // Merged halves denoised with the stored features: the single run's picture within rounding,
    // and the very bits of the same merged sum denoised with features drawn.
    Outcome merged = runStill({"m.exr", "a.exr", "b.exr"}, t.dir, {}, Limits{60}, LUMARQ_MERGE);
    ASSERT_EQ(merged.status, 0) << merged.err;
    std::string mergedRead = denoise("m.exr", "features.exr", "m-read.exr");
    EXPECT_NE(mergedRead.find("features read from"), std::string::npos) << mergedRead;
    denoise("m.exr", nullptr, "m-drawn.exr");
    EXPECT_EQ(bits(t.dir, "m-read.exr"), bits(t.dir, "m-drawn.exr"));
    ImageF one = loadExr(t.dir / "d.exr"), fromMerge = loadExr(t.dir / "m-read.exr");
    ASSERT_EQ(fromMerge.rgb.size(), one.rgb.size());
    double worst = 0;
    for (size_t i = 0; i < one.rgb.size(); i++)
        worst = std::max(worst, fabs(fromMerge.rgb[i] - one.rgb[i]) / (fabs(one.rgb[i]) + 1e-4));
    EXPECT_LT(worst, 1e-4) << "merge then denoise with stored features is not one run then denoise";

    // Files that must not be used: each is said, the features are drawn again, the picture is the
    // same, and the file is replaced by the right one.
    std::string good = slurp(t.dir / "features.exr");
    Outcome other = run(t.dir, {"--passes", "0", "--region", "160,440,48,48", "--features", "other-region.exr"});
    ASSERT_EQ(other.status, 0) << other.err;
    std::string anotherPrint = good, damaged = good;
    size_t at = anotherPrint.find("lumarqFeaturesFingerprint");
    ASSERT_NE(at, std::string::npos);
    // Name, type name and a 4-byte length come before the 64 digits.
    size_t digits = at + strlen("lumarqFeaturesFingerprint") + 1 + strlen("string") + 1 + 4;
    anotherPrint[digits] = anotherPrint[digits] == 'a' ? 'b' : 'a';
    damaged[damaged.size() - 100] ^= 1;
    std::ofstream(t.dir / "empty.exr");
    struct Case {
        const char* what;
        const char* file;
        std::string bytes;  // "" for a file made above
        const char* message;
    };
    const Case cases[] = {
        {"another region", "other-region.exr", "",
         "holds the features of the region 160,440,48,48, not this run's 168,448,32,32"},
        {"another fingerprint", "other-print.exr", anotherPrint,
         "was drawn by another shader, glyph atlas or features program"},
        {"a flipped bit", "damaged.exr", damaged, "its pixels do not match its checksum"},
        {"cut short", "short.exr", good.substr(0, good.size() / 2), "it is damaged or cut short"},
        {"empty", "empty.exr", "", "it is damaged or cut short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.bytes.empty())
            std::ofstream(t.dir / c.file, std::ios::binary) << c.bytes;
        std::string err = denoise("d-sum.exr", c.file, "again.exr");
        EXPECT_NE(err.find(std::string("not reading the features from ") + c.file + ": "), std::string::npos) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(bits(t.dir, "again.exr"), bits(t.dir, "d.exr"));
        EXPECT_TRUE(slurp(t.dir / c.file) == good) << "the file was not replaced by the region's features";
    }
}

TEST_F(Denoise, PicturesAlongTheWayAreDenoised)
{
    // From the 32 passes of the shared run on, so that every picture along the way has the halves'
    // noise to go by.
    Scratch t;
    fs::copy(s->dir / "r-sum.exr", t.dir / "start.exr");
    Running r = startStill({"--resume", "start.exr", "--passes", "150", "--denoise", "--write-every", "0.05", "--out",
                            "w.png", "--raw-out", "w-raw.png"},
                           t.dir, {}, Limits{240});
    // Poll until both pictures exist while the run still draws.
    bool seen = false;
    Image8 along, rawAlong;
    auto ended = [&] { return slurp(r.errFile).find("samples per second") != std::string::npos; };
    while (!seen && !ended() && kill(r.pid, 0) == 0) {
        // Read before the end line was looked for: pictures written while drawing.
        if (fs::exists(t.dir / "w.png") && fs::exists(t.dir / "w-raw.png") && readPng(t.dir / "w.png", &along) &&
            readPng(t.dir / "w-raw.png", &rawAlong))
            seen = !ended();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Outcome end = finishStill(r);
    ASSERT_TRUE(seen) << "no picture while drawing: " << end.err;
    // The denoised picture is smoother than the raw one of about the same passes: its steps from
    // one pixel to the next are smaller.
    auto roughness = [](const Image8& p) {
        double total = 0;
        for (int row = 0; row < p.height; row++)
            for (int x = 1; x < p.width; x++)
                for (int k = 0; k < 3; k++)
                    total += fabs((double)p.at(x, row, k) - p.at(x - 1, row, k));
        return total;
    };
    EXPECT_LT(roughness(along), 0.8 * roughness(rawAlong));
}

TEST_F(Denoise, ANoiseTargetIsTheDenoisedPicturesWhenDenoising)
{
    double noise = 0, denoised = 0;
    ASSERT_TRUE(endFigures(denoisedErr, &noise, &denoised)) << denoisedErr;
    // A target just above the denoised figure at pass 32 and far below the raw one: the first
    // check, at pass 32, meets it.
    char target[32];
    snprintf(target, sizeof target, "%.3f", denoised * 1.05 + 0.01);
    ASSERT_LT(atof(target), noise / 2);
    Scratch t;
    Outcome r = run(t.dir, {"--passes", "200", "--region", region, "--denoise", "--noise", target, "--out", "n.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(passesReported(r.err), 32) << r.err;
    EXPECT_NE(r.err.find("is met by the denoised estimate\n"), std::string::npos) << r.err;
}

// A few passes: the filter's error, measured on halves of one or two passes, is lost in their noise
// (an 8 x 8 window of the fabric once read "denoised 0.00 %" at 2 passes), so below 4 passes in a
// half the run tells no denoised figure, and its map shows none, rather than a hopeful one. A single
// pass fills one half only: the filter has no noise to weigh and the picture is the raw one, which
// the end line says, with no raw figure and no denoised one.
TEST(DenoiseFewPasses, TellNoDenoisedNoiseBelowFourPassesAHalf)
{
    const struct {
        const char* passes;
        bool told;
        bool raw = false;
    } cases[] = {{"1", false, true}, {"2", false}, {"7", false}, {"8", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.passes) + " passes");
        Scratch t;
        Outcome r = run(t.dir, {"--passes", c.passes, "--region", "168,448,8,8", "--denoise", "--noise", "1", "--out",
                                "d.png", "--noise-out", "map.png"});
        ASSERT_EQ(r.status, 0) << r.err;
        double noise = 0, denoised = 0;
        EXPECT_EQ(endFigures(r.err, &noise, &denoised), c.told) << r.err;
        EXPECT_EQ(r.err.find(", the denoised noise needs 4 passes in each half") != std::string::npos,
                  !c.told && !c.raw) << r.err;
        EXPECT_EQ(r.err.find("; the picture is the raw one, not denoised: the filter weighs the noise the odd and even "
                             "passes' half sums tell, and pass 1 fills only the odd half") != std::string::npos,
                  c.raw) << r.err;
        Image8 map = loadPng(t.dir / "map.png");
        ASSERT_EQ(map.rgb.size(), (size_t)8 * 8 * 3);
        size_t grey = std::count(map.rgb.begin(), map.rgb.end(), 128);
        EXPECT_EQ(grey == map.rgb.size(), !c.told) << "the map's grey values: " << grey;
    }
}

TEST_F(Denoise, RefusedWithItsMessageAndNoFile)
{
    // A sum without halves: as written before they were kept.
    SumImage like;
    ASSERT_TRUE(readSum(s->dir / "d-sum.exr", &like));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {"the raw picture without --denoise", {"--raw-out", "raw.png"},
         "--raw-out needs --denoise: without it, --out is the raw picture already"},
        {"nothing to denoise", {"--denoise", "--sum-out", "s.exr"},
         "--denoise changes only the picture and the float file, and this run writes neither"},
        {"raw and denoised pictures in one file", {"--denoise", "--out", "same.png", "--raw-out", "./same.png"},
         "--out same.png and --raw-out ./same.png name one file"},
        {"the raw picture over the float file", {"--denoise", "--float-out", "x.exr", "--raw-out", "x.exr"},
         "--raw-out x.exr and --float-out x.exr name one file"},
        {"the raw picture to standard output", {"--denoise", "--raw-out", "-"},
         "--raw-out -: only --out can be standard output"},
        {"the raw picture over the resumed sum",
         {"--resume", "sum.exr", "--passes", "0", "--denoise", "--raw-out", "../" + std::string("case") + "/sum.exr"},
         "--resume sum.exr and --raw-out ../case/sum.exr name one file"},
        {"a sum without halves", {"--resume", "old.exr", "--passes", "0", "--denoise"},
         "cannot denoise the sum in old.exr: it holds no half sums"},
        {"the features alone with a picture", {"--passes", "0", "--features", "f.exr", "--out", "p.png"},
         "--passes 0 with --features and no sum to resume draws the features alone"},
        {"the features alone, denoised", {"--passes", "0", "--features", "f.exr", "--denoise"},
         "--passes 0 with --features and no sum to resume draws the features alone"},
        {"the features over the resumed sum",
         {"--resume", "sum.exr", "--passes", "0", "--denoise", "--features", "./sum.exr"},
         "--resume sum.exr and --features ./sum.exr name one file"},
        {"the features over the picture", {"--denoise", "--out", "p.png", "--features", "p.png"},
         "--out p.png and --features p.png name one file"},
        // Only a features file is ever replaced by features: a mistyped name must not cost a sum.
        {"the features over a sum", {"--passes", "0", "--features", "old.exr"},
         "--features old.exr: it is an OpenEXR file but not a lumarq features file, and the features written "
         "there would replace it"},
        {"the features over another file", {"--resume", "sum.exr", "--passes", "0", "--denoise", "--features", "notes.exr"},
         "--features notes.exr: it is not an OpenEXR file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        fs::path dir = scratch.dir / "case";
        fs::create_directory(dir);
        fs::copy(s->dir / "d-sum.exr", dir / "sum.exr");
        writeOldSumFile(dir / "old.exr", like);
        std::ofstream(dir / "notes.exr") << "notes\n";
        std::string sumBefore = slurp(dir / "sum.exr"), oldBefore = slurp(dir / "old.exr");
        std::vector<std::string> args = c.args;
        args.push_back("--verbose");  // so that a started GL would say so
        Outcome r = runStill(args, dir, {}, Limits{60});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Shader prog"), std::string::npos) << "the GL was started";
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"notes.exr", "old.exr", "sum.exr"}));
        EXPECT_EQ(slurp(dir / "sum.exr"), sumBefore);
        EXPECT_EQ(slurp(dir / "old.exr"), oldBefore);
        EXPECT_EQ(slurp(dir / "notes.exr"), "notes\n");
    }
}

// Denoised 32 passes against raw 32 and raw 128, judged by a reference of 512 passes drawn far from
// theirs (its own noise is about a sixteenth of raw 32's, small beside the margins).
TEST_F(Denoise, Denoised32BeatsRaw32AndRaw128)
{
    Outcome more = run(s->dir, {"--resume", "r-sum.exr", "--passes", "96", "--float-out", "r128.exr"});
    ASSERT_EQ(more.status, 0) << more.err;
    // The reference's time limit from the 96 passes just drawn, with room for a machine that slows.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(more.err, m, std::regex("96 passes, ([0-9.]+) s"))) << more.err;
    int limit = 60 + (int)(4 * 512 / 96.0 * std::stod(m[1]));
    Outcome ref = runStill({"--first-pass", "5001", "--passes", "512", "--region", region, "--float-out",
                            "reference.exr", "--quiet"},
                           s->dir, {}, Limits{limit});
    ASSERT_EQ(ref.status, 0) << ref.err;
    ImageF reference = loadExr(s->dir / "reference.exr");
    double raw32 = relativeMse(loadExr(s->dir / "r.exr"), reference);
    double raw128 = relativeMse(loadExr(s->dir / "r128.exr"), reference);
    double denoised32 = relativeMse(loadExr(s->dir / "d.exr"), reference);
    printf("relative MSE against 512 passes: raw 32 %.5f, raw 128 %.5f, denoised 32 %.5f\n", raw32, raw128,
           denoised32);
    EXPECT_LT(raw128, raw32 / 2) << "the reference does not tell raw passes apart";
    EXPECT_LT(denoised32, raw128);
}

}  // namespace
