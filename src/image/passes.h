// Sets of pass numbers, as a sum file carries them, and the split of a job into shares.
//
// Pass k is the pass drawn with the pass number k; its samples depend on nothing else that changes
// from run to run. So sums can be added exactly when their pass sets are disjoint, and everything
// that adds or resumes sums checks that here first.
#pragma once

#include <string>

#include "base/frame.h"

enum { maxPassRanges = 1024 };

// How a pass number becomes the shader's seeds, as a sum file records it. Files drawn before it
// had a name were drawn by builds whose passes past one seed cycle repeated each other's numbers;
// up to seedCycle they are the same as now. passes.cpp holds the name to seedCycle and seedCycles.
constexpr char passMappingName[] = "1000-pass cycles at 100 depths";

struct PassRange {
    int first, last;  // inclusive, first <= last
};

// Ascending, disjoint and never adjacent: 1-3 and 4-8 are kept as 1-8.
struct PassSet {
    int count;
    PassRange range[maxPassRanges];
};

void clearPassSet(PassSet* set);
// Adds first..last; 0 when any of it is already in the set, the numbers lie outside 1..2^24, or
// the set would need more ranges than it can hold. The set is unchanged on failure.
int addPassRange(PassSet* set, int first, int last);
// Adds every range of `from`; 0 (and `into` unchanged) on an overlap or too many ranges.
int addPassSet(PassSet* into, const PassSet* from);
// 1 when the sets share a pass, the lowest shared one in *shared.
int passSetsOverlap(const PassSet* a, const PassSet* b, int* shared);
long long passSetSize(const PassSet* set);
// The highest pass held, 0 for an empty set.
int lastPass(const PassSet* set);
// "1-3,5,7-8"; "" for the empty set.
std::string formatPassSet(const PassSet* set);
// The form formatPassSet writes, ranges ascending and disjoint; 0 with the reason otherwise.
int parsePassSet(const char* text, PassSet* set, std::string* why);

// Share `index` (0-based) of `shares` near-equal contiguous ranges of the passes first ..
// first + total - 1: the first total % shares shares take one pass more. 0 when the share is empty.
int shareRange(int first, int total, int index, int shares, PassRange* range);
// What a part of share `share` holds: all of it, a start of it (a run stopped or killed after a
// checkpoint, which its task resumes), or anything else.
enum ShareHeld { shareHoldsAll, shareHoldsStart, shareHoldsOther };
ShareHeld shareHeld(const PassSet* held, const PassRange* share);

// A picture drawn in rounds towards a noise target: after a round, the sum holds passes 1..held
// at an estimated `noise` %, and the picture may hold passes 1..cap. A target counts from
// noiseTargetFrom passes on, as lumarq-still checks it.
enum { noiseTargetFrom = 32 };
enum RoundVerdict { roundTargetMet, roundCapReached, roundMorePasses };
// The verdict on the next round, with the passes it draws in *more for roundMorePasses: as many
// as error falling with the square root of the passes asks for, a tenth more so that the round
// normally reaches the target rather than falls just short, at least up to noiseTargetFrom
// passes, at least one, and never past the cap.
RoundVerdict nextRound(long long held, double noise, double target, long long cap, long long* more);

// Whether a sum drawn under `mapping` ("" where the file does not say) holds the samples this
// build draws for its passes: passes up to seedCycle are the same under every scheme. 0 with the reason,
// ready to follow the file's name, in *why.
int samplesMatchThisBuild(const char* mapping, const PassSet* passes, std::string* why);
