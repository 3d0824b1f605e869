/*
 * Keeps sets of pass numbers as sorted arrays of inclusive ranges and does arithmetic on them:
 * merging, overlap tests, text in and out, splitting a job, and planning further rounds. Insertion
 * goes through addPassRange, which keeps the ranges ascending, disjoint and never touching, and
 * the other functions lean on that order instead of checking it. A set must therefore be cleared
 * or filled by one of these functions before it is read.
 */
#include "image/passes.h"

#include <math.h>
#include <string.h>

#include <charconv>

#include "image/noise.h"

void clearPassSet(PassSet* set) { set->count = 0; }

int addPassRange(PassSet* set, int first, int last)
{
    // The upper bound also keeps the last + 1 below from overflowing.
    if (first < 1 || last < first || last > lastPassNumber)
        return 0;
    // Where the new range goes: before the first range that ends at or after it.
    int at = 0;
    while (at < set->count && set->range[at].last < first)
        at++;
    // Ranges before `at` end below first and later ones start higher still, so this one comparison
    // finds any overlap.
    if (at < set->count && set->range[at].first <= last)
        return 0;
    bool joinsBefore = at > 0 && set->range[at - 1].last + 1 == first;
    bool joinsAfter = at < set->count && set->range[at].first == last + 1;
    // The new range closes a gap: adding 4-4 to 1-3,5-7 stretches the first range to 1-7 and drops
    // the second.
    if (joinsBefore && joinsAfter) {
        set->range[at - 1].last = set->range[at].last;
        memmove(set->range + at, set->range + at + 1, (set->count - at - 1) * sizeof(PassRange));
        set->count--;
    } else if (joinsBefore) {
        set->range[at - 1].last = last;
    } else if (joinsAfter) {
        set->range[at].first = first;
    } else {
        // Only a range that touches no neighbour needs a new slot, so a full set can still grow by
        // joining.
        if (set->count == maxPassRanges)
            return 0;
        memmove(set->range + at + 1, set->range + at, (set->count - at) * sizeof(PassRange));
        set->range[at].first = first;
        set->range[at].last = last;
        set->count++;
    }
    return 1;
}

int addPassSet(PassSet* into, const PassSet* from)
{
    // The work is done on a copy, so an overlap halfway through leaves `into` as it was. The copy
    // is static and shared by all calls, so two threads must not be in here at once.
    static PassSet result;
    result = *into;
    for (int i = 0; i < from->count; i++)
        if (!addPassRange(&result, from->range[i].first, from->range[i].last))
            return 0;
    *into = result;
    return 1;
}

int passSetsOverlap(const PassSet* a, const PassSet* b, int* shared)
{
    // Both lists are ascending: walk them side by side.
    int i = 0, j = 0;
    // The range that ends first can meet nothing later in the other list, so it is the one to step
    // past. With 1-3,8-9 and 5-8, 1-3 is passed and then 8 is found. *shared is written only on an
    // overlap.
    while (i < a->count && j < b->count) {
        const PassRange& p = a->range[i];
        const PassRange& q = b->range[j];
        if (p.last < q.first)
            i++;
        else if (q.last < p.first)
            j++;
        else {
            *shared = p.first > q.first ? p.first : q.first;
            return 1;
        }
    }
    return 0;
}

long long passSetSize(const PassSet* set)
{
    long long n = 0;
    for (int i = 0; i < set->count; i++)
        n += set->range[i].last - set->range[i].first + 1;
    return n;
}

int lastPass(const PassSet* set) { return set->count ? set->range[set->count - 1].last : 0; }

// parsePassSet reads this text back to the same set, except that it refuses the "" of an empty
// one.
std::string formatPassSet(const PassSet* set)
{
    std::string text;
    for (int i = 0; i < set->count; i++) {
        if (i)
            text += ',';
        text += std::to_string(set->range[i].first);
        if (set->range[i].last != set->range[i].first)
            text += '-' + std::to_string(set->range[i].last);
    }
    return text;
}

int parsePassSet(const char* text, PassSet* set, std::string* why)
{
    // The set is filled as the text is read, so after a failure it may hold the ranges before the
    // bad one.
    clearPassSet(set);
    const char* p = text;
    const char* end = text + strlen(text);
    int previous = 0;
    while (p < end) {
        int first = 0, last = 0;
        std::from_chars_result r = std::from_chars(p, end, first);
        if (r.ec != std::errc() || r.ptr == p) {
            *why = "its pass list \"" + std::string(text) + "\" is not ranges such as 1-3,5";
            return 0;
        }
        last = first;
        p = r.ptr;
        if (p < end && *p == '-') {
            r = std::from_chars(p + 1, end, last);
            if (r.ec != std::errc() || r.ptr == p + 1) {
                *why = "its pass list \"" + std::string(text) + "\" is not ranges such as 1-3,5";
                return 0;
            }
            p = r.ptr;
        }
        // A comma must part two ranges: nothing else follows a range, and nothing ends on a comma.
        if (p < end && (*p != ',' || p + 1 == end)) {
            *why = "its pass list \"" + std::string(text) + "\" is not ranges such as 1-3,5";
            return 0;
        }
        if (p < end)
            p++;
        // from_chars accepts a minus sign, so "-3" gets this far and is refused here. Touching
        // ranges pass: "1-3,4-8" is stored as 1-8.
        if (first < 1 || last < first || last > lastPassNumber || first <= previous) {
            *why = "its pass list \"" + std::string(text) + "\" is not ascending ranges of passes 1 to " +
                   std::to_string((int)lastPassNumber);
            return 0;
        }
        // Bounds and order were checked above, so a full set is the only reason left for a
        // refusal.
        if (!addPassRange(set, first, last)) {
            *why = "its pass list has more than " + std::to_string((int)maxPassRanges) + " ranges";
            return 0;
        }
        previous = last;
    }
    if (set->count == 0) {
        *why = "it holds no passes";
        return 0;
    }
    return 1;
}

int shareRange(int first, int total, int index, int shares, PassRange* range)
{
    if (shares < 1 || index < 0 || index >= shares || total < 1)
        return 0;
    int base = total / shares, extra = total % shares;
    int size = base + (index < extra ? 1 : 0);
    if (size == 0)
        return 0;
    // Each earlier share that took an extra pass shifts this one by one. Ten passes from 1 in
    // three shares give 1-4, 5-7 and 8-10.
    range->first = first + index * base + (index < extra ? index : extra);
    range->last = range->first + size - 1;
    return 1;
}

// Whether text is "<cycle>-pass cycles at <depths> depths": the name files carry must keep
// saying the cycle the shader draws, and this is how the compiler holds it to base/frame.h.
static constexpr bool namesSeedCycle(const char* text, int cycle, int depths)
{
    const char* const words[2] = {"-pass cycles at ", " depths"};
    const int numbers[2] = {cycle, depths};
    for (int part = 0; part < 2; part++) {
        int n = 0;
        for (; *text >= '0' && *text <= '9'; text++)
            n = n * 10 + (*text - '0');
        if (n != numbers[part])
            return false;
        // A text that ends early differs at its closing zero, so the scan never runs past it.
        for (const char* w = words[part]; *w; w++, text++)
            if (*text != *w)
                return false;
    }
    return *text == 0;
}
static_assert(namesSeedCycle(passMappingName, seedCycle, seedCycles),
              "the pass mapping's name says another seed cycle");

ShareHeld shareHeld(const PassSet* held, const PassRange* share)
{
    // Touching ranges are always joined, so an unbroken start of the share is exactly one range.
    // For share 5-7, 5-6 is a start, while 5-9 or an empty set is something else.
    if (held->count != 1 || held->range[0].first != share->first || held->range[0].last > share->last)
        return shareHoldsOther;
    return held->range[0].last == share->last ? shareHoldsAll : shareHoldsStart;
}

RoundVerdict nextRound(long long held, double noise, double target, long long cap, long long* more)
{
    *more = 0;
    // An estimate from fewer passes does not count, even when it is already below the target.
    if (held >= noiseTargetFrom && noise <= target)
        return roundTargetMet;
    if (held >= cap)
        return roundCapReached;
    // A tenth more passes is a variance a tenth lower: the target divided by sqrt(1.1).
    long long need = passesForNoise(held, noise, target / sqrt(1.1));
    if (need < noiseTargetFrom)
        need = noiseTargetFrom;
    *more = need - held < 1 ? 1 : need - held;
    // held is below cap here, so at least one pass remains after the cut.
    if (held + *more > cap)
        *more = cap - held;
    return roundMorePasses;
}

int samplesMatchThisBuild(const char* mapping, const PassSet* passes, std::string* why)
{
    // The highest pass bounds all the others, so one comparison covers the set; an empty set gives
    // 0 and is accepted.
    if (!strcmp(mapping, passMappingName) || lastPass(passes) <= seedCycle)
        return 1;
    std::string cycle = std::to_string(seedCycle);
    *why = mapping[0] ? "its passes past " + cycle + " were drawn with another scheme of random numbers (\"" +
                            std::string(mapping) + "\"), so they would not add up with this build's"
                      : "its passes past " + cycle + " were drawn by an older lumarq, whose random numbers repeat "
                        "there; draw them again with this one (passes up to " + cycle + " still merge)";
    return 0;
}
