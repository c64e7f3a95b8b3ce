#pragma once
// The writer of record files: records are collected in a buffer, written as one block
// (LZ4-compressed when that is shorter) and the block that is still filling is
// rewritten in place at every flush; a reopened file continues its last block.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>
#include "log/grindel/io.h"
#include "log/grindel/record.h"

namespace Grindel {

class Settings {
public:
    // the split size raised to at least 1,064 bytes, the buffer size lowered to at most
    // the split size minus 40
    Settings(unsigned long splitsize, unsigned long buffersize);
    virtual ~Settings() = default;

    uint64_t splitsize() const { return splitsize_; }
    uint64_t buffersize() const { return buffersize_; }

private:
    uint64_t splitsize_;
    uint64_t buffersize_;
};

// The pieces of one record that is larger than the buffer, each as it will be stored.
class Blocks {
public:
    // SizeError "input is too big" when the pieces do not fit into one split
    Blocks(unsigned long splitsize, Record const& record, bool checksum, unsigned long capacity);
    virtual ~Blocks() = default;

    std::vector<Buffer> const& pieces() const { return pieces_; }
    std::vector<bool> const& compressed() const { return compressed_; }
    // bytes in the file, block headers and checksums included
    uint64_t total() const { return total_; }

private:
    std::vector<Buffer> pieces_;
    std::vector<bool> compressed_;
    uint64_t total_ = 0;
};

class RawOutput {
public:
    // takes over an open stream; throws HeaderError, EofError or SystemError for a file
    // that cannot be continued (the stream is closed then)
    RawOutput(FILE* file, Settings const& settings);
    RawOutput(FILE* file, Settings const& settings, RawRemoved const& removed);
    RawOutput(RawOutput const&) = delete;
    RawOutput& operator=(RawOutput const&) = delete;
    virtual ~RawOutput();

    // the record's encoded size on success, 0 when it could not be stored, -1 when the
    // file is closed or writing failed
    long add(Record const& record);
    // writes the buffer as a final block: its bytes in the file, 0 when there was
    // nothing to write, -1 on failure (also when no next split can be reached)
    long commit();
    // writes the buffer as a block that stays rewritable; sync also flushes the stream
    bool flush(bool sync);
    bool close();

    uint64_t committed() const { return position_ + 8; }
    uint64_t buffered() const { return records_.size(); }
    // the length of the file once the buffer is written
    uint64_t size() const;
    uint64_t splitsize() const { return splitsize_; }
    uint64_t buffersize() const { return capacity_; }
    bool checksums() const { return checksums_; }
    bool open() const { return file_.get() != nullptr; }
    // the descriptor of the open file, -1 when closed
    int descriptor() const { return file_.get() ? fileno(file_.get()) : -1; }

private:
    struct Walked;

    void reopen(uint64_t datasize);
    long write(char const* data, unsigned long length, bool compressed);
    bool nextsplit(bool header);
    bool writeheader();
    void writefooter();
    unsigned long compress() const;
    uint64_t available() const;
    bool fits(unsigned long size) const { return available() >= size + 8; }
    long flushed(long result);
    void truncate(int64_t offset);
    void invalidate() const;

    FP file_;
    Buffer records_;
    mutable Buffer compressed_;
    mutable bool compressedValid_ = false;
    size_t flushed_ = 0;
    mutable uint64_t projected_ = 0;
    uint64_t start_ = 0;
    uint64_t position_ = 0;
    uint64_t splitsize_;
    uint64_t capacity_;
    bool checksums_ = true;
    std::vector<char> footer_;
    uint32_t base_ = 0;
    uint32_t current_ = 0;
    // where the file ends for readers: after the last end marker written
    uint64_t end_ = 0;
    // whether an end marker stands just before that end
    bool sealed_ = false;
};

// The writer the logs use: fails for good at the first record or flush that did not
// succeed, and never throws after construction.
class Output {
public:
    // truncate: start an empty file; otherwise continue the file, creating it when it
    // does not exist. Throws OpenError, or what continuing the file throws.
    Output(char const* path, Settings const& settings, bool truncate);
    Output(Output const&) = delete;
    Output& operator=(Output const&) = delete;
    virtual ~Output();

    virtual bool add(Record const& record);
    virtual bool flush();
    Output& operator<<(Record const& record) {
        add(record);
        return *this;
    }

    bool failed() const { return failed_; }
    RawOutput const& raw() const { return *raw_; }

private:
    std::unique_ptr<RawOutput> raw_;
    bool failed_ = false;
};

} // namespace Grindel
