/*
 * Turns key text, key sizes and raw bytes into library objects and frees them when their C++ owner
 * goes. A key is read from the text as it stands and, if that fails, once more with boundary lines
 * put round it. Where an RSA object has to be placed in a new evp_pkey_st, local holders own both
 * until key_ takes the result as the last step, so a throw on the way releases them. Key and Rsa
 * take references of their own and can outlive the key object they came from.
 */
#include "openssl/crypto/keys.h"
#include <climits>
#include "openssl/crypto/base64.h"
#include "openssl/library/exception.h"
#include "openssl/library/functions.h"

namespace Tavolen::OpenSSL {

namespace {

constexpr int controlInfo = 3;

// Owns a reference to a library object until released.
template <typename T, void (*release)(T*)>
class Holder {
public:
    explicit Holder(T* object) : object_(object) {}
    Holder(Holder const&) = delete;
    Holder& operator=(Holder const&) = delete;
    ~Holder() {
        if (object_) release(object_);
    }
    T* get() const { return object_; }
    // Leaves null behind, so the destructor then releases nothing. The constructors below call it
    // as their last step, after everything that can throw.
    T* take() {
        T* object = object_;
        object_ = nullptr;
        return object;
    }

private:
    T* object_;
};

using KeyHolder = Holder<evp_pkey_st, EVP_PKEY_free>;
using RsaHolder = Holder<rsa_st, RSA_free>;

// a text wiped when it goes (key material on its way into the library)
struct Secret {
    std::string text;
    ~Secret() { wipe(text); }
};

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// the characters of a bare Base64 body between the boundary lines of the label,
// 64 a line
void armour(char const* data, std::size_t size, char const* label, std::string& out) {
    out = "-----BEGIN ";
    out += label;
    out += "-----\n";
    // Counts only characters written to the current line, so white space in the input never
    // shortens a line. 130 characters give lines of 64, 64 and 2; 128 give two full lines, and the
    // check after the loop adds no empty third one.
    std::size_t column = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (space(data[i])) continue;
        out += data[i];
        if (++column == 64) {
            out += '\n';
            column = 0;
        }
    }
    if (column) out += '\n';
    out += "-----END ";
    out += label;
    out += "-----\n";
}

// the contents of a memory BIO after a PEM writer wrote into it
template <typename Writer>
std::string writePem(Writer writer) {
    Bio memory(BIO_s_mem());
    if (writer(memory.handle()) != 1) throw Exception(ERR_get_error());
    char* contents = nullptr;
    // The library points contents at the BIO's own buffer, so the bytes must be copied out before
    // memory is destroyed.
    long length = BIO_ctrl(memory, controlInfo, 0, &contents);
    if (length <= 0 || !contents) return std::string();
    return std::string(contents, std::size_t(length));
}

void checkSize(std::size_t size) {
    if (size > std::size_t(INT_MAX)) throw Exception("key text too large");
}

} // namespace

// --- PublicKey

PublicKey::PublicKey(char const* data, std::size_t size) {
    checkSize(size);
    evp_pkey_st* found = nullptr;
    {
        Bio input(data, size);
        found = PEM_read_bio_PUBKEY(input, nullptr, nullptr, nullptr);
    }
    if (!found) {
        // what the first attempt left must not stand for the second one
        ERR_clear_error();
        std::string text;
        armour(data, size, "PUBLIC KEY", text);
        Bio input(text.data(), text.size());
        found = PEM_read_bio_PUBKEY(input, nullptr, nullptr, nullptr);
        if (!found) throw Exception(ERR_get_error());
    }
    key_ = found;
}

// get1 adds a reference for the holder and set1 another for the new key, so both library keys
// share one rsa_st, which lives until the last reference is freed.
PublicKey::PublicKey(PrivateKey const& that) {
    KeyHolder key(EVP_PKEY_new());
    if (!key.get()) throw Exception(ERR_get_error());
    RsaHolder rsa(EVP_PKEY_get1_RSA(that.key()));
    if (!rsa.get()) throw Exception(ERR_get_error());
    if (!EVP_PKEY_set1_RSA(key.get(), rsa.get())) throw Exception("Unable to generate key");
    key_ = key.take();
}

PublicKey::~PublicKey() {
    if (key_) EVP_PKEY_free(key_);
}

std::string const& PublicKey::pem() const {
    if (pem_.empty()) pem_ = writePem([this](bio_st* bio) { return PEM_write_bio_PUBKEY(bio, key_); });
    return pem_;
}

// --- PrivateKey

PrivateKey::PrivateKey(char const* data, std::size_t size) {
    checkSize(size);
    KeyHolder key(EVP_PKEY_new());
    if (!key.get()) throw Exception(ERR_get_error());
    rsa_st* found = nullptr;
    {
        Bio input(data, size);
        found = PEM_read_bio_RSAPrivateKey(input, nullptr, nullptr, nullptr);
    }
    if (!found) {
        ERR_clear_error();
        // The armoured copy contains the private key; Secret wipes it on normal exit and also when
        // the throw below unwinds.
        Secret text;
        armour(data, size, "RSA PRIVATE KEY", text.text);
        Bio input(text.text.data(), text.text.size());
        found = PEM_read_bio_RSAPrivateKey(input, nullptr, nullptr, nullptr);
        if (!found) throw Exception(ERR_get_error());
    }
    RsaHolder rsa(found);
    // The holder already owns the object, so a rejected key is freed. The check gives 0 for a bad
    // key and -1 when it fails itself; comparing with 1 refuses both.
    if (RSA_check_key(rsa.get()) != 1) throw Exception("Invalid RSA private key");
    if (!EVP_PKEY_set1_RSA(key.get(), rsa.get())) throw Exception("Unable to generate key");
    key_ = key.take();
}

PrivateKey::PrivateKey(int bits) {
    KeyHolder key(EVP_PKEY_new());
    if (!key.get()) throw Exception(ERR_get_error());
    RsaHolder rsa(RSA_new());
    if (!rsa.get()) throw Exception(ERR_get_error());
    {
        // The generator copies the exponent into the key, so this number may go at the end of the
        // block.
        BigNum exponent(65537);
        if (!RSA_generate_key_ex(rsa.get(), bits, exponent.handle(), nullptr)) throw Exception(ERR_get_error());
    }
    if (!EVP_PKEY_set1_RSA(key.get(), rsa.get())) throw Exception("Unable to generate key");
    key_ = key.take();
}

PrivateKey::PrivateKey(PrivateKey const& that) : pem_(that.pem_) {
    if (that.key_ && EVP_PKEY_up_ref(that.key_) != 1) {
        // The destructor does not run for an object whose constructor throws, so the copied secret
        // has to be wiped here.
        wipe(pem_);
        throw Exception(ERR_get_error());
    }
    key_ = that.key_;
}

PrivateKey::~PrivateKey() {
    wipe(pem_);
    if (key_) EVP_PKEY_free(key_);
}

std::string const& PrivateKey::pem() const {
    if (pem_.empty()) {
        // The null cipher is what leaves the text unencrypted.
        pem_ = writePem([this](bio_st* bio) {
            return PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr);
        });
    }
    return pem_;
}

// --- Key

Key::Key(PublicKey const& key) : key_(key.key()) {
    if (EVP_PKEY_up_ref(key_) != 1) {
        key_ = nullptr;
        throw Exception(ERR_get_error());
    }
}

Key::Key(PrivateKey const& key) : key_(key.key()) {
    if (EVP_PKEY_up_ref(key_) != 1) {
        key_ = nullptr;
        throw Exception(ERR_get_error());
    }
}

Key::~Key() {
    if (key_) EVP_PKEY_free(key_);
}

// --- Rsa

Rsa::Rsa(PublicKey const& key) : rsa_(EVP_PKEY_get1_RSA(key.key())) {
    if (!rsa_) throw Exception(ERR_get_error());
}

Rsa::Rsa(PrivateKey const& key) : rsa_(EVP_PKEY_get1_RSA(key.key())) {
    if (!rsa_) throw Exception(ERR_get_error());
}

Rsa::Rsa(rsa_st* rsa) : rsa_(rsa) {}

Rsa::~Rsa() {
    if (rsa_) RSA_free(rsa_);
}

// A moved-from object holds null and reports 0.
int Rsa::size() const { return rsa_ ? RSA_size(rsa_) : 0; }

// --- BigNum

BigNum::BigNum() : number_(BN_new()) {
    if (!number_) throw Exception(ERR_get_error());
}

// The delegated constructor has finished when this body runs, so a throw here still runs the
// destructor and frees the number.
BigNum::BigNum(unsigned long word) : BigNum() {
    if (BN_set_word(number_, word) != 1) throw Exception(ERR_get_error());
}

BigNum::BigNum(void const* data, std::size_t size) {
    if (size > std::size_t(INT_MAX)) throw Exception("number too large");
    // With size 0 the data pointer may be null; none gives the library a valid one, and no bytes
    // read as the number 0.
    static unsigned char const none[1] = {0};
    number_ = BN_bin2bn(size ? static_cast<unsigned char const*>(data) : none, int(size), nullptr);
    if (!number_) throw Exception(ERR_get_error());
}

BigNum::~BigNum() {
    if (number_) BN_clear_free(number_);
}

int BigNum::bits() const { return BN_num_bits(number_); }

std::string BigNum::bytes(std::size_t size) const {
    // Rounds bits up to whole bytes: 65537 has 17 bits, so (17 + 7) / 8 = 3. With size 5 the
    // result is 00 00 01 00 01; with size 2 it is still 3 bytes, as nothing is cut off. The number
    // 0 has no bits and gives only the padding.
    std::size_t length = std::size_t(BN_num_bits(number_) + 7) / 8;
    std::size_t total = length > size ? length : size;
    std::string out(total, '\0');
    if (length) BN_bn2bin(number_, reinterpret_cast<unsigned char*>(out.data()) + (total - length));
    return out;
}

// --- RandomBytes

RandomBytes::RandomBytes(std::size_t size) : bytes_(size, '\0') {
    if (size > std::size_t(INT_MAX)) throw Exception("too many random bytes");
    if (size && RAND_bytes(reinterpret_cast<unsigned char*>(bytes_.data()), int(size)) != 1) {
        throw Exception(ERR_get_error());
    }
}

RandomBytes::~RandomBytes() { wipe(bytes_); }

} // namespace Tavolen::OpenSSL
