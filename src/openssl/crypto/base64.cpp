/*
 * Converts between bytes and Base64 text by chaining a filter BIO to a memory BIO: encoding writes
 * through the filter into memory, decoding reads from memory through it. The URL-safe variant only
 * swaps characters and handles padding around the standard one.
 */
#include "openssl/crypto/base64.h"
#include <algorithm>
#include <climits>
#include <cstring>
#include "openssl/library/exception.h"
#include "openssl/library/functions.h"

namespace Tavolen::OpenSSL {

namespace {
// flags and control commands of the BIO interface
constexpr int noNewlines = 0x100;
constexpr int shouldRetry = 0x08;
constexpr int controlFlush = 11;
constexpr int controlInfo = 3;
} // namespace

Bio::Bio(bio_method_st const* method) : bio_(BIO_new(method)) {
    if (!bio_) throw Exception::fromQueue();
}

Bio::Bio(void const* data, std::size_t size) {
    // The library takes the length as an int and reads a negative one as "up to NUL", so a larger
    // size must not reach the cast.
    if (size > std::size_t(INT_MAX)) throw Exception("data too large for a memory buffer");
    // an empty buffer needs a valid pointer, and length 0 would mean "up to NUL"
    static char const empty[1] = {0};
    bio_ = size ? BIO_new_mem_buf(data, int(size)) : BIO_new_mem_buf(empty, 0);
    if (!bio_) throw Exception::fromQueue();
}

Bio::~Bio() {
    // Frees this BIO only, not the chain, because each link made by BIO_push has its own Bio
    // object to free it.
    if (bio_) BIO_free(bio_);
}

std::string Base64::encode(void const* data, std::size_t size, bool lines) {
    Bio filter(BIO_f_base64());
    Bio memory(BIO_s_mem());
    if (!lines) BIO_set_flags(filter, noNewlines);
    BIO_push(filter, memory);
    auto const* bytes = static_cast<char const*>(data);
    while (size > 0) {
        int offer = int(std::min<std::size_t>(size, INT_MAX / 2));
        int written = BIO_write(filter, bytes, offer);
        if (written <= 0) {
            if (BIO_test_flags(filter, shouldRetry)) continue;
            return std::string();
        }
        bytes += written;
        size -= std::size_t(written);
    }
    // The filter encodes groups of 3 bytes and holds back a remainder until the flush: of "abcd",
    // "YWJj" can go out before, "ZA==" only now.
    BIO_ctrl(filter, controlFlush, 0, nullptr);
    char* contents = nullptr;
    // The pointer refers to the memory BIO's own buffer, so the text is copied before that BIO
    // goes.
    long length = BIO_ctrl(memory, controlInfo, 0, &contents);
    if (length <= 0 || !contents) return std::string();
    return std::string(contents, std::size_t(length));
}

std::string Base64::decode(void const* data, std::size_t size) {
    Bio filter(BIO_f_base64());
    // Without this flag the filter expects text broken into lines, so it is set when there is no
    // newline.
    if (size == 0 || !std::memchr(data, '\n', size)) BIO_set_flags(filter, noNewlines);
    Bio memory(data, size);
    BIO_push(filter, memory);
    std::string result;
    // 4 characters give at most 3 bytes: 100 characters reserve 81 and need no more than 75.
    result.reserve(size * 4 / 5 + 1);
    char block[4096];
    for (;;) {
        int got = BIO_read(filter, block, sizeof block);
        if (got <= 0) break;
        result.append(block, std::size_t(got));
    }
    return result;
}

std::string UrlSafeBase64::encode(void const* data, std::size_t size) {
    std::string text = Base64::encode(data, size, false);
    for (char& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    auto padding = text.find('=');
    if (padding != std::string::npos) text.resize(padding);
    return text;
}

std::string UrlSafeBase64::decode(void const* data, std::size_t size) {
    std::string text(static_cast<char const*>(data), size);
    for (char& c : text) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    // Restores the padding that encode() cut: 6 characters get "==", 7 get "=", and text already
    // padded to a multiple of 4 stays as it is.
    if (text.size() % 4) text.append(4 - text.size() % 4, '=');
    return Base64::decode(text.data(), text.size());
}

} // namespace Tavolen::OpenSSL
