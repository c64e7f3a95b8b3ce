#pragma once
// The reader of record files: a range of splits, block by block, record by record,
// each record with its identifier and whether the file's trailer lists it as removed.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "log/grindel/io.h"
#include "log/grindel/record.h"

namespace Grindel {

class RawInput {
public:
    // takes over the stream; reads up to the first split of the range (first split,
    // number of splits); throws EofError, HeaderError or SystemError
    RawInput(FILE* file, unsigned long first, unsigned long count);
    RawInput(RawInput const&) = delete;
    RawInput& operator=(RawInput const&) = delete;
    virtual ~RawInput() = default;

    // loads the next block with content: its size, 0 at the end, -1 after an error
    long read();
    // the content of the current block
    char const* content() const { return compressed_ ? content_.data() : block_.data(); }
    size_t size() const { return compressed_ ? content_.size() : block_.size(); }
    uint32_t split() const { return split_; }
    bool checksums() const { return (magic_[0] & 1) == 0; }

    long removals(std::function<void(Identifier const&)> const& function);
    bool remove(Identifier const& identifier);
    bool flush();
    RawRemoved const& trailer() const { return removed_; }
    // after an error, every read gives -1
    bool failed() const { return position_ == 0; }

private:
    long nextsplit();
    bool decompress();
    long finalize(long result);
    // reads a split header at the current file position into the fields
    void header(uint64_t start);

    FP file_;
    RawRemoved removed_;
    uint64_t end_;
    uint64_t position_ = 0;
    uint32_t split_ = 0;
    uint64_t next_ = 0;
    unsigned char magic_[4] = {0, 0, 0, 0};
    uint64_t buffersize_ = 0;
    Buffer block_;
    Buffer content_;
    bool compressed_ = false;
};

// the identifiers that the trailer of a file lists
class Removed {
public:
    explicit Removed(RawInput& input);
    virtual ~Removed() = default;
    bool contains(Identifier const& identifier) const;
    void add(Identifier const& identifier) { identifiers_.push_back(identifier); }
    size_t size() const { return identifiers_.size(); }

private:
    std::vector<Identifier> identifiers_;
};

class Input {
public:
    // path, first split and number of splits; OpenError when the file cannot be opened
    Input(std::string const& path, unsigned long first, unsigned long count);
    Input(char const* path, unsigned long first, unsigned long count);
    // a path relative to a directory descriptor
    Input(int directory, char const* path, unsigned long first, unsigned long count);
    // an open stream, which the reader then owns
    Input(FILE* file, unsigned long first, unsigned long count);
    Input(Input const&) = delete;
    Input& operator=(Input const&) = delete;
    virtual ~Input() = default;

    // whether more record data follows (loads the next block when needed)
    bool valid();
    // copies the next bytes of record data: the number copied, -1 on an error
    long read(void* data, unsigned long size);
    // after the scalars of a record: advances the record index and returns it
    uint32_t proceed();
    // skips up to count records, or all; returns the number skipped
    unsigned long seek(unsigned long count);
    unsigned long seek();

    bool failed() const { return raw_->failed(); }
    uint32_t split() const { return raw_->split(); }
    uint32_t index() const { return index_; }
    bool checksums() const { return raw_->checksums(); }
    Removed const& removed() const { return *removed_; }
    RawInput& raw() { return *raw_; }
    // bytes of record data left in the current block
    size_t left() const { return raw_->size() - offset_; }

private:
    std::unique_ptr<RawInput> raw_;
    std::unique_ptr<Removed> removed_;
    size_t offset_ = 0;
    uint32_t index_ = 0;
};

// The number of splits of a file.
class Metadata {
public:
    explicit Metadata(char const* path);
    // an open stream, which stays the caller's
    explicit Metadata(FILE* file);
    virtual ~Metadata() = default;
    unsigned long splits() const { return splits_; }

private:
    unsigned long splits_ = 0;
};

} // namespace Grindel
