// lumarq-merge --join-features as a farm runs it: features files of adjacent regions, each drawn by
// a run of its own, join into the very file one run draws over the region they tile, in any order
// and however the region is cut; bands that leave a gap or overlap, a damaged band, one of another
// fingerprint and an output that is not features are refused with nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "still_fixture.h"

namespace {

// The seat fabric of the left bench, and the regions each part's run draws.
const std::string whole = "168,448,32,32";
const std::vector<std::pair<std::string, std::string>> parts = {
    {"low.exr", "168,448,32,12"},   {"high.exr", "168,460,32,20"},   // two bands of rows
    {"left.exr", "168,448,10,32"},  {"right.exr", "178,448,22,32"},  // two of columns
    {"apart.exr", "168,461,32,19"},                                    // a row above "low" left out
    {"across.exr", "168,459,32,21"},                                   // a row of "low" over again
};

class JoinFeatures : public ::testing::Test {
protected:
    static Scratch* s;
    static void SetUpTestSuite()
    {
        s = new Scratch;
        Outcome r = runStill({"--passes", "0", "--region", whole, "--features", "whole.exr"}, s->dir, {}, Limits{240});
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto& [name, region] : parts) {
            r = runStill({"--passes", "0", "--region", region, "--features", name}, s->dir, {}, Limits{240});
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }
    static void TearDownTestSuite() { delete s; }
};
Scratch* JoinFeatures::s;

Outcome join(const fs::path& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), {"--join-features", "-o"});
    return runStill(args, dir, {}, Limits{60}, LUMARQ_MERGE);
}

// A copy of a part with `edit` applied to its bytes.
void edited(const fs::path& from, const fs::path& to, void (*edit)(std::string&))
{
    std::string bytes = slurp(from);
    edit(bytes);
    std::ofstream(to, std::ios::binary) << bytes;
}

TEST_F(JoinFeatures, AdjacentPartsJoinIntoTheFileOneRunDraws)
{
    const std::vector<std::vector<std::string>> cases = {
        {"low.exr", "high.exr"}, {"high.exr", "low.exr"}, {"left.exr", "right.exr"}, {"whole.exr"}};
    for (const auto& inputs : cases) {
        std::vector<std::string> args = {"joined.exr"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        fs::remove(s->dir / "joined.exr");
        Outcome r = join(s->dir, args);
        ASSERT_EQ(r.status, 0) << inputs[0] << ": " << r.err;
        EXPECT_NE(r.err.find("into joined.exr, the region " + whole), std::string::npos) << r.err;
        EXPECT_TRUE(slurp(s->dir / "joined.exr") == slurp(s->dir / "whole.exr")) << inputs[0] << ", ...";
    }
    // Features there already are replaced.
    Outcome r = join(s->dir, {"joined.exr", "low.exr", "high.exr"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(JoinFeatures, WhatWouldNotGiveTheRegionsFeaturesIsRefused)
{
    Scratch t;
    for (const char* name : {"low.exr", "high.exr", "apart.exr", "across.exr"})
        fs::copy_file(s->dir / name, t.dir / name);
    // A bit of the last row flipped: the checksum no longer holds.
    edited(s->dir / "high.exr", t.dir / "damaged.exr", [](std::string& b) { b[b.size() - 100] ^= 1; });
    // One hexadecimal digit of the fingerprint changed: features of another build.
    edited(s->dir / "high.exr", t.dir / "other.exr", [](std::string& b) {
        size_t at = b.find("lumarqFeaturesFingerprint");
        at = b.find_first_of("0123456789abcdef", b.find("string", at) + 11);
        b[at] = b[at] == 'a' ? 'b' : 'a';
    });
    std::ofstream(t.dir / "notes.exr") << "not features\n";
    const struct {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {"a gap", {"out.exr", "low.exr", "apart.exr"}, 2, "the regions leave gaps in 168,448,32,32"},
        {"an overlap", {"out.exr", "low.exr", "across.exr"}, 2, "across.exr (region 168,459,32,21) overlaps low.exr"},
        {"a damaged part", {"out.exr", "low.exr", "damaged.exr"}, 2, "damaged.exr: its pixels do not match its checksum"},
        {"another fingerprint", {"out.exr", "low.exr", "other.exr"}, 2,
         "other.exr was drawn by another shader, glyph atlas or features program than low.exr"},
        {"a part missing", {"out.exr", "low.exr", "none.exr"}, 2, "none.exr: "},
        {"the output an input", {"./low.exr", "low.exr", "high.exr"}, 2, "the output ./low.exr is also an input"},
        {"the output not features", {"notes.exr", "low.exr", "high.exr"}, 2,
         "notes.exr: it is not an OpenEXR file, and the joined features would replace it"},
    };
    for (const auto& c : cases) {
        std::string before = slurp(t.dir / "notes.exr");
        Outcome r = join(t.dir, c.args);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("nothing written"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_FALSE(fs::exists(t.dir / "out.exr")) << c.what;
        EXPECT_EQ(slurp(t.dir / "notes.exr"), before) << c.what;
    }
}

// The sums' bare first name is their output; here it is a band like the others, and taking it
// for the output would replace its rows with theirs and say "joined".
TEST_F(JoinFeatures, WithoutMinusOTheFirstFileIsNotReplaced)
{
    Scratch t;
    fs::copy_file(s->dir / "low.exr", t.dir / "low.exr");
    fs::copy_file(s->dir / "high.exr", t.dir / "high.exr");
    std::string before = slurp(t.dir / "low.exr");
    Outcome r = runStill({"--join-features", "low.exr", "high.exr"}, t.dir, {}, Limits{60}, LUMARQ_MERGE);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("--join-features needs -o OUT"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(t.dir / "low.exr"), before);
}

}  // namespace
