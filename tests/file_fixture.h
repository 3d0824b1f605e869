// Small helpers for tests that lay out files and look at what is left at a name.
#pragma once

#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

// A file with this text and mode.
inline void put(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644)
{
    { std::ofstream(path, std::ios::binary) << text; }
    chmod(path.c_str(), mode);
}

// What is at path, following a symlink or not; st_mode 0 when nothing is there.
inline struct stat statusOf(const std::filesystem::path& path, bool follow = true)
{
    struct stat st;
    memset(&st, 0, sizeof st);
    if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0)
        st.st_mode = 0;
    return st;
}
