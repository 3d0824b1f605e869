// Pass sets and shares: what decides whether sums may be added, and which passes a job draws.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/passes.h"

namespace {

// Ranges go in one by one in the order given, so a test controls the order addPassRange sees. A
// refused range is reported and the rest are still added. EXPECT is used because ASSERT can't be
// used in a function that returns a value.
PassSet setOf(const std::vector<PassRange>& ranges)
{
    PassSet set;
    clearPassSet(&set);
    for (const PassRange& r : ranges)
        EXPECT_TRUE(addPassRange(&set, r.first, r.last)) << r.first << "-" << r.last;
    return set;
}

TEST(PassSets, AddingKeepsRangesAscendingDisjointAndJoined)
{
    struct Case { const char* what; std::vector<PassRange> ranges; const char* text; long long size; };
    // Sizes count passes, not ranges: 9-12 and 1-3 give 4 + 3 = 7. Filling 4-6 between 1-3 and 7-9
    // must leave one range of 9.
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
        // The printed text must parse back to a set that prints the same, which ties parsePassSet
        // to formatPassSet.
        PassSet parsed;
        std::string why;
        ASSERT_TRUE(parsePassSet(c.text, &parsed, &why)) << why;
        EXPECT_EQ(formatPassSet(&parsed), c.text);
    }
}

TEST(PassSets, RefusesOverlapsAndNumbersOutsideThePassRange)
{
    PassSet set = setOf({{1, 3}, {8, 10}});
    // Against 1-3,8-10: 3-5, 7-8 and 10-11 share one end pass, 2-9 spans the gap, 5-4 runs
    // backwards, and 0-2 and 100000-100001 each leave the allowed 1 to 100000 at one end.
    const PassRange refused[] = {{3, 5}, {0, 2}, {5, 4}, {7, 8}, {10, 11}, {2, 9}, {100000, 100001}};
    for (const PassRange& r : refused) {
        EXPECT_FALSE(addPassRange(&set, r.first, r.last)) << r.first << "-" << r.last;
        EXPECT_EQ(formatPassSet(&set), "1-3,8-10") << "a refused range changed the set";
    }
    int shared = 0;
    PassSet other = setOf({{5, 9}});
    ASSERT_TRUE(passSetsOverlap(&set, &other, &shared));
    // 5-9 and 8-10 have 8 and 9 in common, and the lower one is reported.
    EXPECT_EQ(shared, 8);
    PassSet apart = setOf({{4, 7}, {11, 20}});
    EXPECT_FALSE(passSetsOverlap(&set, &apart, &shared));
    EXPECT_FALSE(addPassSet(&apart, &other)) << "overlapping sets were added";
    EXPECT_EQ(formatPassSet(&apart), "4-7,11-20");
    // The earlier refusal left 4-7,11-20 as it was, so 1-3 and 8-10 fit its gaps exactly and
    // everything joins.
    EXPECT_TRUE(addPassSet(&apart, &set));
    EXPECT_EQ(formatPassSet(&apart), "1-20");
}

TEST(PassSets, ParsingRefusesWhatAFileCannotMean)
{
    // The text form is stricter than addPassRange: "5,1" is refused for its order, though adding 5
    // and then 1 is allowed.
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
        // The starting values are extremes, so the first share replaces both. Ten passes in 3
        // shares must come out as two shares of 3 and one of 4.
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
    // Three passes in 4 shares leave the last share, index 3, with nothing, and that is refused
    // rather than returned as an empty range. The others are an index equal to the share count, a
    // negative index, no shares and no passes.
    const Case cases[] = {{3, 3, 4}, {3, 4, 5}, {8, 8, 8}, {8, -1, 4}, {8, 0, 0}, {0, 0, 1}};
    for (const Case& c : cases) {
        PassRange r;
        EXPECT_FALSE(shareRange(1, c.total, c.index, c.shares, &r))
            << c.index << "/" << c.shares << " of " << c.total;
    }
}

}  // namespace
