// lumarq-merge --join-features: the denoiser's features of adjacent regions (a farm's tasks draw a
// band of rows each) joined into the one features file of the region they tile. Features of a
// pixel are the same in any window that holds it, so the joined file is the one a single run
// draws, to the byte. Checked as sums are: every input whole (its checksum), one fingerprint,
// regions that tile a rectangle with no gap and no overlap; the output replaces nothing but
// features, and is written all or nothing.
#include "app/merge_features.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "image/feature_file.h"
#include "image/output.h"

static bool overlap(const FrameRegion& a, const FrameRegion& b)
{
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// The rectangle the regions tile: 1 with it in *whole; 0 with the reason in *why.
static int tiledRegion(const std::vector<FeatureInfo>& parts, const std::vector<std::string>& names,
                       FrameRegion* whole, std::string* why)
{
    int x0 = parts[0].region.x, y0 = parts[0].region.y, x1 = x0, y1 = y0;
    long long area = 0;
    for (size_t i = 0; i < parts.size(); i++) {
        const FrameRegion& r = parts[i].region;
        x0 = std::min(x0, r.x), y0 = std::min(y0, r.y);
        x1 = std::max(x1, r.x + r.w), y1 = std::max(y1, r.y + r.h);
        area += (long long)r.w * r.h;
        for (size_t j = 0; j < i; j++)
            if (overlap(r, parts[j].region)) {
                *why = names[i] + " (region " + describeRegion(r) + ") overlaps " + names[j] + " (region " +
                       describeRegion(parts[j].region) + ")";
                return 0;
            }
    }
    *whole = {x0, y0, x1 - x0, y1 - y0};
    // Without overlaps, regions that fill their bounding box tile it.
    if (area != (long long)whole->w * whole->h) {
        *why = "the regions leave gaps in " + describeRegion(*whole) + ": they are not adjacent parts of one region";
        return 0;
    }
    return 1;
}

// The rows of `part` (three planes of RGBA, rows bottom-up) into their place in `whole`'s.
static void placeRows(const FrameRegion& whole, float* joined, const FrameRegion& part, const float* features)
{
    size_t wholePlane = (size_t)whole.w * whole.h * 4, partPlane = (size_t)part.w * part.h * 4;
    for (int plane = 0; plane < featureChannels / 4; plane++)
        for (int row = 0; row < part.h; row++)
            memcpy(joined + plane * wholePlane + ((size_t)(part.y - whole.y + row) * whole.w + (part.x - whole.x)) * 4,
                   features + plane * partPlane + (size_t)row * part.w * 4, (size_t)part.w * 4 * sizeof(float));
}

// Says why nothing is written; exitBadInput, as for any input or name refused.
static int refuse(const std::string& why)
{
    fprintf(stderr, "lumarq-merge: --join-features: %s; nothing written\n", why.c_str());
    return exitBadInput;
}

// The output's name, before any input is read: never an input, never anything but features, and a
// place a file can be written. exitDone when it is free, else the status after saying why.
static int outputFree(const std::string& out, const std::vector<std::string>& inputs)
{
    for (const std::string& in : inputs)
        if (sameOutputFile(out.c_str(), in.c_str()))
            return refuse("the output " + out + " is also an input");
    std::string why;
    if (!featureFileReplaceable(out.c_str(), &why))
        return refuse(out + ": " + why + ", and the joined features would replace it");
    if (!checkOutputTarget("-o", out.c_str(), &why)) {
        fprintf(stderr, "lumarq-merge: %s; nothing written\n", why.c_str());
        return exitFailed;
    }
    return exitDone;
}

int joinFeatureFiles(const std::string& out, const std::vector<std::string>& inputs)
{
    if (out.empty() || inputs.empty()) {
        fprintf(stderr, "lumarq-merge: --join-features needs -o OUT and the features files to join\n"
                        "Run lumarq-merge --help for the usage.\n");
        return exitBadInput;
    }
    int status = outputFree(out, inputs);
    if (status != exitDone)
        return status;
    std::vector<FeatureInfo> parts(inputs.size());
    std::vector<std::vector<float>> features(inputs.size());
    std::vector<float> buffer((size_t)frameWidth * frameHeight * featureChannels);
    for (size_t i = 0; i < inputs.size(); i++) {
        std::string why;
        if (!readAnyFeatureFile(inputs[i].c_str(), &parts[i], buffer.data(), &why))
            return refuse(inputs[i] + ": " + why);
        if (strcmp(parts[i].fingerprint, parts[0].fingerprint) != 0)
            return refuse(inputs[i] + " was drawn by another shader, glyph atlas or features program than " +
                          inputs[0]);
        const FrameRegion& r = parts[i].region;
        features[i].assign(buffer.begin(), buffer.begin() + (size_t)r.w * r.h * featureChannels);
    }
    FeatureInfo joined;
    std::string why;
    if (!tiledRegion(parts, inputs, &joined.region, &why))
        return refuse(why);
    memcpy(joined.fingerprint, parts[0].fingerprint, sizeof joined.fingerprint);
    // A region's features fit in the buffer, which has held each part in turn.
    for (size_t i = 0; i < inputs.size(); i++)
        placeRows(joined.region, buffer.data(), parts[i].region, features[i].data());
    if (!writeFeatureFile(out.c_str(), &joined, buffer.data(), &why)) {
        fprintf(stderr, "lumarq-merge: %s; nothing written\n", why.c_str());
        return exitFailed;
    }
    fprintf(stderr, "lumarq-merge: joined %zu features file%s into %s, the region %s\n", inputs.size(),
            inputs.size() == 1 ? "" : "s", out.c_str(),
            describeRegion(joined.region).c_str());
    return exitDone;
}
