#pragma once
// Base64 in its standard form and in its URL-safe form without padding, done by the
// library's Base64 filter over a memory buffer.
#include <cstddef>
#include <string>

struct bio_st;
struct bio_method_st;

namespace Tavolen::OpenSSL {

// Owns one BIO of the library (not the chain behind it).
class Bio {
public:
    // a BIO of the method (BIO_f_base64(), BIO_s_mem(), ...); throws when the
    // library cannot make one
    explicit Bio(bio_method_st const* method);
    // a read-only memory BIO over the bytes, which must outlive it
    Bio(void const* data, std::size_t size);
    Bio(Bio const&) = delete;
    Bio& operator=(Bio const&) = delete;
    virtual ~Bio();

    bio_st* handle() const { return bio_; }
    operator bio_st*() const { return bio_; }

private:
    bio_st* bio_;
};

class Base64 {
public:
    // with lines, 64 characters a line, each line (the last one too) ended by "\n"
    static std::string encode(void const* data, std::size_t size, bool lines = false);
    // what the library decoded; bad input gives what came before it, possibly nothing
    static std::string decode(void const* data, std::size_t size);
    static std::string encode(std::string const& data, bool lines = false) {
        return encode(data.data(), data.size(), lines);
    }
    static std::string decode(std::string const& data) { return decode(data.data(), data.size()); }
};

// base64url: "-" and "_" in place of "+" and "/", no padding on output, padding
// optional on input
class UrlSafeBase64 {
public:
    static std::string encode(void const* data, std::size_t size);
    static std::string decode(void const* data, std::size_t size);
    static std::string encode(std::string const& data) { return encode(data.data(), data.size()); }
    static std::string decode(std::string const& data) { return decode(data.data(), data.size()); }
};

} // namespace Tavolen::OpenSSL
