/*
 * Makes a signature in the constructor that takes a private key, or stores a given one for
 * verify() to check. Both constructors take their own reference to the library key and look up the
 * digest by name, throwing for an unknown one, so the key object passed in need not outlive the
 * Signature.
 */
#include "openssl/crypto/signature.h"
#include "openssl/library/exception.h"
#include "openssl/library/functions.h"

namespace Tavolen::OpenSSL {

namespace {

evp_md_st const* lookup(char const* name) {
    evp_md_st const* digest = name ? EVP_get_digestbyname(name) : nullptr;
    if (!digest) throw Exception("unknown digest");
    return digest;
}

class Context {
public:
    Context() : context_(EVP_MD_CTX_new()) {
        if (!context_) throw Exception(ERR_get_error());
    }
    Context(Context const&) = delete;
    Context& operator=(Context const&) = delete;
    ~Context() { EVP_MD_CTX_free(context_); }
    evp_md_ctx_st* get() const { return context_; }

private:
    evp_md_ctx_st* context_;
};

} // namespace

Signature::Signature(PrivateKey const& key, void const* data, std::size_t size, char const* digest)
    : key_(key), digest_(lookup(digest)) {
    Context context;
    // This is the largest size a signature can have, 256 bytes for a 2048-bit RSA key; the real
    // length comes back in written, and the resize below drops any unused tail.
    int length = EVP_PKEY_size(key_.key());
    if (length <= 0) throw Exception(ERR_get_error());
    std::string buffer(std::size_t(length), '\0');
    unsigned int written = 0;
    if (EVP_DigestInit(context.get(), digest_) != 1) throw Exception(ERR_get_error());
    if (EVP_DigestUpdate(context.get(), data, size) != 1) throw Exception(ERR_get_error());
    if (EVP_SignFinal(context.get(), reinterpret_cast<unsigned char*>(buffer.data()), &written, key_.key()) != 1) {
        throw Exception(ERR_get_error());
    }
    buffer.resize(written);
    signature_ = std::move(buffer);
}

Signature::Signature(PublicKey const& key, void const* signature, std::size_t size, char const* digest)
    : key_(key), digest_(lookup(digest)), signature_(static_cast<char const*>(signature), size) {}

Signature::~Signature() = default;

bool Signature::verify(void const* data, std::size_t size) const {
    // A plain pointer instead of Context, whose constructor throws: here running out of memory
    // counts as not verified.
    evp_md_ctx_st* context = EVP_MD_CTX_new();
    if (!context) return false;
    bool good = false;
    if (EVP_DigestInit(context, digest_) == 1 && EVP_DigestUpdate(context, data, size) == 1) {
        // The library answers 1 for a match, 0 for a mismatch and a negative value for an error,
        // so only a comparison with 1 is right.
        good = EVP_VerifyFinal(context, reinterpret_cast<unsigned char const*>(signature_.data()),
                               static_cast<unsigned int>(signature_.size()), key_.key()) == 1;
    }
    EVP_MD_CTX_free(context);
    // a wrong signature leaves errors that later calls must not read as theirs
    if (!good) ERR_clear_error();
    return good;
}

} // namespace Tavolen::OpenSSL
