#include "image/output.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "image/output_target.h"

// Temporary files are named ".lumarq-" and six random characters: hidden, and short enough for
// any folder whatever the length of the target's own name (up to the 255 bytes a name may have).
static const char temporaryPrefix[] = ".lumarq-";
enum { randomLetters = 6 };

// The temporary files open now, for a signal handler to remove. A slot's path is complete before
// `used` is set and `used` is cleared only after the file is gone or renamed, so the handler
// never reads half a name; at worst it unlinks a name that has just been renamed away.
enum { maxOpenOutputs = 16 };
static struct {
    volatile sig_atomic_t used;
    char path[4096];
} openTemporaries[maxOpenOutputs];

static std::string reason(int error) { return strerror(error); }

static void randomName(char* letters)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned counter;
    unsigned char bytes[randomLetters];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != (ssize_t)sizeof bytes) {
        // The names need only differ: a collision is retried under another one.
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long mix = (unsigned long)now.tv_nsec * 2654435761u ^ (unsigned long)getpid() << 16 ^ counter++;
        for (int i = 0; i < randomLetters; i++, mix >>= 5)
            bytes[i] = (unsigned char)(mix * 31 + i);
    }
    for (int i = 0; i < randomLetters; i++)
        letters[i] = alphabet[bytes[i] % (sizeof alphabet - 1)];
    letters[randomLetters] = 0;
}

int outputTemporaryUnnamed = 1;

// An unnamed file in folder, open for writing, where the file system has them and /proc can name
// it later; -1 with *error, EOPNOTSUPP when it must be a named file instead.
static int openUnnamed(const char* folder, mode_t mode, int* error)
{
    *error = EOPNOTSUPP;
    if (!outputTemporaryUnnamed || access("/proc/self/fd", X_OK) != 0)
        return -1;
    int fd = open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    *error = errno;
    // Kernels and file systems without unnamed files answer with one of these.
    if (fd < 0 && (errno == EISDIR || errno == EINVAL || errno == EOPNOTSUPP))
        *error = EOPNOTSUPP;
    return fd;
}

// Gives a new hidden name in folder either to a new file, opened for writing into *fd, or, when
// `unnamed` is an open unnamed file, to that one. The name enters the table of temporary files
// with stop signals held meanwhile, so a handler never misses a name that exists. A new file's
// mode passes through the umask as any new file's does.
static int nameTemporary(const char* folder, int unnamed, mode_t mode, char* temporary, int* slot, int* fd,
                         int* error)
{
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    *slot = -1;
    for (int i = 0; i < maxOpenOutputs && *slot < 0; i++)
        if (!openTemporaries[i].used)
            *slot = i;
    char source[64];
    snprintf(source, sizeof source, "/proc/self/fd/%d", unnamed);
    int named = 0;
    *error = EMFILE;
    for (int attempt = 0; *slot >= 0 && !named && attempt < 100; attempt++) {
        char letters[randomLetters + 1];
        randomName(letters);
        if ((size_t)snprintf(temporary, 4096, "%s/%s%s", folder, temporaryPrefix, letters) >= 4096) {
            *error = ENAMETOOLONG;
            break;
        }
        if (unnamed >= 0) {
            named = linkat(AT_FDCWD, source, AT_FDCWD, temporary, AT_SYMLINK_FOLLOW) == 0;
        } else {
            *fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            named = *fd >= 0;
        }
        *error = errno;
        if (!named && errno != EEXIST)
            break;
    }
    if (named) {
        strcpy(openTemporaries[*slot].path, temporary);
        openTemporaries[*slot].used = 1;
    } else {
        temporary[0] = 0;
        *slot = -1;
    }
    sigprocmask(SIG_SETMASK, &before, 0);
    return named;
}

static void forgetTemporary(OutputFile* f)
{
    if (f->slot >= 0)
        openTemporaries[f->slot].used = 0;
    f->slot = -1;
    f->temporary[0] = 0;
}

int checkOutputTarget(const char* option, const char* path, std::string* why)
{
    std::string start = std::string(option) + " " + path + ": ";
    if (!path[0]) {
        *why = std::string(option) + " needs a file name";
        return 0;
    }
    if (strcmp(path, "-") == 0) {
        if (fcntl(1, F_GETFL) < 0) {
            *why = start + "standard output is closed";
            return 0;
        }
        // A picture's bytes would garble the terminal.
        if (isatty(1)) {
            *why = start + "standard output is a terminal; send it to a file or a pipe";
            return 0;
        }
        return 1;
    }
    char target[4096], folder[4096];
    struct stat old;
    int exists;
    std::string problem;
    if (!lookAtTarget(path, "cannot write there: ", target, &old, &exists, &problem)) {
        *why = start + problem;
        return 0;
    }
    // A file made and removed where the output's temporary file will go, so a long render never
    // ends on a folder that cannot be written.
    const char* name;
    splitPath(target, folder, &name);
    int error;
    int fd = openUnnamed(folder, 0600, &error);
    if (fd >= 0) {
        close(fd);
        return 1;
    }
    char probe[4096];
    int slot;
    if (error != EOPNOTSUPP || !nameTemporary(folder, -1, 0600, probe, &slot, &fd, &error)) {
        *why = start + "cannot write there: " + reason(error);
        return 0;
    }
    close(fd);
    unlink(probe);
    openTemporaries[slot].used = 0;
    return 1;
}

int openOutput(OutputFile* f, const char* path, std::string* why)
{
    memset(f, 0, sizeof *f);
    f->fd = -1;
    f->slot = -1;
    if (!copyPath(f->path, path)) {
        *why = "cannot write " + std::string(path) + ": " + reason(ENAMETOOLONG);
        return 0;
    }
    if (strcmp(path, "-") == 0) {
        f->fd = 1;
        f->toStdout = 1;
        return 1;
    }
    struct stat old;
    int exists;
    std::string problem;
    if (!lookAtTarget(path, "", f->target, &old, &exists, &problem)) {
        *why = "cannot write " + std::string(path) + ": " + problem;
        return 0;
    }
    char folder[4096];
    const char* name;
    splitPath(f->target, folder, &name);
    // A replacement starts private and gets the old file's mode once it is the old file's owner's.
    mode_t mode = exists ? 0600 : 0666;
    int error;
    f->fd = openUnnamed(folder, mode, &error);
    if (f->fd < 0 && error == EOPNOTSUPP && !nameTemporary(folder, -1, mode, f->temporary, &f->slot, &f->fd, &error))
        f->fd = -1;
    if (f->fd < 0) {
        *why = "cannot write " + std::string(path) + ": " + reason(error);
        return 0;
    }
    if (exists) {
        // The owner before the mode: a change of owner clears the set-id bits.
        // Not root and not a member of the old file's group: the file keeps ours, as any new file.
        if (geteuid() == 0 && fchown(f->fd, old.st_uid, old.st_gid) != 0) {
            *why = "cannot give " + std::string(path) + " its old owner: " + reason(errno);
            abandonOutput(f);
            return 0;
        }
        if (geteuid() != 0 && old.st_gid != getegid() && fchown(f->fd, (uid_t)-1, old.st_gid) != 0)
            errno = 0;
        if (fchmod(f->fd, old.st_mode & 07777) != 0) {
            *why = "cannot give " + std::string(path) + " its old permissions: " + reason(errno);
            abandonOutput(f);
            return 0;
        }
    }
    return 1;
}

static long testWritePause()
{
    static long pause = -1;
    if (pause < 0) {
        const char* text = getenv("LUMARQ_TEST_WRITE_PAUSE_MS");
        pause = text ? atol(text) : 0;
        if (pause < 0)
            pause = 0;
    }
    return pause;
}

int writeOutput(OutputFile* f, const void* data, size_t size, std::string* why)
{
    const char* bytes = (const char*)data;
    long pause = testWritePause();
    while (size > 0) {
        size_t piece = size;
        if (pause > 0) {
            struct timespec wait = {pause / 1000, pause % 1000 * 1000000};
            nanosleep(&wait, 0);
            piece = size < 4096 ? size : 4096;
        }
        ssize_t n = write(f->fd, bytes, piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            f->error = n < 0 ? errno : EIO;
            *why = "cannot write " + std::string(f->toStdout ? "standard output" : f->path) + ": " + reason(f->error);
            errno = f->error;
            return 0;
        }
        bytes += n;
        size -= (size_t)n;
    }
    return 1;
}

static ssize_t writeThroughOutput(void* cookie, const char* data, size_t size)
{
    std::string why;
    return writeOutput((OutputFile*)cookie, data, size, &why) ? (ssize_t)size : -1;
}

FILE* outputStream(OutputFile* f)
{
    cookie_io_functions_t calls;
    memset(&calls, 0, sizeof calls);
    calls.write = writeThroughOutput;
    return fopencookie(f, "w", calls);
}

int commitOutput(OutputFile* f, std::string* why)
{
    if (f->toStdout)
        return 1;
    std::string path = f->path;
    if (f->fd < 0) {
        *why = "cannot write " + path + ": it is not open";
        return 0;
    }
    if (fsync(f->fd) != 0) {
        *why = "cannot write " + path + ": " + reason(errno);
        abandonOutput(f);
        return 0;
    }
    // Looked at once more: what was put at the name during the run is not ours to replace.
    struct stat now;
    if (lstat(f->target, &now) == 0 && !S_ISREG(now.st_mode)) {
        *why = "cannot write " + path + ": " + f->target + " became " + kindOf(now.st_mode) +
               " during the run and is left as it is";
        abandonOutput(f);
        return 0;
    }
    char folder[4096];
    const char* name;
    splitPath(f->target, folder, &name);
    // A rename needs a name: the complete file gets one only now, for the moment until the rename.
    int error, unused;
    if (!f->temporary[0] && !nameTemporary(folder, f->fd, 0, f->temporary, &f->slot, &unused, &error)) {
        *why = "cannot write " + path + ": " + reason(error);
        abandonOutput(f);
        return 0;
    }
    int closed = close(f->fd) == 0;
    f->fd = -1;
    if (!closed) {
        *why = "cannot write " + path + ": " + reason(errno);
        abandonOutput(f);
        return 0;
    }
    if (rename(f->temporary, f->target) != 0) {
        *why = "cannot replace " + path + ": " + reason(errno);
        abandonOutput(f);
        return 0;
    }
    forgetTemporary(f);
    // The rename is only lasting once the folder that holds it is on the disk.
    int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) != 0) {
        *why = path + " was written, but its folder could not be synced: " + reason(errno);
        if (dir >= 0)
            close(dir);
        return 0;
    }
    close(dir);
    return 1;
}

void abandonOutput(OutputFile* f)
{
    if (f->toStdout)
        return;
    if (f->fd >= 0)
        close(f->fd);
    f->fd = -1;
    // Removed before it leaves the table, so a signal in between still finds it.
    if (f->temporary[0])
        unlink(f->temporary);
    forgetTemporary(f);
}

void removeTemporaryOutputs()
{
    for (int i = 0; i < maxOpenOutputs; i++)
        if (openTemporaries[i].used)
            unlink(openTemporaries[i].path);
}

void ignoreFileSizeSignal()
{
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, 0);
}
