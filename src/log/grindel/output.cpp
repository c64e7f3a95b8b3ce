/*
 * Gathers records in a buffer, writes it as checksummed blocks and groups these into splits. When
 * a record no longer fits, add commits the buffer; commit chooses packed or stored bytes and moves
 * to the next split if needed, and write puts the block at position_, over the previous end
 * marker. base_ is the running checksum before the buffer's block and current_ the one after it,
 * so a flushed block can be rewritten as the buffer grows. Opening a file restores this state from
 * its last split; closing puts the removal trailer back and cuts what follows.
 */
#include "log/grindel/output.h"
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include "log/grindel/crc32.h"
#include "log/grindel/errors.h"
#include "log/grindel/layout.h"
#include "log/grindel/lz4.h"
#include "log/grindel/number.h"

namespace Grindel {

namespace {

using namespace Layout;
constexpr uint64_t headerSize = Layout::header;


bool seek(FILE* file, uint64_t offset) { return ::fseeko(file, off_t(offset), SEEK_SET) == 0; }

// reads exactly size bytes at an offset: the number read (fewer at the end of the
// file); SystemError for a failed seek or read
size_t readAt(FILE* file, uint64_t offset, void* data, size_t size) {
    if (!seek(file, offset)) throw SystemError();
    size_t total = 0;
    // ioread may return fewer bytes than asked for, so only a count of 0 ends the loop.
    while (total < size) {
        size_t count = ioread(file, static_cast<char*>(data) + total, size - total);
        if (count == 0) {
            if (std::ferror(file)) throw SystemError();
            break;
        }
        total += count;
    }
    return total;
}

// Covers the header word as well as the payload, so a damaged length or stored bit shows up too.
uint32_t checksumOf(uint32_t word, char const* data, size_t length) {
    char bytes[4];
    Number<uint32_t, LittleEndian>(word).write(bytes);
    return crc32(data, length, crc32_1byte(bytes, 4));
}

// Seeds the CRC with the previous value, which makes the result depend on the order of the blocks.
// The first seed of a split is its header checksum.
uint32_t chain(uint32_t previous, uint32_t checksum) {
    char bytes[4];
    Number<uint32_t, LittleEndian>(checksum).write(bytes);
    return crc32_1byte(bytes, 4, previous);
}

// whether a block's content is a run of whole records
bool wholeRecords(char const* data, size_t size, bool checksums) {
    // A record is 8 bytes with the scalar count in the last 4, then the scalars, then 4 checksum
    // bytes if enabled. One Int32 and a string of 5 bytes take 8 + 5 + (9 + 5) = 27 bytes, or 31
    // with the checksum.
    size_t offset = 0;
    while (offset < size) {
        if (size - offset < 8) return false;
        uint32_t count = Number<uint32_t, BigEndian>(data + offset + 4);
        if (count > maximumScalars) return false;
        offset += 8;
        for (uint32_t i = 0; i < count; ++i) {
            if (offset >= size) return false;
            switch (Scalar::findtype(static_cast<unsigned char>(data[offset]))) {
            case Scalar::Int32: offset += 5; break;
            case Scalar::Int64:
            case Scalar::Double: offset += 9; break;
            case Scalar::String: {
                if (size - offset < 9) return false;
                uint64_t length = Number<uint64_t, BigEndian>(data + offset + 1);
                // Compared by subtraction, since adding a huge stored length to offset could wrap
                // around.
                if (length > size - offset - 9) return false;
                offset += 9 + length;
                break;
            }
            default:
                // a stored type above 4 is one byte, as null
                offset += 1;
            }
            if (offset > size) return false;
        }
        if (checksums) offset += 4;
        if (offset > size) return false;
    }
    return true;
}

// the stream of a writer whose construction fails is closed
RawRemoved removedOf(FILE* file) {
    try {
        return RawRemoved(file);
    } catch (...) {
        if (file) std::fclose(file);
        throw;
    }
}

} // namespace

// --- Settings

Settings::Settings(unsigned long splitsize, unsigned long buffersize)
    : splitsize_(std::max<uint64_t>(splitsize, minimumSplit)),
      buffersize_(std::min<uint64_t>(buffersize, splitsize_ - 40)) {}

// --- Blocks

Blocks::Blocks(unsigned long splitsize, Record const& record, bool checksum, unsigned long capacity) {
    // 32 is the split header (24) plus the end marker with its checksum (8). All pieces must share
    // one split: 1000 bytes with a capacity of 400 and nothing compressible give 408 + 408 + 208 =
    // 1024, which fits the 1032 of a 1064 byte split.
    uint64_t limit = splitsize > 32 ? splitsize - 32 : 0;
    // A capacity of 0 would keep the loop below from advancing.
    if (capacity == 0) throw SizeError();
    Buffer whole(record.size() + 4);
    whole.append(record, checksum);
    for (size_t offset = 0; offset < whole.size(); offset += capacity) {
        if (total_ > limit) throw SizeError();
        size_t length = std::min<size_t>(capacity, whole.size() - offset);
        Buffer piece(length);
        int result = Grindel::compress(whole.data() + offset, piece.data(), length, length);
        // The output limit equals the input length, so a piece that does not shrink is stored as
        // it is.
        bool packed = result > 0 && size_t(result) < length;
        if (packed) piece.resize(size_t(result));
        else piece.append(whole.data() + offset, length);
        total_ += 8 + piece.size();
        if (total_ > limit) throw SizeError();
        pieces_.push_back(std::move(piece));
        compressed_.push_back(packed);
    }
}

// --- RawOutput

RawOutput::RawOutput(FILE* file, Settings const& settings) : RawOutput(file, settings, removedOf(file)) {}

// If the body throws, file_ closes the stream, but the destructor does not run, so neither commit
// nor close touches the file.
RawOutput::RawOutput(FILE* file, Settings const& settings, RawRemoved const& removed)
    : file_(file), splitsize_(settings.splitsize()), capacity_(settings.buffersize()) {
    // the trailer, written back when the file is closed
    if (removed.trailer() > 0) {
        // Read into memory now because new blocks will be written over the place where the trailer
        // stands.
        footer_.resize(removed.trailer());
        if (!seek(file, removed.size())) throw SystemError();
        size_t count = std::fread(footer_.data(), 1, footer_.size(), file);
        if (count == 0) throw EofError();
        footer_.resize(count);
    }
    if (!seek(file, 0)) throw SystemError();
    if (removed.size() == 0) {
        records_.reserve(capacity_);
        truncate(0);
        return;
    }
    reopen(removed.size());
}

// one complete block of the last split, as the walk found it
struct RawOutput::Walked {
    uint64_t offset;
    uint32_t word;
    uint32_t checksum;
    // Running checksums on either side of this block; reopen needs both to continue or replace it.
    uint32_t before;
    uint32_t after;
};

// Rebuilds the writer's state from the last split. With splits of 1064 bytes and 2500 bytes of
// data, the walk passes 0 and 1064 and stops at 2128, because 3192 reaches the end. Split size,
// buffer size and the checksum flag then come from that header and replace the settings, as one
// split has to stay uniform.
void RawOutput::reopen(uint64_t datasize) {
    FILE* file = file_.get();
    // the last split: the first whose range reaches the end of the data
    unsigned char header[headerSize];
    uint64_t offset = 0;
    while (true) {
        if (readAt(file, offset, header, headerSize) < headerSize) throw HeaderError();
        if (!validMagic(header)) throw HeaderError();
        uint64_t size = Number<uint64_t, LittleEndian>(header + 8);
        if (size == 0 || offset + size >= datasize) break;
        offset += size;
    }
    start_ = offset;
    uint64_t size = Number<uint64_t, LittleEndian>(header + 8);
    if (size == 0) {
        // a split that cannot be continued: restarted with the settings
        records_.reserve(capacity_);
        truncate(int64_t(start_));
        // No header is written yet for a later split. Counting the file as sealed at start_ keeps
        // close from adding an end marker there if no record follows.
        if (start_ > 0) end_ = start_, sealed_ = true;
        return;
    }
    uint64_t buffersize = Number<uint32_t, LittleEndian>(header + 16);
    // what the writer itself never writes cannot be continued
    if (size < minimumSplit || buffersize == 0 || buffersize > size - 40) throw HeaderError();
    splitsize_ = size;
    capacity_ = buffersize;
    checksums_ = (header[0] & 1) == 0;
    base_ = current_ = Number<uint32_t, LittleEndian>(header + 20);
    records_.reserve(capacity_);

    // the complete blocks of the split
    std::vector<Walked> blocks;
    uint64_t position = start_ + headerSize;
    uint64_t limit = std::min(datasize, start_ + splitsize_);
    bool marked = false;
    while (position + 4 <= limit) {
        unsigned char word[4];
        if (readAt(file, position, word, 4) < 4) break;
        uint32_t value = Number<uint32_t, LittleEndian>(word);
        if (value == endMarker) {
            marked = true;
            break;
        }
        uint32_t length = value & lengthBits;
        // A word with length 0 is stepped over alone, with no payload or checksum behind it.
        if (length == 0) {
            position += 4;
            continue;
        }
        // A block that runs past the data was cut off; the walk ends before it and its space is
        // used again.
        if (position + 8 + length > limit) break;
        unsigned char sum[4];
        if (readAt(file, position + 4 + length, sum, 4) < 4) break;
        uint32_t checksum = Number<uint32_t, LittleEndian>(sum);
        blocks.push_back({position, value, checksum, current_, chain(current_, checksum)});
        base_ = current_;
        current_ = blocks.back().after;
        position += 8 + length;
    }
    // The end marker takes 8 bytes, its word and the final running checksum.
    end_ = marked ? position + 8 : position;
    sealed_ = marked;
    uint64_t walked = position;

    // the last block that is whole is reloaded; one whose checksum is wrong (torn by
    // a crash while it was rewritten) counts as cut and is written over
    while (!blocks.empty()) {
        Walked const& block = blocks.back();
        uint32_t length = block.word & lengthBits;
        Buffer payload(length);
        payload.resize(readAt(file, block.offset + 4, payload.data(), length));
        if (payload.size() == length && checksumOf(block.word, payload.data(), length) == block.checksum) {
            bool loaded = false;
            records_.clear();
            if (block.word & storedBit) {
                if (length <= capacity_) {
                    records_.append(payload.data(), length);
                    loaded = true;
                }
            } else {
                // The limit is the buffer's capacity, so content that unpacks to more gives a
                // negative result and is not loaded.
                int result = Grindel::uncompress(payload.data(), records_.data(), length, capacity_);
                if (result >= 0) {
                    records_.resize(size_t(result));
                    loaded = true;
                }
            }
            if (loaded && wholeRecords(records_.data(), records_.size(), checksums_)) {
                // The whole buffer is already on file. position_ goes back to the block's start,
                // so the next commit with more records rewrites this block instead of adding one.
                flushed_ = records_.size();
                position_ = block.offset;
                base_ = block.before;
                current_ = block.after;
                // the end marker after the block, when the file has it
                sealed_ = block.offset + 8 + length == walked && marked;
                end_ = sealed_ ? walked + 8 : block.offset + 8 + length;
                return;
            }
            // a block that cannot be continued stays as it is; new records follow it
            records_.clear();
            flushed_ = 0;
            position_ = block.offset + 8 + length;
            base_ = current_ = block.after;
            sealed_ = position_ == walked && marked;
            end_ = sealed_ ? position_ + 8 : position_;
            if (!seek(file, position_)) throw SystemError();
            return;
        }
        blocks.pop_back();
    }
    // no complete block: the split starts again
    records_.clear();
    truncate(int64_t(start_));
    if (start_ > 0) end_ = start_, sealed_ = true;
}

// A destructor must not throw, so errors end here unreported; a caller who has to know about them
// calls flush first. Closing is tried even when the commit threw.
RawOutput::~RawOutput() {
    try {
        commit();
    } catch (...) {
    }
    try {
        close();
    } catch (...) {
    }
}

// Must run whenever records_ changes, or size and commit would work with the previous content. A
// projected_ of 0 means not computed.
void RawOutput::invalidate() const {
    projected_ = 0;
    compressedValid_ = false;
    compressed_.clear();
}

// Room for block framing and payload, leaving 8 bytes for the end marker. At the start of a split
// the header is still to come, hence 32: for 1064 bytes that is 1032, the same as 1064 - 24 - 8
// once the header is written.
uint64_t RawOutput::available() const {
    if (position_ == start_) return splitsize_ - 32;
    uint64_t end = start_ + splitsize_;
    return end > position_ + 8 ? end - position_ - 8 : 0;
}

unsigned long RawOutput::compress() const {
    if (compressedValid_) return compressed_.size();
    compressed_.reserve(records_.size());
    int result = Grindel::compress(records_.data(), compressed_.data(), records_.size(), records_.size());
    // Size 0 records that compression did not pay off; compressedValid_ tells this from not having
    // tried.
    compressed_.resize(result > 0 ? size_t(result) : 0);
    compressedValid_ = true;
    return compressed_.size();
}

long RawOutput::add(Record const& record) {
    if (!open()) return -1;
    uint64_t n = record.size() + (checksums_ ? 4 : 0);
    invalidate();
    if (records_.size() + n <= capacity_) {
        records_.append(record, checksums_);
        return long(n);
    }
    if (n <= capacity_) {
        if (commit() < 0) return -1;
        // The committed block is final now, so its closing checksum becomes the starting one of
        // the next block.
        base_ = current_;
        flushed_ = 0;
        records_.clear();
        invalidate();
        records_.append(record, checksums_);
        return long(n);
    }
    // larger than the buffer: pieces of a buffer each, one block per piece
    try {
        // Built before the commit, so a record that cannot fit into one split is refused with 0
        // while the buffer still holds its records.
        Blocks blocks(splitsize_, record, checksums_, capacity_);
        if (commit() < 0) return -1;
        base_ = current_;
        records_.clear();
        flushed_ = 0;
        invalidate();
        // Moves on unless every piece fits here, as a record is not spread over two splits. The
        // header is left to the first write.
        if (available() < blocks.total() && !nextsplit(false)) {
            close();
            return -1;
        }
        uint64_t position = position_;
        uint32_t base = base_;
        for (size_t i = 0; i < blocks.pieces().size(); ++i) {
            Buffer const& piece = blocks.pieces()[i];
            if (write(piece.data(), piece.size(), blocks.compressed()[i]) == 0) {
                // Position and running checksum go back to their values before the first piece, so
                // a record written in part does not count.
                base_ = current_ = base;
                if (position_ != position) {
                    position_ = position;
                    if (seek(file_.get(), position)) writefooter();
                }
                close();
                return -1;
            }
            base_ = current_;
        }
        return long(n);
    } catch (std::exception const&) {
        return 0;
    }
}

long RawOutput::commit() {
    if (!open()) return -1;
    if (records_.empty()) return 0;
    unsigned long c = compress();
    bool packed = c != 0 && c < records_.size();
    // Nothing was added since the last flush, so the block on file stands and only position_ moves
    // past it.
    if (flushed_ == records_.size()) {
        long length = long((packed ? c : records_.size()) + 8);
        position_ += uint64_t(length);
        return length;
    }
    if (!fits(packed ? c : records_.size())) {
        // no next split: a failure, the records stay in the buffer
        if (!nextsplit(false)) return -1;
        // nextsplit may have dropped flushed records from the buffer, so the earlier compressed
        // bytes no longer match it.
        c = compress();
        packed = c != 0 && c < records_.size();
    }
    if (packed) return flushed(write(compressed_.data(), c, true));
    return flushed(write(records_.data(), records_.size(), false));
}

// Turns the 0 that write returns on failure into the -1 that commit reports; flushed_ moves only
// on success.
long RawOutput::flushed(long result) {
    if (result == 0) return -1;
    flushed_ = records_.size();
    return result;
}

bool RawOutput::flush(bool sync) {
    long result = commit();
    if (result < 0) return false;
    // Steps back to the start of the block just written, so later records join it. A stored buffer
    // of 300 bytes at 24 moves position_ to 332 and back to 24; the next commit writes the longer
    // block over it.
    position_ -= uint64_t(result);
    if (sync && ioflush(file_.get()) != 0) {
        close();
        return false;
    }
    return true;
}

long RawOutput::write(char const* data, unsigned long length, bool compressed) {
    FILE* file = file_.get();
    if (!file) return 0;
    // Has to come first: writing the header moves position_ by 24 and sets base_, which the seek
    // and the checksum chain below depend on.
    if (position_ == start_ && !writeheader()) return 0;
    if (!seek(file, position_)) return 0;
    uint32_t word = uint32_t(length) | (compressed ? 0 : storedBit);
    char head[4], sum[4];
    Number<uint32_t, LittleEndian>(word).write(head);
    uint32_t checksum = checksumOf(word, data, length);
    Number<uint32_t, LittleEndian>(checksum).write(sum);
    size_t written = iowrite(file, head, 4);
    if (written == 4) written += length ? iowrite(file, data, length) : 0;
    if (written == 4 + length) written += iowrite(file, sum, 4);
    if (written < length + 8) {
        if (written > 0 && seek(file, position_)) {
            // Cancels a block written in part by placing an end marker at its start, with the
            // running checksum from before it.
            current_ = base_;
            writefooter();
        }
        return 0;
    }
    position_ += length + 8;
    current_ = chain(base_, checksum);
    // position_ stays in front of this marker, so the next block overwrites it.
    writefooter();
    return long(length + 8);
}

bool RawOutput::nextsplit(bool header) {
    FILE* file = file_.get();
    if (!file || !seek(file, start_ + splitsize_)) return false;
    // If 7 of 10 buffered records were flushed, these 7 remain in the old split and just the other
    // 3 move on.
    if (flushed_ > 0) {
        // those records stay in the final block of the old split
        records_.shift(flushed_);
        flushed_ = 0;
        invalidate();
    }
    start_ = position_ = start_ + splitsize_;
    if (!header) return true;
    if (!writeheader()) return false;
    writefooter();
    return true;
}

bool RawOutput::writeheader() {
    FILE* file = file_.get();
    if (!file || !seek(file, position_)) return false;
    char header[headerSize];
    // the flags byte tells whether the records of the split carry checksums
    header[0] = char(checksums_ ? 0 : 1);
    std::memcpy(header + 1, "GRN", 3);
    Number<uint32_t, LittleEndian>(lz4version()).write(header + 4);
    Number<uint64_t, LittleEndian>(splitsize_).write(header + 8);
    Number<uint32_t, LittleEndian>(uint32_t(capacity_)).write(header + 16);
    // Covers the 20 bytes before it and starts the checksum chain of the split.
    uint32_t checksum = crc32_1byte(header, 20);
    Number<uint32_t, LittleEndian>(checksum).write(header + 20);
    size_t written = iowrite(file, header, headerSize);
    if (written == headerSize) {
        position_ += headerSize;
        base_ = current_ = checksum;
        return true;
    }
    if (written > 0) seek(file, position_);
    return false;
}

// Writes at the current stream position, so callers seek first or have just finished a block or
// header. end_ is where the marker ends, and close cuts the file by it.
void RawOutput::writefooter() {
    FILE* file = file_.get();
    if (!file) return;
    char footer[8];
    Number<uint32_t, LittleEndian>(endMarker).write(footer);
    Number<uint32_t, LittleEndian>(current_).write(footer + 4);
    if (iowrite(file, footer, 8) == 8) {
        off_t here = ::ftello(file);
        if (here > 0) end_ = uint64_t(here);
        sealed_ = true;
    }
}

// Moves the writer and cuts nothing itself; the file gets its new length in close. At offset 0
// header and marker are written at once, which makes an empty file 32 bytes long.
void RawOutput::truncate(int64_t offset) {
    if (!seek(file_.get(), uint64_t(std::max<int64_t>(offset, 0)))) throw SystemError();
    start_ = position_ = uint64_t(std::max<int64_t>(offset, 0));
    if (offset <= 0) {
        if (!writeheader()) throw SystemError();
        writefooter();
    }
}

// The length the file would have if committed now, without the removal trailer. From position_
// 900, a payload of 100 gives 900 + 100 + 16 = 1016, the 16 being block framing and end marker.
uint64_t RawOutput::size() const {
    if (projected_) return projected_;
    if (records_.empty()) return projected_ = position_ + 8;
    unsigned long c = compress();
    uint64_t b = c != 0 && c < records_.size() ? c : records_.size();
    // The block would open the next split: with a split of 1064 at 0 and a payload of 300, that is
    // 1064 + 40 + 300 = 1404.
    if (!fits(b)) return projected_ = start_ + splitsize_ + 40 + b;
    return projected_ = position_ + b + 16 + (position_ == start_ ? headerSize : 0);
}

bool RawOutput::close() {
    FILE* file = file_.get();
    if (!file) return false;
    // the trailer after the last end marker, and nothing after it: stale bytes of an
    // earlier, longer state would otherwise stay where readers look for a trailer
    // a file whose last block lost what followed it gets its end marker back
    if (!sealed_ && end_ > 0 && seek(file, end_)) writefooter();
    uint64_t end = end_;
    if (seek(file, end)) {
        size_t done = 0;
        while (done < footer_.size()) {
            size_t count = std::fwrite(footer_.data() + done, 1, footer_.size() - done, file);
            if (count == 0) break;
            done += count;
        }
        end += done;
        // The length is cut only after a successful flush, since ftruncate works on the descriptor
        // and does not see bytes still in the stream's buffer.
        if (ioflush(file) == 0 && end > 0) {
            int result = ::ftruncate(::fileno(file), off_t(end));
            (void)result;
        }
    }
    file_.close();
    return true;
}

// --- Output

Output::Output(char const* path, Settings const& settings, bool truncate) {
    char const* mode = truncate ? "w+" : "r+";
    FILE* file = ioopen(path, mode);
    // r+ keeps existing content but does not create a file, so a missing one is opened again with
    // w+.
    if (!file && !truncate && errno == ENOENT) file = ioopen(path, mode = "w+");
    if (!file) throw OpenError(errno, path, mode);
    raw_ = std::make_unique<RawOutput>(file, settings);
}

Output::~Output() = default;

// The first failure is final: failed_ makes later calls return false without touching the file.
// Both 0 and -1 from the raw writer count as failure.
bool Output::add(Record const& record) {
    if (failed_) return false;
    try {
        if (raw_->add(record) > 0) return true;
    } catch (...) {
    }
    failed_ = true;
    return false;
}

bool Output::flush() {
    if (failed_) return false;
    try {
        if (raw_->flush(true)) return true;
    } catch (...) {
    }
    failed_ = true;
    return false;
}

} // namespace Grindel
