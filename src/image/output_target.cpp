#include "image/output_target.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "image/output.h"

enum { maxSymlinks = 40 };

const char* kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

int copyPath(char* to, const char* from)
{
    size_t n = strlen(from);
    if (n >= 4096)
        return 0;
    memcpy(to, from, n + 1);
    return 1;
}

void splitPath(const char* path, char* folder, const char** name)
{
    const char* slash = strrchr(path, '/');
    if (!slash) {
        strcpy(folder, ".");
        *name = path;
        return;
    }
    size_t n = slash == path ? 1 : (size_t)(slash - path);
    memcpy(folder, path, n);
    folder[n] = 0;
    *name = slash + 1;
}

// Follows the symlinks at the end of path to the name that is a file, or that is missing (a
// dangling link creates the file it points to). A relative link is read from the link's folder.
// The folders on the way are the kernel's to follow: a rename in a symlinked folder lands in the
// folder it points to.
static int followLinks(const char* path, char* target, int* error)
{
    char current[4096], text[4096], folder[4096];
    if (!copyPath(current, path)) {
        *error = ENAMETOOLONG;
        return 0;
    }
    for (int hops = 0; hops <= maxSymlinks; hops++) {
        struct stat st;
        int missing = lstat(current, &st) != 0;
        if (missing && errno != ENOENT) {
            *error = errno;
            return 0;
        }
        if (missing || !S_ISLNK(st.st_mode)) {
            strcpy(target, current);
            return 1;
        }
        ssize_t n = readlink(current, text, sizeof text - 1);
        if (n < 0) {
            *error = errno;
            return 0;
        }
        text[n] = 0;
        const char* name;
        splitPath(current, folder, &name);
        if (text[0] == '/' || name == current) {
            strcpy(current, text);
        } else if ((size_t)snprintf(current, sizeof current, "%s/%s", folder, text) >= sizeof current) {
            *error = ENAMETOOLONG;
            return 0;
        }
    }
    *error = ELOOP;
    return 0;
}

int lookAtTarget(const char* path, const char* lead, char* target, struct stat* old, int* exists, std::string* why)
{
    int error = 0;
    if (!followLinks(path, target, &error)) {
        *why = std::string(lead) + strerror(error);
        return 0;
    }
    struct stat st;
    *exists = 0;
    if (stat(path, &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            std::string kind = kindOf(st.st_mode);
            // The kernel's own links (/dev/stdout to a pipe) end at no name worth showing.
            struct stat end;
            if (strcmp(path, target) != 0 && lstat(target, &end) == 0)
                *why = "that leads to " + std::string(target) + ", " + kind;
            else
                *why = "that is " + kind;
            if (kind != "not a regular file")
                *why += ", not a regular file";
            return 0;
        }
        // The kernel's own links (/proc/self/fd/N, /dev/stdout) can end at a name that is not the
        // file reached; only a file that the name found can be replaced by that name.
        struct stat found;
        if (stat(target, &found) != 0 || found.st_dev != st.st_dev || found.st_ino != st.st_ino) {
            *why = "that leads to a file with no name of its own to replace";
            return 0;
        }
        *exists = 1;
        *old = st;
    } else if (errno != ENOENT) {
        error = errno;
        *why = std::string(lead) + strerror(error);
        return 0;
    }
    char folder[4096];
    const char* name;
    splitPath(target, folder, &name);
    if (!name[0] || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        *why = "that names a folder, not a file";
        return 0;
    }
    return 1;
}

int sameOutputFile(const char* a, const char* b)
{
    int aOut = strcmp(a, "-") == 0, bOut = strcmp(b, "-") == 0;
    if (aOut && bOut)
        return 1;
    struct stat sa, sb;
    if (aOut || bOut) {
        // Standard output sent to the other file by the shell.
        return fstat(1, &sa) == 0 && S_ISREG(sa.st_mode) && stat(aOut ? b : a, &sb) == 0 &&
               sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    // Both exist: one file has one device and inode, whatever the names (hard links too).
    if (stat(a, &sa) == 0 && stat(b, &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    // One is still to be made: one file if both reach the same name in the same folder.
    char ta[4096], tb[4096], fa[4096], fb[4096];
    int error;
    if (!followLinks(a, ta, &error) || !followLinks(b, tb, &error))
        return strcmp(a, b) == 0;
    const char *na, *nb;
    splitPath(ta, fa, &na);
    splitPath(tb, fb, &nb);
    if (strcmp(na, nb) != 0)
        return 0;
    if (stat(fa, &sa) == 0 && stat(fb, &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return strcmp(fa, fb) == 0;
}
