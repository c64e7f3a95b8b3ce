#pragma once
// A streaming layer over the library's symmetric ciphers: input is pushed through a
// Transform in any number of calls and every piece of output reaches a callback as
// soon as the cipher produces it; flush() delivers the final block.
#include <cstddef>
#include <functional>
#include <string>

struct evp_cipher_st;
struct evp_cipher_ctx_st;
struct engine_st;

namespace Tavolen::OpenSSL {

// One cipher algorithm of the library, by name (e.g. "aes-128-gcm").
class Cipher {
public:
    // throws std::runtime_error "unknown cipher"
    explicit Cipher(char const* name);
    explicit Cipher(std::string const& name) : Cipher(name.c_str()) {}
    virtual ~Cipher() = default;

    evp_cipher_st const* handle() const { return cipher_; }
    std::size_t keyLength() const;
    std::size_t ivLength() const;
    std::size_t blockSize() const;

private:
    evp_cipher_st const* cipher_;
};

// Owns one cipher context of the library.
class CipherContext {
public:
    CipherContext();
    CipherContext(CipherContext const&) = delete;
    CipherContext& operator=(CipherContext const&) = delete;
    virtual ~CipherContext();

    evp_cipher_ctx_st* handle() const { return context_; }

private:
    evp_cipher_ctx_st* context_;
};

class Transform {
public:
    using Callback = std::function<void(char const* data, std::size_t size)>;

    // Key and vector must be as long as the cipher needs. Throws
    // OpenSSL::Exception with the library's text when the cipher cannot start.
    Transform(Cipher const& cipher, engine_st* engine, void const* key, void const* iv, Callback const& callback,
              bool encrypt);
    Transform(Transform const&) = delete;
    Transform& operator=(Transform const&) = delete;
    // delivers the final block when the stream was not flushed
    virtual ~Transform();

    // feeds input; false when the cipher reports an error
    bool operator()(void const* data, std::size_t size);
    // finishes the stream; false when the cipher reports an error
    bool flush();

    // the context, to ask the cipher for more (e.g. the GCM tag after flush)
    CipherContext const& context() const { return context_; }

private:
    CipherContext context_;
    Callback callback_;
};

// A transform in the encrypting direction, with the built-in implementation.
class Encrypt : public Transform {
public:
    Encrypt(Cipher const& cipher, void const* key, void const* iv, Callback const& callback)
        : Transform(cipher, nullptr, key, iv, callback, true) {}
};

} // namespace Tavolen::OpenSSL
