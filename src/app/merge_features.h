// lumarq-merge --join-features: features files of adjacent regions joined into one.
#pragma once

#include <string>
#include <vector>

// Joins the features files `inputs`, of one fingerprint and regions that tile a rectangle, into
// `out`, the features file of that rectangle; the exit status, after saying why when it is not 0:
// exitBadInput for an input or output refused, exitFailed for an output that cannot be written.
int joinFeatureFiles(const std::string& out, const std::vector<std::string>& inputs);
