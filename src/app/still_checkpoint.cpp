// The job's checkpoint: its lock, and what this run knows it left on disk. Each save makes a new
// file, so the lock moves to it once it is in place. The lock is on the file the name leads to
// once locked: a file replaced meanwhile is locked afresh.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/still_run.h"

Checkpoint checkpoint;

int lockCheckpoint()
{
    const char* path = checkpoint.path.c_str();
    for (int attempt = 0; attempt < 10; attempt++) {
        int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0)
            fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return 1;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            return errno == EWOULDBLOCK ? 0 : 1;
        }
        struct stat locked, named;
        if (fstat(fd, &locked) == 0 && stat(path, &named) == 0 && locked.st_dev == named.st_dev &&
            locked.st_ino == named.st_ino) {
            if (checkpoint.lock >= 0)
                close(checkpoint.lock);
            checkpoint.lock = fd;
            return 1;
        }
        close(fd);
    }
    return 1;
}

// Is the file on disk still the one this run left there, with the passes it wrote and this run's
// fingerprint? Another run's file, or one put there by hand, is kept. "" when it is.
static std::string whatChanged()
{
    const char* path = checkpoint.path.c_str();
    const SumInfo& kept = held.kept;
    struct stat st;
    bool there = stat(path, &st) == 0;
    SumInfo found;
    std::string reading;
    if (there && !checkpoint.onDisk)
        return "a file appeared there that this run did not write";
    if (!there && checkpoint.onDisk)
        return "the file this run wrote is gone";
    if (there && !readSumFile(path, &found, 0, 0, &reading))
        return "it is no longer a sum file this run wrote (" + reading + ")";
    if (there && (strcmp(found.fingerprint, kept.fingerprint) ||
                  formatPassSet(&found.passes) != formatPassSet(&checkpoint.passes) ||
                  !sameRegion(found.region, kept.region)))
        return "it now holds passes " + formatPassSet(&found.passes).substr(0, 60) + " of " +
               (strcmp(found.fingerprint, kept.fingerprint) ? "another" : "this") + " fingerprint, not the passes " +
               formatPassSet(&checkpoint.passes).substr(0, 60) + " this run left";
    return "";
}

int checkpointStillOurs(std::string* why)
{
    if (checkpoint.taken) {
        *why = "not writing the checkpoint " + checkpoint.path + ": another file is in its place (see above)";
        return 0;
    }
    std::string problem = whatChanged();
    if (problem.empty())
        return 1;
    checkpoint.taken = true;
    *why = "the checkpoint " + checkpoint.path + " was replaced by another run or by hand: " + problem +
           "; it is left as it is and this run writes no checkpoint: find which job uses it before starting this "
           "one again";
    return 0;
}

void checkpointWritten(const PassSet& passes)
{
    checkpoint.onDisk = true;
    checkpoint.passes = passes;
    // A run started just now may have taken the new file up already: it is that run's now.
    if (!lockCheckpoint()) {
        checkpoint.taken = true;
        fprintf(stderr, "lumarq-still: another run has taken up the checkpoint %s since this run wrote it: this "
                        "run writes no checkpoint from now on\n",
                checkpoint.path.c_str());
    }
}

std::string checkpointKeeps()
{
    if (!checkpoint.onDisk || checkpoint.taken)
        return "";
    return "; the checkpoint " + checkpoint.path + " keeps passes " + formatPassSet(&checkpoint.passes).substr(0, 200);
}
