/*
 * Reads a record file in layers: RawInput walks the splits and delivers one block's content at a
 * time, Input joins the blocks into a continuous byte stream, and Record and Scalar decode that
 * stream. Input also tracks the split and the index within it, which together identify a record
 * and are looked up in the Removed list. RawInput and Input::read report by return value, positive
 * for data, 0 for the end and -1 for a failure, while Record and Scalar turn these into
 * exceptions. Reading a Record moves the shared position, so records come strictly in file order.
 */
#include "log/grindel/input.h"
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include "log/grindel/errors.h"
#include "log/grindel/layout.h"
#include "log/grindel/lz4.h"
#include "log/grindel/number.h"

namespace Grindel {

namespace {

using namespace Layout;
constexpr uint64_t headerSize = Layout::header;


// Decoded field by field rather than laid over the file's bytes: buffersize takes four bytes there
// but is widened here for the 64-bit arithmetic on sizes.
struct Header {
    unsigned char magic[4];
    uint64_t splitsize;
    uint64_t buffersize;
};

// the split header at an offset: EofError when the file ends inside it, SystemError
// for a failed seek or read, HeaderError for a wrong magic or an impossible size
Header readHeader(FILE* file, uint64_t start) {
    if (::fseeko(file, off_t(start), SEEK_SET) != 0) throw SystemError();
    unsigned char bytes[headerSize];
    size_t total = 0;
    // A read may return fewer bytes than asked for, so only a count of 0 ends the loop, and ferror
    // then tells an error from the end of the file.
    while (total < headerSize) {
        size_t count = ioread(file, bytes + total, headerSize - total);
        if (count == 0) {
            if (std::ferror(file)) throw SystemError();
            throw EofError();
        }
        total += count;
    }
    if (!validMagic(bytes)) throw HeaderError();
    Header header;
    std::memcpy(header.magic, bytes, 4);
    header.splitsize = Number<uint64_t, LittleEndian>(bytes + 8);
    header.buffersize = Number<uint32_t, LittleEndian>(bytes + 16);
    // a split always has room for its header and its end marker
    if (header.splitsize < headerSize + 8) throw HeaderError();
    return header;
}

// whether a split of that size starting there would end beyond 2^64: crafted sizes of
// consecutive splits could otherwise add up to an offset that wraps around to an earlier
// split, and the walk over the splits would never end
bool wraps(uint64_t start, uint64_t splitsize) { return splitsize > UINT64_MAX - start; }

// exactly size bytes of record data: EofError when fewer follow, SystemError on an error
void readExact(Input& input, void* data, unsigned long size) {
    // A size of 0, as for an empty string, reads nothing and succeeds.
    long count = input.read(data, size);
    if (count < 0) throw SystemError();
    if (static_cast<unsigned long>(count) < size) throw EofError();
}

// Lets a constructor check the handle inside its initializer list, before the delegated
// constructor sees it.
FILE* opened(FILE* file, char const* path, char const* mode) {
    if (!file) throw OpenError(errno, path, mode);
    return file;
}

} // namespace

// --- RawInput

RawInput::RawInput(FILE* file, unsigned long first, unsigned long count)
    : file_(file), removed_(file), end_(uint64_t(first) + count) {
    // The splits have no index, so the walk starts at the front and goes from header to header
    // until the first wanted split. With first = 2 and count = 1, end_ is 3, the headers of splits
    // 0, 1 and 2 are read, and position_ ends up just behind the third header. A file with fewer
    // splits gives EofError.
    if (::fseeko(file, 0, SEEK_SET) != 0) throw SystemError();
    if (count == 0) throw EofError();
    uint64_t start = 0;
    while (true) {
        if (start >= removed_.size()) throw EofError();
        Header found = readHeader(file, start);
        if (wraps(start, found.splitsize)) throw HeaderError();
        std::memcpy(magic_, found.magic, 4);
        buffersize_ = found.buffersize;
        position_ = start + headerSize;
        next_ = start + found.splitsize;
        if (split_ == first) return;
        start = next_;
        if (++split_ >= end_) throw EofError();
    }
}

// Makes the outcome permanent. After 0 the position is the end of the data, so later reads return
// 0 again; any other result sets it to 0, which read takes as failed. No real block can start at
// 0, since a split header comes first.
long RawInput::finalize(long result) {
    position_ = result == 0 ? removed_.size() : 0;
    return result;
}

// Moves to the next split of the range: positive when there is one, 0 at the end, -1 for a
// failure. No member changes until the new header has been accepted.
long RawInput::nextsplit() {
    if (split_ + 1 >= end_ || next_ >= removed_.size()) return 0;
    Header found{};
    try {
        found = readHeader(file_.get(), next_);
    } catch (SystemError const&) {
        return -1;
    } catch (ReadError const&) {
        // A truncated or malformed header after a good split counts as the end of the data, not as
        // a failure.
        return 0;
    }
    // a size that wraps the offset is no split: the read ends with an error
    if (wraps(next_, found.splitsize)) return -1;
    ++split_;
    position_ = next_ + headerSize;
    next_ = next_ + found.splitsize;
    // The buffer size only grows, so a later split with a smaller value does not lower the limit
    // used by decompress.
    buffersize_ = std::max(buffersize_, found.buffersize);
    std::memcpy(magic_, found.magic, 4);
    return long(std::min<uint64_t>(found.splitsize, uint64_t(LONG_MAX)));
}

bool RawInput::decompress() {
    // no more than the split's buffer, and no more than LZ4 can make of the payload
    uint64_t bound = 255 * uint64_t(block_.size()) + 64;
    // For a block of 100 bytes the bound is 25564; a buffersize_ of 16384 then gives a limit of
    // 16384.
    uint64_t limit = std::min<uint64_t>(buffersize_, bound);
    content_.clear();
    content_.reserve(limit);
    int result = uncompress(block_.data(), content_.data(), block_.size(), limit);
    if (result >= 0) {
        content_.resize(size_t(result));
        return true;
    }
    // One more try with twice the room, for a block larger than its split announced. With a
    // capacity of 16384 and a bound of 25564 the second try gets 25564 bytes. When the first limit
    // had already reached the bound, more room cannot help and the block is given up.
    uint64_t doubled = std::min<uint64_t>(2 * std::max<uint64_t>(content_.capacity(), 1), bound);
    if (doubled <= limit) return false;
    Buffer larger(doubled);
    result = uncompress(block_.data(), larger.data(), block_.size(), doubled);
    if (result < 0) return false;
    larger.resize(size_t(result));
    content_ = std::move(larger);
    return true;
}

// Delivers the next block that has content. Empty and undecodable blocks are skipped inside the
// loop, because a returned 0 would mean the end to the caller.
long RawInput::read() {
    if (position_ == 0) return -1;
    uint64_t datasize = removed_.size();
    FILE* file = file_.get();
    try {
        while (true) {
            if (position_ >= datasize) return finalize(0);
            block_.clear();
            content_.clear();
            compressed_ = false;
            // position_ decides where to read, not the file's own position: the seek also steps
            // over the block checksum, which is counted below but not read.
            if (::fseeko(file, off_t(position_), SEEK_SET) != 0) throw SystemError();
            unsigned char word[4];
            size_t got = 0;
            while (got < 4) {
                size_t count = ioread(file, word + got, 4 - got);
                if (count == 0) {
                    if (std::ferror(file)) throw SystemError();
                    throw EofError();
                }
                got += count;
            }
            position_ += 4;
            uint32_t value = Number<uint32_t, LittleEndian>(word);
            // The marker closes a split; the loop then goes on with the first block of the next
            // one, if the range has one.
            if (value == endMarker) {
                long result = nextsplit();
                if (result <= 0) return finalize(result);
                continue;
            }
            uint32_t length = value & lengthBits;
            // An empty block is just its length word, so only those 4 bytes are passed.
            if (length == 0) continue;
            // never more than the file holds
            uint64_t wanted = std::min<uint64_t>(length, datasize > position_ ? datasize - position_ : 0);
            // The length comes from the file, so the reservation is capped by what is left: a
            // block claiming 1000 bytes with 300 remaining reserves 300. Its position still
            // advances by the full 1004, and the next pass finds the end.
            block_.reserve(size_t(wanted));
            size_t read = 0;
            while (read < wanted) {
                size_t count = ioread(file, block_.data() + read, size_t(wanted - read));
                if (count == 0) {
                    if (std::ferror(file)) throw SystemError();
                    break;
                }
                read += count;
            }
            block_.resize(read);
            // the rest of a short payload and the block checksum (not checked)
            position_ += length + 4;
            // A stored block is delivered as it is, with compressed_ left false.
            if (value & storedBit) {
                if (block_.empty()) continue;
                return long(block_.size());
            }
            if (!decompress() || content_.empty()) continue;
            compressed_ = true;
            return long(content_.size());
        }
    } catch (ReadError const&) {
        // A file that breaks off inside a length word ends quietly, like a regular end; only
        // system errors become -1.
        return finalize(0);
    } catch (SystemError const&) {
        return finalize(-1);
    }
}

// The traversal moves the file position, so it is saved and put back. If that fails, the whole
// input is marked as failed and later reads return -1.
long RawInput::removals(std::function<void(Identifier const&)> const& function) {
    off_t here = ::ftello(file_.get());
    long result = removed_.traverse(file_.get(), function);
    if (result < 0 || here < 0 || ::fseeko(file_.get(), here, SEEK_SET) != 0) return finalize(-1);
    return result;
}

bool RawInput::remove(Identifier const& identifier) {
    off_t here = ::ftello(file_.get());
    // The restoring seek comes last in the condition, after the entry has been added.
    if (!removed_.add(file_.get(), identifier) || here < 0 || ::fseeko(file_.get(), here, SEEK_SET) != 0) {
        finalize(-1);
        return false;
    }
    return true;
}

bool RawInput::flush() { return ioflush(file_.get()) == 0; }

// --- Removed

Removed::Removed(RawInput& input) {
    // The identifiers are gathered once, at construction, so that contains needs no file access.
    if (input.removals([this](Identifier const& identifier) { identifiers_.push_back(identifier); }) < 0)
        throw SystemError();
}

bool Removed::contains(Identifier const& identifier) const {
    // A linear search, made once for each record read.
    return std::find(identifiers_.begin(), identifiers_.end(), identifier) != identifiers_.end();
}

// --- Input

Input::Input(std::string const& path, unsigned long first, unsigned long count) : Input(path.c_str(), first, count) {}

Input::Input(char const* path, unsigned long first, unsigned long count)
    : Input(opened(ioopen(path, "r"), path, "r"), first, count) {}

Input::Input(int directory, char const* path, unsigned long first, unsigned long count)
    : Input(opened(ioopen(directory, path), path, "r"), first, count) {}

Input::Input(FILE* file, unsigned long first, unsigned long count) {
    try {
        raw_ = std::make_unique<RawInput>(file, first, count);
    } catch (std::bad_alloc const&) {
        std::fclose(file);
        throw;
    }
    // Built after raw_, whose file it reads, and before any Record can ask whether it was removed.
    removed_ = std::make_unique<Removed>(*raw_);
}

// Makes sure that an unread byte is at hand, loading a block if needed; false means the end or a
// failure, which the caller must tell apart. Indexes count within a split, so entering a new one
// starts again at 0.
bool Input::valid() {
    while (offset_ >= raw_->size()) {
        uint32_t before = raw_->split();
        if (raw_->read() <= 0) return false;
        offset_ = 0;
        if (raw_->split() != before) index_ = 0;
    }
    return true;
}

// Copies across block borders: for 8 bytes with 3 left in the block, it takes 3, loads the next
// block and takes 5. A result below size means that the data ended.
long Input::read(void* data, unsigned long size) {
    auto* out = static_cast<char*>(data);
    unsigned long copied = 0;
    while (copied < size) {
        size_t available = raw_->size() > offset_ ? raw_->size() - offset_ : 0;
        if (available == 0) {
            long result = raw_->read();
            if (result == 0) break;
            if (result < 0) return -1;
            offset_ = 0;
            continue;
        }
        size_t take = std::min<size_t>(available, size - copied);
        std::memcpy(out + copied, raw_->content() + offset_, take);
        offset_ += take;
        copied += take;
    }
    return long(copied);
}

// Advances the index after a record. If the block is used up, the next one is loaded at once to
// see whether the split changes: index 7 is followed by 8 in the same split, but by 0 in a new
// one. At the end or on a failure the index stays.
uint32_t Input::proceed() {
    if (offset_ < raw_->size()) return ++index_;
    uint32_t before = raw_->split();
    if (raw_->read() <= 0) return index_;
    offset_ = 0;
    if (raw_->split() == before) return ++index_;
    return index_ = 0;
}

unsigned long Input::seek(unsigned long count) {
    unsigned long skipped = 0;
    // Skipping means reading each record in full, as records carry no total length. Any exception,
    // the regular Eof included, ends the loop, and only completely read records are counted.
    try {
        while (skipped < count) {
            Record record(*this);
            ++skipped;
        }
    } catch (...) {
    }
    return skipped;
}

// The largest count runs to the end, so the result is the number of records that could still be
// read.
unsigned long Input::seek() { return seek(~0ul); }

// --- reading records

Scalar::Scalar(Input& input) {
    unsigned char byte;
    readExact(input, &byte, 1);
    // The type byte decides how many bytes follow, and numbers are big-endian here, unlike in the
    // split headers: 00 00 01 00 is the int32 256.
    switch (findtype(byte)) {
    case Int32: {
        char bytes[4];
        readExact(input, bytes, 4);
        value_.int32 = Number<int32_t, BigEndian>(bytes);
        type_ = Int32;
        break;
    }
    case Int64:
    case Double: {
        char bytes[8];
        readExact(input, bytes, 8);
        // Both types are read as the same eight bytes; only type_ tells them apart.
        value_.int64 = Number<int64_t, BigEndian>(bytes);
        type_ = findtype(byte);
        break;
    }
    case String: {
        char bytes[8];
        readExact(input, bytes, 8);
        uint64_t length = Number<uint64_t, BigEndian>(bytes);
        // Checked before the allocation, so that a damaged length cannot ask for an arbitrary
        // amount of memory.
        if (length > maximumString) throw InvalidError();
        char* text = static_cast<char*>(std::malloc(size_t(length) + 1));
        if (!text) throw std::bad_alloc();
        try {
            readExact(input, text, length);
        } catch (...) {
            // The destructor does not run when a constructor throws, so the text must be freed
            // here until value_ holds it.
            std::free(text);
            throw;
        }
        // The terminator lies in the extra byte and is not part of length_.
        text[length] = 0;
        value_.string = text;
        type_ = String;
        length_ = length;
        break;
    }
    // Other types have no payload, and nothing more is read for them.
    default: break;
    }
}

Record::Record(Input& input) : kind_(0) {
    if (input.failed()) throw SystemError();
    if (!input.valid()) {
        // valid returns false for an end and for a failure alike, so the failure is ruled out
        // before the regular Eof is thrown.
        if (input.failed()) throw SystemError();
        throw Eof();
    }
    // Taken only after valid, which may have moved on to a new split and reset the index.
    identifier_ = Identifier(input.split(), input.index());
    removed_ = input.removed().contains(identifier_);
    char head[8];
    readExact(input, head, 8);
    kind_ = Number<uint32_t, BigEndian>(head);
    uint32_t count = Number<uint32_t, BigEndian>(head + 4);
    if (count > maximumScalars) throw InvalidError();
    // The reservation stops at 1024 however large the count is; beyond that the vector grows only
    // as scalars really arrive.
    scalars_.reserve(std::min<uint32_t>(count, 1024));
    for (uint32_t i = 0; i < count; ++i) add(Scalar(input));
    // the record's own split says whether a checksum follows, not the split that
    // counting may move on to
    bool checksums = input.checksums();
    // Counts on for the next record; this one's identifier was taken above and is not affected.
    input.proceed();
    if (checksums) {
        char sum[4];
        readExact(input, sum, 4);
        checksum_ = Number<uint32_t, BigEndian>(sum);
    }
}

// --- Metadata

Metadata::Metadata(char const* path) {
    FP file(ioopen(path, "r"));
    if (!file.get()) throw OpenError(errno, path, "r");
    // A temporary made from the open file does the counting, and only its result is kept.
    splits_ = Metadata(file.get()).splits();
}

Metadata::Metadata(FILE* file) {
    // every split starts inside the file: the offsets only grow, up to its size
    uint64_t size = Filesize(file);
    uint64_t start = 0;
    while (true) {
        Header found{};
        try {
            found = readHeader(file, start);
        } catch (ReadError const&) {
            // The first header must be good, or the error goes to the caller; a bad one later just
            // ends the count. A SystemError is no ReadError and passes through in either case.
            if (splits_ > 0) break;
            throw;
        }
        ++splits_;
        // The wrap test comes first so that the sum is exact. In a file of 300 bytes with splits
        // of 100, the starts are 0, 100 and 200, and 200 + 100 reaches the size: 3 splits. A last
        // split that is cut short still counts.
        if (wraps(start, found.splitsize) || start + found.splitsize >= size) break;
        start += found.splitsize;
    }
}

} // namespace Grindel
