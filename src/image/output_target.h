// What sits at an output's name, and the names around it, for output.cpp: the file a name
// reaches through its symlinks, the folder it lies in, and whether an output may replace it.
#pragma once

#include <sys/stat.h>

#include <string>

// "a folder", "a FIFO", ...: what a file of that mode is, for messages; "not a regular file" for
// any other kind.
const char* kindOf(mode_t mode);

// Copies a path into a buffer of 4096; 0 when it does not fit.
int copyPath(char* to, const char* from);

// "a/b/c" into "a/b" and "c"; "c" into "." and "c"; "/c" into "/" and "c". A name ending in a
// slash gives an empty name. `folder` holds 4096.
void splitPath(const char* path, char* folder, const char** name);

// What is at path, seen as the place of an output: 1 with the file to replace in `target` (4096)
// and, when it exists, its status in *old; 0 with the reason in *why when nothing may be written
// there. The system's reasons come after `lead`.
int lookAtTarget(const char* path, const char* lead, char* target, struct stat* old, int* exists, std::string* why);
