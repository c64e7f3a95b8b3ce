/*
 * Pushes data through a library cipher piece by piece and hands the output to a callback. A
 * Transform starts the cipher in its constructor, takes input through operator() and ends with
 * flush(), which the destructor calls if no flush has succeeded. After a successful flush the
 * callback is gone, so no more input may follow.
 */
#include "openssl/crypto/cipher.h"
#include <algorithm>
#include <new>
#include <stdexcept>
#include "openssl/library/exception.h"
#include "openssl/library/functions.h"

namespace Tavolen::OpenSSL {

namespace {

// input is processed in pieces of this size, through one buffer with room for the
// largest cipher block on top
constexpr std::size_t piece = 1024;
// An update can return up to a block more than it was given, from input held back earlier.
constexpr std::size_t room = piece + 32;

} // namespace

Cipher::Cipher(char const* name) : cipher_(name ? EVP_get_cipherbyname(name) : nullptr) {
    if (cipher_ == nullptr) throw std::runtime_error("unknown cipher");
}

std::size_t Cipher::keyLength() const { return std::size_t(EVP_CIPHER_key_length(cipher_)); }
std::size_t Cipher::ivLength() const { return std::size_t(EVP_CIPHER_iv_length(cipher_)); }
std::size_t Cipher::blockSize() const { return std::size_t(EVP_CIPHER_block_size(cipher_)); }

CipherContext::CipherContext() : context_(EVP_CIPHER_CTX_new()) {
    if (context_ == nullptr) throw std::bad_alloc();
}

CipherContext::~CipherContext() { EVP_CIPHER_CTX_free(context_); }

// If this throws, the destructor does not run, but the context_ member still frees the library's
// context.
Transform::Transform(Cipher const& cipher, engine_st* engine, void const* key, void const* iv,
                     Callback const& callback, bool encrypt)
    : callback_(callback) {
    if (EVP_CipherInit_ex(context_.handle(), cipher.handle(), engine, static_cast<unsigned char const*>(key),
                          static_cast<unsigned char const*>(iv), encrypt ? 1 : 0) != 1)
        throw Exception(ERR_get_error());
}

Transform::~Transform() {
    if (!callback_) return;
    try {
        flush();
    } catch (...) {
        // a callback that throws while the object goes has nowhere to report to
    }
}

// 2500 bytes go in as 1024, 1024 and 452. On false, output of the earlier pieces has already
// reached the callback.
bool Transform::operator()(void const* data, std::size_t size) {
    auto const* input = static_cast<unsigned char const*>(data);
    unsigned char buffer[room];
    while (size > 0) {
        std::size_t count = std::min(size, piece);
        int produced = 0;
        if (EVP_CipherUpdate(context_.handle(), buffer, &produced, input, int(count)) != 1) return false;
        // The size may be 0: a cipher with 16-byte blocks can hold back a 10-byte input entirely.
        callback_(reinterpret_cast<char const*>(buffer), std::size_t(produced));
        input += count;
        size -= count;
    }
    return true;
}

bool Transform::flush() {
    unsigned char buffer[room];
    int produced = 0;
    if (EVP_CipherFinal_ex(context_.handle(), buffer, &produced) != 1) return false;
    if (produced > 0) callback_(reinterpret_cast<char const*>(buffer), std::size_t(produced));
    // Marks the stream as finished, so the destructor does not deliver a second final block.
    callback_ = nullptr;
    return true;
}

} // namespace Tavolen::OpenSSL
