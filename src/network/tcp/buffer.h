#pragma once
#include <cstddef>
#include <iterator>
#include <list>
#include <memory>
#include <sys/types.h>
#include "base/event/watchable.h"

struct iovec;

namespace Tavolen::Network {

// The byte store of socket input and output: a chain of chunks, so that appending
// never moves stored bytes and consuming from the front never shifts the rest.
// Callers look at the data (find, buffer, copyto) and then shrink by what they
// consumed. All offsets are logical: offset 0 is the first byte not yet consumed.
//
// Absent: every search (both find forms) returns Buffer::npos, the largest
// std::size_t value, when there is no match. Compare with npos, never with -1 or 0.
//
// A pointer from buffer() or reserve() stays valid until the next operation that
// changes the buffer.
class Buffer : public Event::Watchable {
    struct Chunk {
        std::unique_ptr<char[]> data;
        std::size_t capacity = 0;
        std::size_t filled = 0;
    };
    using Chunks = std::list<Chunk>;

public:
    // the value of a search without a match
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // An input iterator over the bytes held, in order.
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = char const*;
        using reference = char const&;

        Iterator() = default;
        Iterator(Iterator const&) = default;
        Iterator& operator=(Iterator const&) = default;
        virtual ~Iterator() = default;

        char const& operator*() const { return chunk_->data[offset_]; }
        Iterator& operator++() {
            ++offset_;
            normalize();
            return *this;
        }
        Iterator operator++(int) {
            Iterator copy(*this);
            ++*this;
            return copy;
        }
        bool operator==(Iterator const& that) const { return chunk_ == that.chunk_ && offset_ == that.offset_; }
        bool operator!=(Iterator const& that) const { return !(*this == that); }

    private:
        friend class Buffer;
        Iterator(Chunks::const_iterator chunk, Chunks::const_iterator end, std::size_t offset)
            : chunk_(chunk), end_(end), offset_(offset) {
            normalize();
        }
        void normalize() {
            while (chunk_ != end_ && offset_ >= chunk_->filled) {
                ++chunk_;
                offset_ = 0;
            }
        }
        Chunks::const_iterator chunk_{};
        Chunks::const_iterator end_{};
        std::size_t offset_ = 0;
    };

    // Every buffer of the system uses the defaults: 4096 bytes of spare capacity
    // may stay allocated, new small chunks get 1024 bytes, and the chunk size
    // grows after large appends.
    explicit Buffer(std::size_t sparelimit = 4096, std::size_t chunksize = 1024, bool adaptive = true);
    ~Buffer() override;

    // bytes held
    std::size_t size() const { return size_; }

    // appends n bytes; returns n
    std::size_t append(void const* data, std::size_t n);
    // appends the concatenation of the slices without its first skip bytes;
    // returns the bytes appended (0 when skip reaches past the slices)
    std::size_t append(iovec const* slices, int count, std::size_t skip = 0);

    // n contiguous zero bytes at the end (size grows by n)
    void* reserve(std::size_t n);
    // up to n bytes at the end in at most max slices; returns the slices filled,
    // size grows by the bytes they cover
    int reserve(iovec* slices, int max, std::size_t n);
    // removes the last n bytes (an unused reservation)
    void release(std::size_t n);
    // removes the first n bytes (consumed)
    void shrink(std::size_t n);

    // n contiguous bytes from offset (chunks are joined when needed); nullptr
    // when fewer than offset + n bytes are held
    char* buffer(std::size_t offset, std::size_t n);

    // offset of the first byte c at or after start, or npos
    std::size_t find(char c, std::size_t start = 0) const;
    // offset of the first occurrence of the length bytes of pattern at or after
    // start, or npos (note the order: start before length)
    std::size_t find(void const* pattern, std::size_t start, std::size_t length) const;

    // copies length bytes from offset; length 0, or one past the end, means up
    // to the end; returns the bytes copied
    std::size_t copyto(void* destination, std::size_t offset = 0, std::size_t length = 0) const;
    // the same range as slices into the chunks, at most max; returns the count.
    // With max 1 and offset 0 this gives the first contiguous block.
    int copyto(iovec* slices, int max, std::size_t offset = 0, std::size_t length = 0) const;

    // length of the first contiguous block of data (0 when empty)
    std::size_t contiguous() const;

    // reads up to n bytes from the descriptor into the end; the readv result
    // (errno tells why when it is negative)
    ssize_t readfrom(int fd, std::size_t n);

    // exchanges the contents with another buffer
    void swap(Buffer& that);

    // spare capacity from the write position to the end of the chunks
    std::size_t trailingempty() const;
    // frees empty chunks at the end while the spare capacity exceeds the limit
    void cleanempty();

    Iterator begin() const;
    Iterator end() const;

    // inspection: chunks allocated, their total capacity, the current chunk size
    std::size_t chunks() const { return chunks_.size(); }
    std::size_t capacity() const;
    std::size_t chunksize() const { return chunksize_; }

private:
    Chunks::iterator addChunk(std::size_t capacity);
    void moveWrite(Chunks::iterator chunk);

    Chunks chunks_;
    Chunks::iterator write_{};
    bool writing_ = false;    // write_ is valid (false: the write position is none)
    std::size_t start_ = 0;
    std::size_t size_ = 0;
    std::size_t sparelimit_;
    std::size_t chunksize_;
    bool adaptive_;
    char empty_[1] = {0};
};

} // namespace Tavolen::Network
