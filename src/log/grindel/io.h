#pragma once
// File access of the record-file library: the owner of an open stream, I/O wrappers
// that retry interrupted and failed calls, and the removal trailer at the end of a file.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace Grindel {

class Identifier;

// How the wrappers retry, and where they note a call that kept failing. Process-wide;
// set before files are used.
struct IoPolicy {
    // attempts in all for an interrupted or failed (EIO) call, and the pause between them
    unsigned attempts = 100;
    unsigned pause = 100000;  // microseconds
    // the error log: opened for appending, never through a symbolic link, created with
    // mode 0600, and not used when another user owns it
    std::string errors = "/tmp/glusterfs-errors.txt";
};
IoPolicy& iopolicy();

FILE* ioopen(char const* path, char const* mode);
// read-only, relative to a directory descriptor
FILE* ioopen(int directory, char const* path);
size_t ioread(FILE* file, void* data, unsigned long size);
size_t iowrite(FILE* file, void const* data, unsigned long size);
int ioflush(FILE* file);
int ioclose(FILE* file);

// Owns one stream.
class FP {
public:
    explicit FP(FILE* file = nullptr) : file_(file) {}
    FP(FP const&) = delete;
    FP& operator=(FP const&) = delete;
    virtual ~FP() { close(); }

    FILE* get() const { return file_; }
    operator FILE*() const { return file_; }
    // closes through ioclose; 0, or -1 when closing failed or nothing was open
    int close();

private:
    FILE* file_;
};

// The length of an open file (the position is kept); SystemError on failure.
uint64_t Filesize(FILE* file);

// the fixed part of a removal trailer
constexpr uint64_t overhead = 16;

// The removal trailer of a file: the identifiers of records that count as removed.
class RawRemoved {
public:
    // finds the trailer; the file position is kept
    explicit RawRemoved(FILE* file);
    virtual ~RawRemoved() = default;

    uint64_t size() const { return size_; }
    uint64_t trailer() const { return trailer_; }
    uint64_t data() const { return trailer_ ? trailer_ - overhead : 0; }
    uint64_t identifiers() const { return data() / 8; }

    // calls the function for every listed identifier; their number, -1 on failure
    long traverse(FILE* file, std::function<void(Identifier const&)> const& function) const;
    // appends an identifier, making the trailer when there is none
    bool add(FILE* file, Identifier const& identifier);

private:
    uint64_t size_;
    uint64_t trailer_ = 0;
};

} // namespace Grindel
