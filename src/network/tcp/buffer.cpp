#include "network/tcp/buffer.h"
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/uio.h>

namespace Tavolen::Network {

Buffer::Buffer(std::size_t sparelimit, std::size_t chunksize, bool adaptive)
    : sparelimit_(sparelimit), chunksize_(chunksize), adaptive_(adaptive) {}

Buffer::~Buffer() = default;

Buffer::Chunks::iterator Buffer::addChunk(std::size_t capacity) {
    Chunk chunk;
    chunk.data = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(capacity, 1));
    chunk.capacity = capacity;
    chunks_.push_back(std::move(chunk));
    return std::prev(chunks_.end());
}

// the write position becomes the chunk, or none when it is the end
void Buffer::moveWrite(Chunks::iterator chunk) {
    writing_ = chunk != chunks_.end();
    if (writing_) write_ = chunk;
}

std::size_t Buffer::capacity() const {
    std::size_t total = 0;
    for (auto const& chunk : chunks_) total += chunk.capacity;
    return total;
}

std::size_t Buffer::append(void const* data, std::size_t n) {
    if (n == 0) return 0;
    size_ += n;
    auto const* source = static_cast<char const*>(data);
    std::size_t rest = n;
    while (writing_ && rest) {
        Chunk& chunk = *write_;
        std::size_t take = std::min(rest, chunk.capacity - chunk.filled);
        std::memcpy(chunk.data.get() + chunk.filled, source, take);
        chunk.filled += take;
        source += take;
        rest -= take;
        if (rest) moveWrite(std::next(write_));
    }
    if (!rest) return n;
    if (chunksize_ && chunksize_ >= rest) {
        auto chunk = addChunk(chunksize_);
        std::memcpy(chunk->data.get(), source, rest);
        chunk->filled = rest;
        moveWrite(chunk);
    } else {
        auto chunk = addChunk(rest);
        std::memcpy(chunk->data.get(), source, rest);
        chunk->filled = rest;
        writing_ = false;
        if (adaptive_) chunksize_ = std::max(chunksize_, rest / 2);
    }
    return n;
}

std::size_t Buffer::append(iovec const* slices, int count, std::size_t skip) {
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) total += slices[i].iov_len;
    if (skip >= total) return 0;
    std::size_t n = total - skip;
    size_ += n;
    int index = 0;
    std::size_t offset = skip;
    // find the slice where the skip ends
    while (offset >= slices[index].iov_len) offset -= slices[index++].iov_len;
    std::size_t rest = n;
    while (rest) {
        if (!writing_) {
            std::size_t capacity = chunksize_;
            if (!chunksize_ || chunksize_ < rest) {
                capacity = rest;
                if (adaptive_) chunksize_ = std::max(chunksize_, rest / 2);
            }
            moveWrite(addChunk(capacity));
        }
        Chunk& chunk = *write_;
        while (rest && chunk.filled < chunk.capacity) {
            std::size_t take = std::min({rest, chunk.capacity - chunk.filled, slices[index].iov_len - offset});
            if (take)
                std::memcpy(chunk.data.get() + chunk.filled, static_cast<char const*>(slices[index].iov_base) + offset,
                            take);
            chunk.filled += take;
            offset += take;
            rest -= take;
            if (offset == slices[index].iov_len && rest) {
                ++index;
                offset = 0;
            }
        }
        if (chunk.filled == chunk.capacity) moveWrite(std::next(write_));
    }
    return n;
}

void* Buffer::reserve(std::size_t n) {
    if (n == 0) return empty_;
    size_ += n;
    for (; writing_; moveWrite(std::next(write_))) {
        Chunk& chunk = *write_;
        if (chunk.capacity - chunk.filled >= n) {
            char* result = chunk.data.get() + chunk.filled;
            std::memset(result, 0, n);
            chunk.filled += n;
            return result;
        }
    }
    Chunks::iterator chunk;
    if (n < chunksize_) {
        chunk = addChunk(chunksize_);
        moveWrite(chunk);
    } else {
        chunk = addChunk(n);
        writing_ = false;
        if (adaptive_) chunksize_ = std::max(chunksize_, n / 2);
    }
    std::memset(chunk->data.get(), 0, n);
    chunk->filled = n;
    return chunk->data.get();
}

int Buffer::reserve(iovec* slices, int max, std::size_t n) {
    int count = 0;
    std::size_t covered = 0;
    while (writing_ && covered < n && count < max) {
        Chunk& chunk = *write_;
        std::size_t room = chunk.capacity - chunk.filled;
        if (room) {
            std::size_t take = std::min(room, n - covered);
            slices[count].iov_base = chunk.data.get() + chunk.filled;
            slices[count].iov_len = take;
            ++count;
            chunk.filled += take;
            covered += take;
        }
        if (chunk.filled == chunk.capacity) moveWrite(std::next(write_));
        else break;
    }
    if (covered < n && count < max) {
        std::size_t rest = n - covered;
        Chunks::iterator chunk;
        if (rest < chunksize_) {
            chunk = addChunk(chunksize_);
            moveWrite(chunk);
        } else {
            chunk = addChunk(rest);
            writing_ = false;
            if (adaptive_) chunksize_ = std::max(chunksize_, rest / 2);
        }
        chunk->filled = rest;
        slices[count].iov_base = chunk->data.get();
        slices[count].iov_len = rest;
        ++count;
        covered += rest;
    }
    size_ += covered;
    return count;
}

void Buffer::release(std::size_t n) {
    if (n == 0) return;
    if (n >= size_) return shrink(size_);
    size_ -= n;
    auto chunk = std::prev(chunks_.end());
    while (true) {
        std::size_t floor = chunk == chunks_.begin() ? start_ : 0;
        std::size_t take = std::min(n, chunk->filled - floor);
        chunk->filled -= take;
        n -= take;
        if (!n) break;
        --chunk;
    }
    moveWrite(chunk);
    cleanempty();
}

void Buffer::shrink(std::size_t n) {
    if (n == 0 || chunks_.empty()) return;
    if (n >= size_) {
        for (auto& chunk : chunks_) chunk.filled = 0;
        start_ = 0;
        size_ = 0;
        moveWrite(chunks_.begin());
        cleanempty();
        return;
    }
    if (start_ + n < chunks_.front().filled) {
        start_ += n;
        size_ -= n;
        return;
    }
    size_ -= n;
    std::size_t position = start_ + n;
    Chunks kept;
    // bytes remain, so the loop ends at a chunk with unconsumed bytes, which is
    // at or before the write position
    while (position >= chunks_.front().filled) {
        auto chunk = chunks_.begin();
        if (writing_ && chunk == write_) break;
        position -= chunk->filled;
        if (chunk->capacity < chunksize_) {
            chunks_.erase(chunk);
        } else {
            chunk->filled = 0;
            kept.splice(kept.end(), chunks_, chunk);
        }
    }
    start_ = position;
    if (!kept.empty()) {
        auto first = kept.begin();
        chunks_.splice(chunks_.end(), kept);
        if (!writing_) moveWrite(first);
    }
    cleanempty();
}

std::size_t Buffer::trailingempty() const {
    if (!writing_) return 0;
    std::size_t spare = write_->capacity - write_->filled;
    for (auto chunk = std::next(Chunks::const_iterator(write_)); chunk != chunks_.end(); ++chunk)
        spare += chunk->capacity;
    return spare;
}

void Buffer::cleanempty() {
    std::size_t spare = trailingempty();
    while (spare > sparelimit_ && chunks_.size() > 1) {
        auto last = std::prev(chunks_.end());
        if (last->filled != 0 || (writing_ && last == write_)) break;
        spare -= last->capacity;
        chunks_.erase(last);
    }
}

char* Buffer::buffer(std::size_t offset, std::size_t n) {
    if (offset > size_ || n > size_ - offset) return nullptr;
    if (n == 0) return empty_;
    auto chunk = chunks_.begin();
    std::size_t position = start_ + offset;
    while (position >= chunk->filled) {
        position -= chunk->filled;
        ++chunk;
    }
    while (chunk->filled - position < n) {
        auto next = std::next(chunk);
        while (next != chunks_.end() && next->filled == 0) ++next;
        if (next == chunks_.end()) return nullptr;
        std::size_t needed = chunk->filled + next->filled;
        if (needed > chunk->capacity) {
            // new storage; the consumed front of the first chunk is left behind
            std::size_t from = chunk == chunks_.begin() ? start_ : 0;
            std::size_t capacity = needed - from;
            auto data = std::make_unique_for_overwrite<char[]>(capacity);
            std::memcpy(data.get(), chunk->data.get() + from, chunk->filled - from);
            chunk->data = std::move(data);
            chunk->filled -= from;
            chunk->capacity = capacity;
            position -= from;
            if (from) start_ = 0;
        }
        std::memcpy(chunk->data.get() + chunk->filled, next->data.get(), next->filled);
        chunk->filled += next->filled;
        next->filled = 0;
    }
    return chunk->data.get() + position;
}

std::size_t Buffer::find(char c, std::size_t start) const {
    if (start >= size_) return npos;
    std::size_t base = 0;    // logical offset of the current chunk's first byte
    bool first = true;
    for (auto const& chunk : chunks_) {
        std::size_t from = first ? start_ : 0;
        first = false;
        std::size_t length = chunk.filled - from;
        if (start < base + length) {
            std::size_t skip = start > base ? start - base : 0;
            char const* begin = chunk.data.get() + from + skip;
            auto const* hit = static_cast<char const*>(std::memchr(begin, c, length - skip));
            if (hit) return base + skip + std::size_t(hit - begin);
        }
        base += length;
        if (base >= size_) break;
    }
    return npos;
}

std::size_t Buffer::find(void const* pattern, std::size_t start, std::size_t length) const {
    if (length == 0) return npos;
    auto const* bytes = static_cast<char const*>(pattern);
    if (length == 1) return find(bytes[0], start);
    for (std::size_t position = find(bytes[0], start); position != npos; position = find(bytes[0], position + 1)) {
        if (size_ - position < length) return npos;
        // compare across chunk boundaries
        Iterator it = begin();
        // move the iterator to the hit: walk whole chunks first
        std::size_t skip = position;
        while (it.chunk_ != it.end_) {
            std::size_t rest = it.chunk_->filled - it.offset_;
            if (skip < rest) {
                it.offset_ += skip;
                break;
            }
            skip -= rest;
            it.offset_ = it.chunk_->filled;
            it.normalize();
        }
        std::size_t i = 0;
        for (; i < length && *it == bytes[i]; ++i, ++it) {}
        if (i == length) return position;
    }
    return npos;
}

std::size_t Buffer::copyto(void* destination, std::size_t offset, std::size_t length) const {
    if (offset >= size_) return 0;
    if (length == 0 || length > size_ - offset) length = size_ - offset;
    auto* target = static_cast<char*>(destination);
    std::size_t copied = 0;
    std::size_t position = start_ + offset;
    for (auto const& chunk : chunks_) {
        if (copied == length) break;
        if (position >= chunk.filled) {
            position -= chunk.filled;
            continue;
        }
        std::size_t take = std::min(chunk.filled - position, length - copied);
        std::memcpy(target + copied, chunk.data.get() + position, take);
        copied += take;
        position = 0;
    }
    return copied;
}

int Buffer::copyto(iovec* slices, int max, std::size_t offset, std::size_t length) const {
    if (offset >= size_ || max <= 0) return 0;
    if (length == 0 || length > size_ - offset) length = size_ - offset;
    int count = 0;
    std::size_t covered = 0;
    std::size_t position = start_ + offset;
    for (auto const& chunk : chunks_) {
        if (covered == length || count == max) break;
        if (position >= chunk.filled) {
            position -= chunk.filled;
            continue;
        }
        std::size_t take = std::min(chunk.filled - position, length - covered);
        slices[count].iov_base = chunk.data.get() + position;
        slices[count].iov_len = take;
        ++count;
        covered += take;
        position = 0;
    }
    return count;
}

std::size_t Buffer::contiguous() const {
    if (size_ == 0) return 0;
    bool first = true;
    for (auto const& chunk : chunks_) {
        std::size_t from = first ? start_ : 0;
        first = false;
        if (chunk.filled > from) return chunk.filled - from;
    }
    return 0;
}

ssize_t Buffer::readfrom(int fd, std::size_t n) {
    iovec slices[64];
    int count = reserve(slices, 64, n);
    std::size_t covered = 0;
    for (int i = 0; i < count; ++i) covered += slices[i].iov_len;
    ssize_t result = ::readv(fd, slices, count);
    int error = errno;
    // give back what was not filled
    release(result < 0 ? covered : covered - std::size_t(result));
    errno = error;
    return result;
}

void Buffer::swap(Buffer& that) {
    // list iterators stay valid across the swap and follow their elements
    chunks_.swap(that.chunks_);
    std::swap(write_, that.write_);
    std::swap(writing_, that.writing_);
    std::swap(start_, that.start_);
    std::swap(size_, that.size_);
    std::swap(sparelimit_, that.sparelimit_);
    std::swap(chunksize_, that.chunksize_);
    std::swap(adaptive_, that.adaptive_);
}

Buffer::Iterator Buffer::begin() const { return Iterator(chunks_.begin(), chunks_.end(), start_); }

Buffer::Iterator Buffer::end() const { return Iterator(chunks_.end(), chunks_.end(), 0); }

} // namespace Tavolen::Network
