// Pass sets and shares: what decides whether sums may be added, and which passes a job draws.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/passes.h"

namespace {

// Checks the arithmetic on passes: building, parsing and adding sets, splitting a job into shares,
// judging what a part holds of its share, and sizing the next noise round. Sets are built range by
// range with this helper, which reports a refused range as a failure. They are then compared
// through formatPassSet, so one string shows both what a set holds and whether neighbours were
// joined. The tests walk tables of cases and share no state.
PassSet setOf(const std::vector<PassRange>& ranges)
{
    PassSet set;
    // Clearing first makes an empty list give an empty set, as the "nothing" case further down
    // needs.
    clearPassSet(&set);
    for (const PassRange& r : ranges)
        EXPECT_TRUE(addPassRange(&set, r.first, r.last)) << r.first << "-" << r.last;
    return set;
}

TEST(PassSets, AddingKeepsRangesAscendingDisjointAndJoined)
{
    struct Case { const char* what; std::vector<PassRange> ranges; const char* text; long long size; };
    // The size counts passes, not ranges: 1-3 and 9-12 hold 3 + 4 = 7.
    const Case cases[] = {
        {"one pass", {{4, 4}}, "4", 1},
        {"adjacent ranges join", {{1, 3}, {4, 8}}, "1-8", 8},
        {"added out of order", {{9, 12}, {1, 3}}, "1-3,9-12", 7},
        {"a gap filled joins both sides", {{1, 3}, {7, 9}, {4, 6}}, "1-9", 9},
        {"joins the range after", {{5, 8}, {2, 4}}, "2-8", 7},
        {"the last pass number", {{100000, 100000}}, "100000", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PassSet set = setOf(c.ranges);
        EXPECT_EQ(formatPassSet(&set), c.text);
        EXPECT_EQ(passSetSize(&set), c.size);
        PassSet parsed;
        std::string why;
        ASSERT_TRUE(parsePassSet(c.text, &parsed, &why)) << why;
        EXPECT_EQ(formatPassSet(&parsed), c.text);
    }
}

TEST(PassSets, RefusesOverlapsAndNumbersOutsideThePassRange)
{
    PassSet set = setOf({{1, 3}, {8, 10}});
    // 3-5, 7-8 and 10-11 each share just one end pass with the set, and 2-9 reaches into both
    // ranges. 0-2 starts below pass 1, 5-4 runs backwards, and 100001 is past the last pass
    // number. All go to the same set, so a refused range that left something behind would upset
    // the cases after it.
    const PassRange refused[] = {{3, 5}, {0, 2}, {5, 4}, {7, 8}, {10, 11}, {2, 9}, {100000, 100001}};
    for (const PassRange& r : refused) {
        EXPECT_FALSE(addPassRange(&set, r.first, r.last)) << r.first << "-" << r.last;
        EXPECT_EQ(formatPassSet(&set), "1-3,8-10") << "a refused range changed the set";
    }
    int shared = 0;
    // 5-9 meets 8-10 in passes 8 and 9, and the lower one is reported.
    PassSet other = setOf({{5, 9}});
    ASSERT_TRUE(passSetsOverlap(&set, &other, &shared));
    EXPECT_EQ(shared, 8);
    // These ranges fit the gaps of the first set exactly, so 1-3, 4-7, 8-10 and 11-20 join to
    // 1-20. They share 5 to 7 with the other set, and that refused add must change nothing.
    PassSet apart = setOf({{4, 7}, {11, 20}});
    EXPECT_FALSE(passSetsOverlap(&set, &apart, &shared));
    EXPECT_FALSE(addPassSet(&apart, &other)) << "overlapping sets were added";
    EXPECT_EQ(formatPassSet(&apart), "4-7,11-20");
    EXPECT_TRUE(addPassSet(&apart, &set));
    EXPECT_EQ(formatPassSet(&apart), "1-20");
}

TEST(PassSets, ParsingRefusesWhatAFileCannotMean)
{
    // Text is held to a stricter rule than addPassRange: "5,1" is refused for its order, though
    // ranges may be added in any order.
    const char* bad[] = {"", "0-3", "3-1", "1-3,2-5", "5,1", "1-3,", "1--3", "a", "1;3", "-3",
                         "1-16777217", "99999999999", " 1"};
    for (const char* text : bad) {
        PassSet set;
        std::string why;
        EXPECT_FALSE(parsePassSet(text, &set, &why)) << "\"" << text << "\" was taken";
        EXPECT_FALSE(why.empty());
    }
}

// Every (I, N, total): the shares cover first .. first + total - 1 with no gap and no overlap,
// and differ in size by one pass at most.
TEST(Shares, CoverTheJobWithNoGapAndNoOverlap)
{
    struct Case { int first, total, shares; };
    const Case cases[] = {{1, 8, 4}, {1, 512, 16}, {1, 10, 3}, {1, 7, 7}, {1, 1, 1}, {5, 11, 4}, {1, 512, 128},
                          {1, 100, 33}, {1, 100000, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.total) + " passes from " + std::to_string(c.first) + " in " +
                     std::to_string(c.shares) + " shares");
        // The extremes start the wrong way round so that the first share sets both. For 10 passes
        // in 3 shares they end as 3 and 4.
        int next = c.first, smallest = c.total, largest = 0;
        for (int i = 0; i < c.shares; i++) {
            PassRange r;
            ASSERT_TRUE(shareRange(c.first, c.total, i, c.shares, &r)) << "share " << i << " is empty";
            EXPECT_EQ(r.first, next) << "share " << i;
            int size = r.last - r.first + 1;
            smallest = std::min(smallest, size);
            largest = std::max(largest, size);
            next = r.last + 1;
        }
        EXPECT_EQ(next, c.first + c.total);
        EXPECT_LE(largest - smallest, 1);
    }
}

TEST(Shares, EmptyOrOutOfRangeSharesAreRefused)
{
    struct Case { int total, index, shares; };
    // With 3 passes in 4 shares, the share at index 3 is the one left empty. The others have an
    // index outside 0 to shares - 1, no shares at all, or no passes.
    const Case cases[] = {{3, 3, 4}, {3, 4, 5}, {8, 8, 8}, {8, -1, 4}, {8, 0, 0}, {0, 0, 1}};
    for (const Case& c : cases) {
        PassRange r;
        EXPECT_FALSE(shareRange(1, c.total, c.index, c.shares, &r))
            << c.index << "/" << c.shares << " of " << c.total;
    }
}

// A task's part as the farm finds it in the work folder: its whole share, a start of it that the
// task resumes, or passes the task would not draw.
TEST(Shares, WhatAPartHoldsOfItsShare)
{
    struct Case { const char* what; std::vector<PassRange> held; PassRange share; ShareHeld expected; };
    const Case cases[] = {
        {"the whole share", {{7, 8}}, {7, 8}, shareHoldsAll},
        {"a share of one pass", {{5, 5}}, {5, 5}, shareHoldsAll},
        {"its first pass", {{7, 7}}, {7, 8}, shareHoldsStart},
        {"a start of a long share", {{33, 40}}, {33, 64}, shareHoldsStart},
        {"another task's passes", {{1, 2}}, {7, 8}, shareHoldsOther},
        {"past its share", {{7, 9}}, {7, 8}, shareHoldsOther},
        {"not from its first pass", {{8, 8}}, {7, 8}, shareHoldsOther},
        {"with a gap", {{7, 7}, {9, 9}}, {7, 10}, shareHoldsOther},
        {"nothing", {}, {7, 8}, shareHoldsOther},
    };
    for (const Case& c : cases) {
        PassSet held = setOf(c.held);
        EXPECT_EQ(shareHeld(&held, &c.share), c.expected) << c.what;
    }
}

// The next round of a picture drawn towards a noise target, from the passes held, the estimate,
// the target and the cap: error falls with the square root of the passes, a tenth more to spare.
TEST(NoiseRounds, TheNextRoundIsSizedToReachTheTarget)
{
    // The new total is rounded up: 32 passes x 2.475 = 79.2 gives 80, so 48 more, and a cap of 50
    // cuts that to 18. A met target wins over a reached cap.
    struct Case { const char* what; long long held; double noise, target; long long cap; RoundVerdict verdict;
                  long long more; };
    const Case cases[] = {
        {"met", 32, 1.0, 1.5, 200, roundTargetMet, 0},
        {"met exactly", 64, 2.0, 2.0, 200, roundTargetMet, 0},
        {"met, at the cap", 200, 1.0, 1.5, 200, roundTargetMet, 0},
        {"a target counts from 32 passes on", 16, 1.0, 1.5, 200, roundMorePasses, 16},
        {"(3 / 2)^2 x 1.1 = 2.475 times the passes", 32, 3.0, 2.0, 200, roundMorePasses, 48},
        {"(1.1 / 1)^2 x 1.1 = 1.331 times the passes", 100, 1.1, 1.0, 1000, roundMorePasses, 34},
        {"just above the target", 64, 2.01, 2.0, 200, roundMorePasses, 8},
        {"up to the cap", 32, 3.0, 2.0, 50, roundMorePasses, 18},
        {"the cap reached", 200, 3.0, 2.0, 200, roundCapReached, 0},
        {"the last pass number as the cap", lastPassNumber - 1, 50.0, 0.01, lastPassNumber, roundMorePasses, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // No case expects -1, so a verdict that leaves the count unwritten fails, even where 0 is
        // expected.
        long long more = -1;
        EXPECT_EQ(nextRound(c.held, c.noise, c.target, c.cap, &more), c.verdict);
        EXPECT_EQ(more, c.more);
    }
}

}  // namespace
