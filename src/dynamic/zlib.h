#pragma once
// zlib, opened at run time on first use: the deflate and inflate stream functions.
// Each returns zlib's status code unchanged. Call them qualified (Tavolen::Zlib::...).
#include <zlib.h>

namespace Tavolen::Zlib {

// true when zlib opened (opens it on the first call)
bool valid();

// what the deflateInit2 and inflateInit2 macros of zlib's header do
int macroDeflateInit2(z_stream_s* stream, int level, int method, int windowBits, int memLevel, int strategy);
int deflate(z_stream_s* stream, int flush);
int deflateEnd(z_stream_s* stream);
int macroInflateInit2(z_stream_s* stream, int windowBits);
int inflate(z_stream_s* stream, int flush);
int inflateEnd(z_stream_s* stream);

} // namespace Tavolen::Zlib
