// The table of small regions the benchmarks share (bench/regions.txt): a name and X,Y,W,H a line,
// '#' lines are comments.
#pragma once

#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct NamedRegion {
    std::string name, box;
};

inline std::vector<NamedRegion> readRegions(const std::string& path)
{
    std::vector<NamedRegion> regions;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        NamedRegion r;
        if (words >> r.name >> r.box)
            regions.push_back(r);
    }
    return regions;
}

// The window the reference sums cover (bench/references/NAME.exr): the central 32 x 32 pixels of a
// region's X,Y,W,H, a quarter of the cost of the whole to draw, and away from its edges, where a
// filter sees less around it. An empty text for a box that does not read.
inline std::string referenceBox(const std::string& box)
{
    int x, y, w, h;
    if (sscanf(box.c_str(), "%d,%d,%d,%d", &x, &y, &w, &h) != 4)
        return "";
    return std::to_string(x + w / 2 - 16) + "," + std::to_string(y + h / 2 - 16) + ",32,32";
}
