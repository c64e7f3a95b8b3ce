/*
 * Deflates and inflates byte streams with zlib, passing the output on in blocks of at most 4096
 * bytes. Input goes from process() through feed(), which sets the stream's input fields, to run(),
 * which supplies output space and loops until zlib stalls. After a failed reset() open_ is false,
 * and process() and flush() do nothing. The next stage must outlive the filter, because
 * destructors still write to it.
 */
#include "mime/filter/gzip.h"
#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include "dynamic/zlib.h"

namespace Tavolen::Filter {

namespace {

constexpr std::size_t blockSize = 4096;

int openDeflate(z_stream_s* stream, bool raw) {
    // Null allocator fields make zlib use its own default allocation, and a null msg lets fail()
    // tell whether zlib left a text.
    std::memset(stream, 0, sizeof *stream);
    // A negative window size means raw deflate without header or checksum; 31 is the 15-bit window
    // (32 KiB) plus 16, which selects the gzip format.
    return Zlib::macroDeflateInit2(stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, raw ? -15 : 31, 8, Z_DEFAULT_STRATEGY);
}

int openInflate(z_stream_s* stream, bool raw) {
    std::memset(stream, 0, sizeof *stream);
    return Zlib::macroInflateInit2(stream, raw ? -15 : 31);
}

[[noreturn]] void fail(z_stream_s const* stream, char const* fallback) {
    throw std::runtime_error(stream->msg ? stream->msg : fallback);
}

// hands the bytes to the stream in pieces its counter can hold, running it on each,
// until all are taken, a run takes none, or `done` says the stream wants no more;
// gives what the runs wrote on
template <typename Run, typename Done>
std::size_t feed(z_stream_s* stream, char const* data, std::size_t size, Run run, Done done) {
    std::size_t total = 0;
    while (size > 0 && !done()) {
        // avail_in is an unsigned int, so a larger size has to be cut into pieces.
        auto piece = static_cast<unsigned>(std::min<std::size_t>(size, UINT_MAX));
        stream->next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(data));
        stream->avail_in = piece;
        total += run();
        std::size_t used = piece - stream->avail_in;
        // Without this, a stream that refuses input, for example after an error, would keep the
        // loop going for ever.
        if (used == 0) break;
        data += used;
        size -= used;
    }
    return total;
}

} // namespace

Gzip::Gzip(bool raw, Result* next) : Filter(next), stream_(std::make_unique<z_stream_s>()) {
    if (openDeflate(stream_.get(), raw) != Z_OK) fail(stream_.get(), "gzip error");
    open_ = true;
}

Gzip::~Gzip() {
    if (!open_) return;
    try {
        stream_->next_in = nullptr;
        stream_->avail_in = 0;
        // An exception from the next stage must not leave a destructor, and deflateEnd() has to
        // run even then.
        run(Z_FINISH);
    } catch (...) {
    }
    Zlib::deflateEnd(stream_.get());
}

// deflates until zlib has nothing more to say for this mode
std::size_t Gzip::run(int mode) {
    std::size_t total = 0;
    for (;;) {
        unsigned char block[blockSize];
        stream_->next_out = block;
        stream_->avail_out = blockSize;
        int rc = Zlib::deflate(stream_.get(), mode);
        std::size_t produced = blockSize - stream_->avail_out;
        if (produced) total += next_->append(reinterpret_cast<char const*>(block), produced, false);
        if (rc != Z_OK) break;  // the end, an error, or no progress possible
        // A full block may mean zlib holds more output, so only spare room ends the loop here. The
        // other modes go on until zlib returns something other than Z_OK.
        if (mode == Z_NO_FLUSH && stream_->avail_in == 0 && stream_->avail_out != 0) break;
    }
    return total;
}

std::size_t Gzip::process(char const* data, std::size_t size, bool) {
    if (!open_ || size == 0) return 0;
    return feed(stream_.get(), data, size, [this] { return run(Z_NO_FLUSH); }, [] { return false; });
}

std::size_t Gzip::flush() {
    if (!open_) return 0;
    stream_->next_in = nullptr;
    stream_->avail_in = 0;
    return run(Z_SYNC_FLUSH);
}

bool Gzip::reset(bool raw) {
    // Output zlib still holds is discarded here; flush() beforehand writes it.
    if (open_) Zlib::deflateEnd(stream_.get());
    open_ = openDeflate(stream_.get(), raw) == Z_OK;
    return open_;
}

Gunzip::Gunzip(bool raw, Result* next, std::uint64_t limit)
    : Filter(next), stream_(std::make_unique<z_stream_s>()), limit_(limit) {
    if (openInflate(stream_.get(), raw) != Z_OK) fail(stream_.get(), "gunzip error");
    open_ = true;
}

Gunzip::~Gunzip() {
    if (!open_) return;
    try {
        flush();
    } catch (...) {
    }
    Zlib::inflateEnd(stream_.get());
}

std::size_t Gunzip::run(int mode) {
    std::size_t total = 0;
    while (!ended_ && !exceeded_) {
        unsigned char block[blockSize];
        stream_->next_out = block;
        stream_->avail_out = blockSize;
        int rc = Zlib::inflate(stream_.get(), mode);
        std::size_t produced = blockSize - stream_->avail_out;
        // produced_ never passes limit_, so the subtraction cannot wrap. With a limit of 5000 the
        // first full block leaves 904; a second full block is cut to 904 bytes and sets exceeded_,
        // while output of exactly 5000 bytes does not.
        if (limit_ && produced > limit_ - produced_) {
            produced = std::size_t(limit_ - produced_);
            exceeded_ = true;
        }
        produced_ += produced;
        if (produced) total += next_->append(reinterpret_cast<char const*>(block), produced, false);
        if (rc == Z_STREAM_END) ended_ = true;
        if (rc != Z_OK) break;
        if (stream_->avail_in == 0 && stream_->avail_out != 0) break;
    }
    return total;
}

std::size_t Gunzip::process(char const* data, std::size_t size, bool) {
    if (!open_ || size == 0) return 0;
    // nothing after the end of the stream or beyond the limit
    return feed(stream_.get(), data, size, [this] { return run(Z_NO_FLUSH); }, [this] { return ended_ || exceeded_; });
}

std::size_t Gunzip::flush() {
    if (!open_) return 0;
    stream_->next_in = nullptr;
    stream_->avail_in = 0;
    return run(Z_SYNC_FLUSH);
}

bool Gunzip::reset(bool raw) {
    if (open_) Zlib::inflateEnd(stream_.get());
    ended_ = exceeded_ = false;
    produced_ = 0;
    open_ = openInflate(stream_.get(), raw) == Z_OK;
    return open_;
}

} // namespace Tavolen::Filter
