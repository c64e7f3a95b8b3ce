#include "dynamic/zlib.h"
#include "dynamic/library.h"

namespace Tavolen::Zlib {

namespace {

char const* versions[] = {"libz.so", "libz.so.1", "libz.so.1.2.11", "libz.so.1.2.8", "libz.so.1.2.3.4", nullptr};

Dynamic::Library& library() {
    static Dynamic::Library instance(versions);
    return instance;
}

// what every zlib 1.x accepts from a caller: its major version and the stream size
constexpr char const* version = "1.2.7";
constexpr int streamSize = 112;
static_assert(sizeof(z_stream_s) == streamSize);

using Dynamic::Function;

} // namespace

bool valid() { return library().valid(); }

int macroDeflateInit2(z_stream_s* stream, int level, int method, int windowBits, int memLevel, int strategy) {
    static Function<int(z_stream_s*, int, int, int, int, int, char const*, int)> func(library(), "deflateInit2_");
    return func(stream, level, method, windowBits, memLevel, strategy, version, streamSize);
}

int deflate(z_stream_s* stream, int flush) {
    static Function<int(z_stream_s*, int)> func(library(), "deflate");
    return func(stream, flush);
}

int deflateEnd(z_stream_s* stream) {
    static Function<int(z_stream_s*)> func(library(), "deflateEnd");
    return func(stream);
}

int macroInflateInit2(z_stream_s* stream, int windowBits) {
    static Function<int(z_stream_s*, int, char const*, int)> func(library(), "inflateInit2_");
    return func(stream, windowBits, version, streamSize);
}

int inflate(z_stream_s* stream, int flush) {
    static Function<int(z_stream_s*, int)> func(library(), "inflate");
    return func(stream, flush);
}

int inflateEnd(z_stream_s* stream) {
    static Function<int(z_stream_s*)> func(library(), "inflateEnd");
    return func(stream);
}

} // namespace Tavolen::Zlib
