// The table of small regions the benchmarks share (bench/regions.txt): a name and X,Y,W,H a line,
// '#' lines are comments.
#pragma once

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
