// OpenEXR files through lumarq's own descriptors: written all or nothing as every output is, and
// read from the one descriptor opened for them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <sys/stat.h>

#include <functional>
#include <string>

#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>

// Writes the frame buffer's rows under header, replacing path all or nothing, as the PNG does:
// no reader ever sees half a file. 0 with the reason in *why.
int replaceFile(const char* path, const Imf::Header& header, const Imf::FrameBuffer& frame, int rows,
                std::string* why);

// Every input's one way in: opens path for reading without waiting on what is there (a FIFO with no
// writer, a device) and keeps it only when it is a regular file, its status in *st. -1 with the
// reason in *why: the system's word, or what the file is ("it is a FIFO, not a regular file").
int openInputFile(const char* path, struct stat* st, std::string* why);

// Opens an OpenEXR file and runs work(fd, size, file) on that one open file, which reads and checks
// its header before any pixel; OpenEXR's failures become reasons a user can act on. 0 with the
// reason in *why.
int withExrFile(const char* path, std::string* why,
                const std::function<int(int fd, uint64_t size, Imf::InputFile& file)>& work);

// Reads n bytes at a place in the file; false at its end (errno 0) or on an error (errno set).
bool readAt(int fd, char* c, size_t n, uint64_t at);
