// Output files that are replaced all or nothing and never destroy what is not theirs.
//
// An output is written to a temporary file in the folder of the file it replaces, synced, then
// renamed over it, so a reader sees the old file or the new one and never half of either.
// What sits at the name is looked at first: a device, a FIFO, a socket or a folder is refused
// (a rename would replace it with a plain file), a symlink is followed so the file it points to
// is replaced and the link stays a link, and the replacement keeps the mode of the file it
// replaces (and its owner, for root).
//
// Hard links: the rename gives the name a new file, so other names of the old file keep the old
// picture. That is the price of all or nothing, and nothing is lost by it: writing in place would
// reach every name but could leave all of them half written.
//
// Linux and POSIX only. Every function that can fail returns 1 or 0 and puts the reason in *why,
// naming the file the user gave (never the temporary one) with the system's word for it.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <string>

// 1 (the default): while it is written, a file has no name at all where the file system allows
// it (O_TMPFILE), and gets a hidden one only for the moment between its completion and the
// rename, so even SIGKILL or a crash mid-write leaves nothing behind. 0: always a named hidden
// file, as on file systems without unnamed files; for the tests of that path.
extern int outputTemporaryUnnamed;

// An output being replaced all or nothing.
struct OutputFile {
    char path[4096];        // the name the user gave; every message uses it
    char target[4096];      // the file that is replaced: path with its symlinks followed
    char temporary[4096];   // the hidden name of the file written beside target; empty while it has none
    int fd;                 // open for writing; -1 once committed or abandoned
    int toStdout;           // 1 for "-": fd is standard output, nothing to rename
    int slot;               // the temporary file's place in the table removeTemporaryOutputs reads
    int error;              // errno of the write that failed, for writers that see only a FILE*
};

// Before any rendering: 1 if `path` can take an output. "-" means standard output. Refuses an
// existing target that is not a regular file or a symlink to one (device, FIFO, socket, folder),
// a folder that cannot be written, an empty name. `option` ("--out") starts the message.
int checkOutputTarget(const char* option, const char* path, std::string* why);

// 1 when two output names reach one file however spelled (./, .., symlinked folders, absolute
// paths, device and inode when it exists). Two hard links to one file count as one file.
int sameOutputFile(const char* a, const char* b);

// Creates a temporary file in the resolved target's folder (symlinks followed: the file pointed to
// is replaced, the link stays), unnamed or with a short hidden name, with the mode (and owner
// when root) of the file it replaces or 0666 & ~umask for a new one; f->fd open for writing.
// For "-": f->fd = 1, f->toStdout = 1, nothing to rename.
int openOutput(OutputFile* f, const char* path, std::string* why);

// Writes all of data to the output, through short writes and interrupted calls.
// Test hook: with LUMARQ_TEST_WRITE_PAUSE_MS=N in the environment, every call waits N
// milliseconds before each piece of at most 4 KiB it writes, so that a test can stop a save half
// way. Writers make many small calls, so a small file is slowed too.
int writeOutput(OutputFile* f, const void* data, size_t size, std::string* why);

// A stdio stream that writes through writeOutput, for libraries that write to a FILE*. A failed
// write leaves its errno in f->error. fclose it before commitOutput; the output stays open.
FILE* outputStream(OutputFile* f);

// fsync, rename over the target, fsync the folder; on failure removes the temporary file. The
// target is looked at once more just before the rename: something other than a regular file put
// there during the run is refused, not replaced.
int commitOutput(OutputFile* f, std::string* why);

// Removes the temporary file of an output that will not be finished.
void abandonOutput(OutputFile* f);

// Async-signal-safe: unlinks every temporary file currently open through openOutput (kept in a
// static table), for a handler that is about to end the process on a second stop signal.
void removeTemporaryOutputs();

// Ignores SIGXFSZ so a file-size limit comes back as EFBIG ("File too large") instead of killing
// the process.
void ignoreFileSizeSignal();
