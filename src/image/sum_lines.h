// A sum file added into running totals a band of rows at a time, so that a merge of many files
// keeps each band of its totals in the CPU's cache and reads every byte of a file once. The header
// is read and checked when it opens, as by readSumFile; `plain` says whether its pixels are laid
// out as this build writes them, and only such a file is added here (read any other with
// readSumFile). Each line's place is checked as it is read, the checksum computed over the lines
// as they go by, and the verdict on the pixels (checksum, all finite) given at the close. A file
// refused there or on the way has already been added in part: the caller must drop the totals.
#pragma once

#include <string>

#include "image/sum_file.h"

struct SumLinesState;
struct SumLines {
    SumInfo info;
    bool plain;
    SumLinesState* state;
};
// 1 with the header read and checked; 0 with the reason in *why, nothing left open.
int openSumLines(const char* path, SumLines* file, std::string* why);
// Adds the buffer's rows row..row + rows - 1 (bottom-up, as readSumFile lays them out) of the sums
// (half 0) or of the odd-pass half sum (half 1, its A as 0) to total, which holds those rows'
// region.w x 4 values each. Each half's rows must come in order from 0, every sum row before the
// first odd one. 0 with the reason when the file's bytes do not hold.
int addSumLines(SumLines* file, int half, int row, int rows, double* total, std::string* why);
// Closes the file: 1 when every row of both halves was added and the pixels are whole and finite;
// 0 with the reason. Safe on a file that was not plain or is closed.
int closeSumLines(SumLines* file, std::string* why);
