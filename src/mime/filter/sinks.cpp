/*
 * Ends a filter chain either in memory or in an output stream. Memory sorts incoming bytes into
 * borrowed and owned chunks by their persistent flag and their size, and joins them into one text
 * on request; Stream writes them at once and reports how far its put position moved.
 */
#include "mime/filter/sinks.h"
#include <algorithm>
#include <cstring>
#include <ostream>

namespace Tavolen::Filter {

namespace {
// pieces up to this size are copied into the spare room of an owned chunk
constexpr std::size_t smallPiece = 128;
constexpr std::size_t minimumCapacity = 512;
} // namespace

// data_ points into the heap array, which stays where it is when a Buffer is moved, so chunks
// survive the growth of buffers_.
Memory::Buffer::Buffer(std::size_t capacity, char const* data, std::size_t size)
    : owned_(new char[capacity]), capacity_(capacity), data_(owned_.get()), size_(size) {
    if (size) std::memcpy(owned_.get(), data, size);
}

void Memory::addOwned(char const* data, std::size_t size) {
    // A copy of 10 bytes gets a capacity of 512, one of 600 bytes gets 728.
    buffers_.emplace_back(std::max(size + smallPiece, minimumCapacity), data, size);
}

std::size_t Memory::append(char const* data, std::size_t size, bool persistent) {
    total_ += size;
    if (buffers_.empty()) {
        if (persistent) buffers_.emplace_back(data, size);
        else addOwned(data, size);
        return size;
    }
    Buffer& last = buffers_.back();
    if (last.capacity_ > 0) {
        std::size_t room = last.capacity_ - last.size_;
        if (size > room) {
            if (persistent) buffers_.emplace_back(data, size);
            else addOwned(data, size);
        } else if (size <= smallPiece || !persistent) {
            if (size) std::memcpy(last.owned_.get() + last.size_, data, size);
            last.size_ += size;
        } else {
            buffers_.emplace_back(data, size);
        }
        return size;
    }
    if (!persistent) addOwned(data, size);
    else if (data == last.data_ + last.size_) last.size_ += size;
    else buffers_.emplace_back(data, size);
    return size;
}

std::string const& Memory::buffer() const {
    // The content only grows, so equal lengths mean that the cached text is still complete.
    if (joined_.size() != total_) {
        joined_.clear();
        joined_.reserve(total_);
        for (auto const& chunk : buffers_) joined_.append(chunk.data(), chunk.size());
    }
    return joined_;
}

std::size_t Stream::append(char const* data, std::size_t size, bool) {
    auto before = stream_.tellp();
    stream_.write(data, static_cast<std::streamsize>(size));
    // A stream without a usable put position answers -1; the size passed in is reported then.
    if (before == std::streampos(-1)) return size;
    auto after = stream_.tellp();
    if (after == std::streampos(-1)) return size;
    return static_cast<std::size_t>(after - before);
}

std::size_t Stream::flush() {
    auto before = stream_.tellp();
    stream_.flush();
    if (before == std::streampos(-1)) return 0;
    auto after = stream_.tellp();
    if (after == std::streampos(-1)) return 0;
    return static_cast<std::size_t>(after - before);
}

} // namespace Tavolen::Filter
