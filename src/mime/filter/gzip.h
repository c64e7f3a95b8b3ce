#pragma once
// Compression filters over zlib (opened at run time): raw deflate or the gzip format.
#include <cstdint>
#include <memory>
#include "mime/filter/result.h"

struct z_stream_s;

namespace Tavolen::Filter {

// Compresses; only the destructor ends the stream (with the gzip trailer). flush()
// writes what zlib holds with a sync flush and does not flush the next stage.
class Gzip : public Filter {
public:
    // throws std::runtime_error when zlib cannot set up the stream
    Gzip(bool raw, Result* next);
    ~Gzip() override;
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;
    std::size_t flush() override;
    // ends the current stream (without its end) and starts a new one in the format
    bool reset(bool raw);

private:
    std::size_t run(int mode);
    std::unique_ptr<z_stream_s> stream_;
    bool open_ = false;
};

// Decompresses. Input after the end of the compressed stream produces nothing until
// reset. With a limit, at most limit bytes are written: past it inflating stops and
// exceeded() tells; memory stays bounded by one 4096-byte output block.
class Gunzip : public Filter {
public:
    // throws std::runtime_error when zlib cannot set up the stream; a limit of 0 means none
    Gunzip(bool raw, Result* next, std::uint64_t limit = 0);
    ~Gunzip() override;
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;
    std::size_t flush() override;
    // ends the current stream and starts a new one in the format (the limit counts anew)
    bool reset(bool raw);

    bool exceeded() const { return exceeded_; }
    // bytes written since construction or the last reset
    std::uint64_t produced() const { return produced_; }

private:
    std::size_t run(int mode);
    std::unique_ptr<z_stream_s> stream_;
    bool open_ = false;
    bool ended_ = false;
    bool exceeded_ = false;
    std::uint64_t limit_;
    std::uint64_t produced_ = 0;
};

} // namespace Tavolen::Filter
