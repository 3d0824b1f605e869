#include "image/exr_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfOutputFile.h>
#include <stdexcept>

#include "image/exr_frame.h"
#include "image/output.h"
#include "image/output_target.h"

// OpenEXR writes through a stream and seeks back to fill in its offset table: writes at a
// position on the output's descriptor. A failure surfaces as an exception with the reason.
namespace {
struct OutputStream : Imf::OStream {
    OutputFile* output;
    uint64_t position = 0;
    OutputStream(OutputFile* f) : Imf::OStream(f->path), output(f) {}
    void write(const char c[], int n) override
    {
        std::string why;
        if (lseek(output->fd, (off_t)position, SEEK_SET) < 0 || !writeOutput(output, c, (size_t)n, &why))
            throw std::runtime_error(strerror(output->error ? output->error : errno));
        position += (uint64_t)n;
    }
    uint64_t tellp() override { return position; }
    void seekp(uint64_t to) override { position = to; }
};
}  // namespace

int replaceFile(const char* path, const Imf::Header& header, const Imf::FrameBuffer& frame, int rows,
                std::string* why)
{
    // OpenEXR seeks back as it writes: a pipe cannot take it.
    if (strcmp(path, "-") == 0) {
        *why = "cannot write an OpenEXR file to standard output";
        return 0;
    }
    OutputFile output;
    if (!openOutput(&output, path, why))
        return 0;
    try {
        OutputStream stream(&output);
        Imf::OutputFile file(stream, header, 1);
        file.setFrameBuffer(frame);
        file.writePixels(rows);
    } catch (const std::exception& e) {
        *why = std::string("cannot write ") + path + ": " + e.what();
        abandonOutput(&output);
        return 0;
    }
    return commitOutput(&output, why);
}

bool readAt(int fd, char* c, size_t n, uint64_t at)
{
    size_t done = 0;
    while (done < n) {
        errno = 0;
        ssize_t got = pread(fd, c + done, n - done, (off_t)(at + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += (size_t)got;
    }
    return true;
}

int openInputFile(const char* path, struct stat* st, std::string* why)
{
    // Opening a FIFO for reading waits for a writer, and a device may wait too: O_NONBLOCK lets
    // the open return so the kind of file is told at once. A regular file reads as ever with it.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *why = strerror(errno);
        return -1;
    }
    if (fstat(fd, st) != 0) {
        *why = strerror(errno);
        close(fd);
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        std::string kind = kindOf(st->st_mode);
        *why = "it is " + (kind == "not a regular file" ? kind : kind + ", not a regular file");
        close(fd);
        return -1;
    }
    return fd;
}

// A file read through the one descriptor opened for it, so that the header and the pixels come
// from the same file even when its name is given to another file meanwhile.
namespace {
struct InputStream : Imf::IStream {
    int fd;
    uint64_t position = 0, size;
    InputStream(const char* path, int f, uint64_t bytes) : Imf::IStream(path), fd(f), size(bytes) {}
    bool read(char c[], int n) override
    {
        if (!readAt(fd, c, (size_t)n, position))
            throw std::runtime_error(errno ? strerror(errno) : "the file ends early");
        position += (uint64_t)n;
        return position < size;
    }
    uint64_t tellg() override { return position; }
    void seekg(uint64_t to) override { position = to; }
};
}  // namespace

// The library's words for what is wrong with a file, as a user can act on them.
static std::string libraryReason(const std::string& said)
{
    // The library's words for a window past the limit withExrFile sets.
    if (said.find("exceeds the maximum") != std::string::npos)
        return "its header claims a window larger than the " + frameSizeText() + " frame";
    if (said.find("agic number") != std::string::npos || said.find("not an image file") != std::string::npos)
        return "it is not an OpenEXR file";
    return "it is damaged or cut short: " + said;
}

int withExrFile(const char* path, std::string* why,
                const std::function<int(int fd, uint64_t size, Imf::InputFile& file)>& work)
{
    // The library sizes its tables by the header's window: a file claiming a huge one is refused
    // before anything is allocated for it.
    Imf::Header::setMaxImageSize(frameWidth, frameHeight);
    Imf::Header::setMaxTileSize(frameWidth, frameHeight);
    struct stat st;
    int fd = openInputFile(path, &st, why);
    if (fd < 0)
        return 0;
    int done = 0;
    try {
        InputStream stream(path, fd, (uint64_t)st.st_size);
        Imf::InputFile file(stream);
        done = work(fd, (uint64_t)st.st_size, file);
    } catch (const std::exception& e) {
        close(fd);
        *why = libraryReason(e.what());
        return 0;
    }
    close(fd);
    return done;
}
