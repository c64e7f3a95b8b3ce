#pragma once
// Sinks at the end of a filter chain.
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>
#include "mime/filter/result.h"

namespace Tavolen::Filter {

// Collects the stream into a text string that the creator owns.
class String : public Result {
public:
    explicit String(std::string* target) : target_(target) {}

    using Result::append;
    std::size_t append(char const* data, std::size_t size, bool) override {
        target_->append(data, size);
        return size;
    }

private:
    std::string* target_;
};

// Keeps the stream as a list of chunks. Persistent data is borrowed (only a pointer is
// kept, and adjacent borrowed pieces merge into one chunk); other data, and small
// persistent pieces that fit, are copied into owned chunks with spare room.
class Memory : public Result {
public:
    class Buffer {
    public:
        // a borrowed chunk over persistent bytes
        Buffer(char const* data, std::size_t size) : data_(data), size_(size) {}
        // an owned chunk with a copy of the bytes and room to spare
        Buffer(std::size_t capacity, char const* data, std::size_t size);
        Buffer(Buffer&&) = default;
        Buffer& operator=(Buffer&&) = default;
        virtual ~Buffer() = default;

        // 0 for a borrowed chunk
        std::size_t capacity() const { return capacity_; }
        char const* data() const { return data_; }
        std::size_t size() const { return size_; }

    private:
        friend class Memory;
        std::unique_ptr<char[]> owned_;
        std::size_t capacity_ = 0;
        char const* data_;
        std::size_t size_;
    };

    Memory() = default;

    using Result::append;
    std::size_t append(char const* data, std::size_t size, bool persistent) override;

    // the whole content as one text (cached until more data comes)
    std::string const& buffer() const;
    std::vector<Buffer> const& buffers() const { return buffers_; }
    // bytes appended so far
    std::size_t size() const { return total_; }

private:
    void addOwned(char const* data, std::size_t size);

    std::vector<Buffer> buffers_;
    std::size_t total_ = 0;
    mutable std::string joined_;
};

// Writes the stream into an output stream; reports how far its put position moved.
class Stream : public Result {
public:
    explicit Stream(std::ostream& stream) : stream_(stream) {}

    using Result::append;
    std::size_t append(char const* data, std::size_t size, bool persistent) override;
    std::size_t flush() override;

private:
    std::ostream& stream_;
};

} // namespace Tavolen::Filter
