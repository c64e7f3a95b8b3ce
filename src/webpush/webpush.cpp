/*
 * Encrypts a text for one push subscription and posts it to that subscription's endpoint.
 * Context::push signs an Authorization with the server's key and starts a Call, which the HTTP
 * client's callbacks then drive: it encrypts and writes the request once a connection is
 * available, collects the answer, reports one result to the handler and deletes itself. The bytes
 * come from small value types whose constructors do the work and leave the result in value_, each
 * step of the key derivation feeding the next. A call that outlives its context reports to nobody.
 */
#include "webpush/webpush.h"
#include <strings.h>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include "base/json/value.h"
#include "http/client/connection.h"
#include "http/client/context.h"
#include "http/client/header.h"
#include "mime/address.h"
#include "openssl/crypto/base64.h"
#include "openssl/crypto/cipher.h"
#include "openssl/library/exception.h"
#include "openssl/library/functions.h"
#include "openssl/crypto/keys.h"

namespace Tavolen::WebPush {

namespace {

// clear only drops the length, so the bytes are overwritten first.
void wipe(std::string& text) {
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
}

std::string base64url(std::string const& bytes) { return OpenSSL::UrlSafeBase64::encode(bytes); }

// an owned library key made from an EC key, for signing
class PKey {
public:
    explicit PKey(OpenSSL::Ecdh const& ec) : key_(OpenSSL::EVP_PKEY_new()) {
        if (!key_) throw OpenSSL::Exception(OpenSSL::ERR_get_error());
        // set1 takes a reference of its own: the Ecdh keeps its key, and the destructor here
        // releases only this wrapper's share.
        if (OpenSSL::EVP_PKEY_set1_EC_KEY(key_, ec.key()) != 1) {
            // A constructor that throws gets no destructor call, so the half-made key is freed by
            // hand.
            OpenSSL::EVP_PKEY_free(key_);
            throw OpenSSL::Exception(OpenSSL::ERR_get_error());
        }
    }
    PKey(PKey const&) = delete;
    PKey& operator=(PKey const&) = delete;
    ~PKey() { OpenSSL::EVP_PKEY_free(key_); }
    evp_pkey_st* get() const { return key_; }

private:
    evp_pkey_st* key_;
};

// Owns the digest context for one signature, so that a throw in sign still frees it.
class DigestContext {
public:
    DigestContext() : context_(OpenSSL::EVP_MD_CTX_new()) {
        if (!context_) throw OpenSSL::Exception(OpenSSL::ERR_get_error());
    }
    DigestContext(DigestContext const&) = delete;
    DigestContext& operator=(DigestContext const&) = delete;
    ~DigestContext() { OpenSSL::EVP_MD_CTX_free(context_); }
    evp_md_ctx_st* get() const { return context_; }

private:
    evp_md_ctx_st* context_;
};

// the DER signature of SHA-256 over the input
std::string sign(OpenSSL::Ecdh const& ec, std::string const& input) {
    PKey key(ec);
    DigestContext context;
    // This is the upper bound of a signature's size; the real one varies with the two numbers in
    // it, hence the resize after signing.
    int room = OpenSSL::EVP_PKEY_size(key.get());
    if (room <= 0) throw OpenSSL::Exception(OpenSSL::ERR_get_error());
    std::string der(std::size_t(room), '\0');
    unsigned int written = 0;
    if (OpenSSL::EVP_DigestInit(context.get(), OpenSSL::EVP_sha256()) != 1 ||
        OpenSSL::EVP_DigestUpdate(context.get(), input.data(), input.size()) != 1 ||
        OpenSSL::EVP_SignFinal(context.get(), reinterpret_cast<unsigned char*>(der.data()), &written, key.get()) != 1)
        throw OpenSSL::Exception(OpenSSL::ERR_get_error());
    der.resize(written);
    return der;
}

// one DER INTEGER at the position as 32 big-endian bytes; moves the position past it
std::string integer(std::string const& der, std::size_t& at) {
    if (at + 2 > der.size() || der[at] != 0x02) throw std::runtime_error("expected ASN1 integer in signature");
    std::size_t length = static_cast<unsigned char>(der[at + 1]);
    at += 2;
    // 33 is 32 bytes of number plus the zero byte that DER puts in front when the top bit is set,
    // to keep the number positive.
    if (length == 0 || length > 33 || at + length > der.size())
        throw std::runtime_error("unexpected signature size from openssl library");
    std::string value = der.substr(at, length);
    at += length;
    if (value.size() == 33) {
        if (value[0] != '\0') throw std::runtime_error("unexpected signature size from openssl library");
        value.erase(0, 1);
    }
    // DER drops leading zero bytes, while the joined form needs fixed widths: a 31-byte number
    // gets one zero on the left.
    value.insert(0, 32 - value.size(), '\0');
    return value;
}

bool startsWith(std::string const& text, char const* prefix) {
    std::size_t length = std::strlen(prefix);
    return text.size() >= length && strncasecmp(text.c_str(), prefix, length) == 0;
}

// Builds the Host value: the port appears only when it is not the scheme's default, and an IPv6
// host gets brackets to keep its colons apart from the port. Host "::1" with port 8443 gives
// "[::1]:8443".
std::string authority(Browse::Url const& url) {
    std::string host = url.hostname();
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    uint16_t port = url.port();
    uint16_t standard = startsWith(url.text(), "https://") ? 443 : 80;
    if (port != 0 && port != standard) host += ":" + std::to_string(port);
    return host;
}

} // namespace

// --- values

StringResult::~StringResult() { wipe(value_); }

Salt::Salt() : StringResult(OpenSSL::RandomBytes(length).str()) {}

EcdhSecret::EcdhSecret(OpenSSL::Ecdh const& local, OpenSSL::Ecdh const& peer) : StringResult(local.compute(peer)) {}

HmacSha256::HmacSha256(std::string const& key, std::string const& data) {
    unsigned char out[32];
    unsigned int length = 0;
    // The length is checked as well as the result, because the derivations below cut their keys
    // out of exactly 32 bytes.
    if (!OpenSSL::HMAC(OpenSSL::EVP_sha256(), key.data(), int(key.size()),
                       reinterpret_cast<unsigned char const*>(data.data()), data.size(), out, &length) ||
        length != sizeof out)
        throw OpenSSL::Exception(OpenSSL::ERR_get_error());
    value_.assign(reinterpret_cast<char const*>(out), length);
    std::fill(std::begin(out), std::end(out), 0);
}

// An HKDF extract with the subscription's auth secret as salt, then one expand step. The info text
// names both public keys, receiver first; the browser builds the same bytes, so a change in the
// order gives it another key and the message cannot be decrypted.
InputKeyingMaterial::InputKeyingMaterial(std::string const& auth, std::string const& secret,
                                         std::string const& receiver, std::string const& sender) {
    HmacSha256 prk(auth, secret);
    std::string info("WebPush: info", 13);
    info.push_back('\0');
    info += receiver;
    info += sender;
    // The block counter of HKDF's expand step; one block of 32 bytes is all that is needed.
    info.push_back('\x01');
    value_ = HmacSha256(prk.str(), info).str();
}

// The label holds a zero byte, so its length is given: 27 characters, the zero and the counter
// make 29. A plain literal would end at the zero. The cipher takes a 16-byte key, hence the cut.
ContentEncryptionKey::ContentEncryptionKey(std::string const& prk)
    : StringResult(HmacSha256(prk, std::string("Content-Encoding: aes128gcm\0\x01", 29)).str().substr(0, 16)) {}

// Differs from the content key by its label only: 23 characters and two bytes make 25. A message
// is a single record, number zero, so the 12 bytes serve as the nonce without further change.
Nonce::Nonce(std::string const& prk)
    : StringResult(HmacSha256(prk, std::string("Content-Encoding: nonce\0\x01", 25)).str().substr(0, 12)) {}

Encrypted::Header::Header(std::string const& salt, std::string const& sender) {
    if (salt.size() != Salt::length) throw std::runtime_error("incorrect salt size, should be 16 bytes");
    value_ = salt;
    // The record size as four big-endian bytes, 0x1000 or 4096. The literal starts with zero
    // bytes, so its length has to be given.
    value_ += std::string("\x00\x00\x10\x00", 4);
    // One byte tells how long the key behind it is. With a 65-byte sender key the header takes 16
    // + 4 + 1 + 65 = 86 bytes.
    value_.push_back(char(sender.size()));
    value_ += sender;
}

Encrypted::Body::Body(std::string const& key, std::string const& nonce, std::string const& message) {
    OpenSSL::Cipher cipher("aes-128-gcm");
    std::string plain = message;
    // The delimiter that marks the last record; the receiver strips it after decrypting.
    plain.push_back('\x02');
    value_.reserve(plain.size() + 16);
    OpenSSL::Encrypt encrypt(cipher, key.data(), nonce.data(),
                             [this](char const* data, std::size_t size) { value_.append(data, size); });
    bool good = encrypt(plain.data(), plain.size()) && encrypt.flush();
    // Wiped before the result is looked at, so the plain copy is gone on the failing way too.
    wipe(plain);
    if (!good) throw OpenSSL::Exception(OpenSSL::ERR_get_error());
    // The tag exists only once flush has finished the encryption, and it has to follow the
    // ciphertext directly.
    char tag[16];
    // EVP_CTRL_GCM_GET_TAG
    if (OpenSSL::EVP_CIPHER_CTX_ctrl(encrypt.context().handle(), 0x10, sizeof tag, tag) != 1)
        throw OpenSSL::Exception(OpenSSL::ERR_get_error());
    value_.append(tag, sizeof tag);
}

Encrypted::Encrypted(OpenSSL::Ecdh const& sender, OpenSSL::Ecdh const& receiver, std::string const& auth,
                     std::string const& message, std::string const& salt) {
    // The limit fills one record: 86 bytes of header, 3993 of text, 1 delimiter and 16 of tag make
    // 4096.
    if (message.size() > maxMessage) throw std::runtime_error("payload too large, maximum is 3993");
    std::string senderKey = sender.publicKey();
    std::string receiverKey = receiver.publicKey();
    Header header(salt, senderKey);
    EcdhSecret secret(sender, receiver);
    InputKeyingMaterial ikm(auth, secret.str(), receiverKey, senderKey);
    // The second extract, now with the message's salt. As the salt is new for each request, so are
    // the content key and the nonce derived from this value.
    HmacSha256 prk(salt, ikm.str());
    ContentEncryptionKey cek(prk.str());
    Nonce nonce(prk.str());
    Body body(cek.str(), nonce.str(), message);
    value_ = header.str() + body.str();
}

// --- keys and tokens

Subject::Subject(std::string text) : text_(std::move(text)) {
    // An empty subject is valid and means that the token carries no "sub" claim.
    if (text_.empty() || startsWith(text_, "https://")) return;
    if (startsWith(text_, "mailto:")) {
        try {
            // Built only for the error it throws on a bad address; 7 skips "mailto:". That error
            // is swallowed, and control falls through to the common throw below.
            Mime::Address address(text_.data() + 7, text_.size() - 7, true);
            return;
        } catch (std::exception const&) {
        }
    }
    throw std::runtime_error("VAPID subject URL must be an HTTPS url.");
}

Vapid::Vapid() : key_(std::make_unique<OpenSSL::Ecdh>()) {}

Vapid::Vapid(std::string const& publicKey, std::string const& privateKey, Subject subject)
    : subject_(std::move(subject)) {
    std::string point = OpenSSL::UrlSafeBase64::decode(publicKey);
    std::string scalar = OpenSSL::UrlSafeBase64::decode(privateKey);
    // The decoded private key is wiped whether or not the key pair can be built.
    try {
        key_ = std::make_unique<OpenSSL::Ecdh>(point, scalar);
    } catch (...) {
        wipe(scalar);
        throw;
    }
    wipe(scalar);
}

std::string Vapid::publickey() const { return base64url(key_->publicKey()); }

std::string Vapid::privatekey() const {
    std::string scalar = key_->privateKey();
    // A private number with leading zero bytes comes out shorter; it is filled up on the left, so
    // 31 bytes get one zero. The text returned is the secret as well, and wiping it is up to the
    // caller.
    if (scalar.size() < 32) scalar.insert(0, 32 - scalar.size(), '\0');
    std::string text = base64url(scalar);
    wipe(scalar);
    return text;
}

std::string JsonWebSignature::convert(std::string const& der) {
    // The longest signature with 32-byte numbers: 2 bytes of sequence head and twice 2 + 33 bytes
    // of integer make 72.
    if (der.size() > 72) throw std::runtime_error("unexpected signature size from openssl library");
    if (der.empty() || der[0] != 0x30) throw std::runtime_error("expected ASN1 sequence in signature");
    // The length byte must cover exactly the rest: a signature of 70 bytes has to say 68.
    if (der.size() < 2 || std::size_t(static_cast<unsigned char>(der[1])) != der.size() - 2)
        throw std::runtime_error("unexpected signature size from openssl library");
    std::size_t at = 2;
    std::string r = integer(der, at);
    std::string s = integer(der, at);
    // JSON Web Signatures take the two numbers bare, r before s, always 64 bytes together.
    return r + s;
}

JsonWebSignature::JsonWebSignature(OpenSSL::Ecdh const& key, std::string const& input)
    : StringResult(convert(sign(key, input))) {}

JsonWebToken::JsonWebToken(std::string const& claims, Vapid const& key) {
    // The signature covers this encoded text, and the same string goes into the token, so the
    // signed and the sent bytes cannot differ.
    std::string input = base64url(header) + "." + base64url(claims);
    JsonWebSignature signature(key.key(), input);
    value_ = input + "." + base64url(signature.str());
}

std::string Authorization::audience(Browse::Url const& endpoint) {
    std::size_t path = endpoint.pointers().path;
    std::string const& text = endpoint.text();
    // The audience is the endpoint's origin: everything before the path, or the whole text when
    // there is no path.
    return path == Browse::Url::Pointers::none ? text : text.substr(0, path);
}

std::string Authorization::claims(Browse::Url const& endpoint, int64_t expires, Subject const& subject) {
    JSON::Value claims(fjson_type_object);
    claims.set("aud", JSON::Value(audience(endpoint)));
    claims.set("exp", JSON::Value(static_cast<long long>(expires)));
    if (!subject.empty()) claims.set("sub", JSON::Value(subject.str()));
    return claims.str();
}

Authorization::Authorization(Browse::Url const& endpoint, int64_t expires, Vapid const& key) {
    // RFC 8292 section 3 separates the parameters with a comma
    value_ = "vapid t=" + JsonWebToken(claims(endpoint, expires, key.subject()), key).str() + ", k=" + key.publickey();
}

// --- subscriptions

Subscription::Subscription(JSON::Value const& value) : endpoint_(value.get("endpoint").str()) {
    // a member that is absent or no string is read as its JSON text ("null" when absent)
    JSON::Value keys = value.get("keys");
    std::string authText = keys.get("auth").str();
    std::string pointText = keys.get("p256dh").str();
    if (endpoint_.text().size() > maxEndpoint) throw std::runtime_error("endpoint too long");
    // Only the browser's public point is known here, enough to agree on a secret with a sender's
    // private key.
    receiver_ = std::make_unique<OpenSSL::Ecdh>(OpenSSL::UrlSafeBase64::decode(pointText));
    auth_ = OpenSSL::UrlSafeBase64::decode(authText);
    // An uncompressed point has 65 bytes, or 520 bits; at 6 bits a character that is 87 characters
    // without padding. Text padded to 88 is refused.
    if (pointText.size() != 87) throw std::runtime_error("incorrect public key size");
    if (auth_.size() < 16) throw std::runtime_error("shared secret should be at least 16 bytes");
}

Subscription::~Subscription() { wipe(auth_); }

// --- calls

std::string httpDate(std::time_t time) {
    // The names are fixed here because strftime would follow the locale, while HTTP dates are
    // English.
    static char const* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static char const* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0. Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[parts.tm_wday % 7], parts.tm_mday,
                  months[parts.tm_mon % 12], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// The call shares the subscription and owns its text and Authorization, so a change of settings
// does not pull them away under it.
Call::Call(std::weak_ptr<void> alive, std::string authorization, std::shared_ptr<Subscription const> subscription,
           std::string message, WebPush::Handler* handler)
    : alive_(std::move(alive)), authorization_(std::move(authorization)), subscription_(std::move(subscription)),
      message_(std::move(message)), handler_(handler) {}

Call::~Call() { wipe(message_); }

void Call::report(char const* failure) {
    // a context that went has nobody to tell
    if (!alive_.expired() && handler_) {
        try {
            if (failure)
                handler_->onFailure(failure);
            else
                handler_->onSuccess();
        } catch (...) {
            // nothing escapes into the loop
        }
    }
    // The failure text may lie in response_, so the call dies only after the handler has returned.
    // Whoever calls report must not touch a member afterwards.
    delete this;
}

std::string Call::request(Subscription const& subscription, std::string const& message,
                          std::string const& authorization, std::time_t now, std::string* body) {
    // Salt and sender key are made anew for each request; the same key and nonce must never
    // encrypt two messages.
    Salt salt;
    OpenSSL::Ecdh ephemeral;
    Encrypted encrypted(ephemeral, subscription.receiver(), subscription.auth(), message, salt.str());
    std::string head;
    auto line = [&head](char const* name, std::string const& value) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    };
    line("Host", authority(subscription.endpoint()));
    line("Date", httpDate(now));
    line("Content-length", std::to_string(encrypted.size()));
    line("Content-type", "application/octet-stream");
    line("Content-encoding", "aes128gcm");
    // The push service may keep the message for this many seconds, 28 days, while the browser is
    // away.
    line("TTL", "2419200");
    line("Authorization", authorization);
    *body = encrypted.str();
    return head;
}

void Call::onFailed(char const* message) {
    // the client refuses an address outside the allowed ranges before connecting
    report(std::strcmp(message, "IP blacklisted") == 0 ? "endpoint address not allowed" : message);
}

void Call::onExpired(Browse::Connection*) { report("connection expired"); }

void Call::onLost(Browse::Connection*) { report("connection lost"); }

void Call::onAvailable(Browse::Connection* connection) {
    try {
        // an Authorization that could not be built: the error waits here
        if (!error_.empty()) throw std::runtime_error(error_);
        std::string body;
        // The text is encrypted only now, so a call that never gets a connection does no such
        // work.
        std::string head = request(*subscription_, message_, authorization_, std::time(nullptr), &body);
        std::string target = subscription_->endpoint().path();
        connection->request("POST", target.data(), target.size());
        // each line of the head, written as the client writes header lines
        std::size_t at = 0;
        // request ends each line with "\r\n" and puts ": " after the name, so both searches
        // succeed. For "TTL: 2419200" the colon is at 3 and the end at 12, which leaves 12 - 3 - 2
        // = 7 characters of value.
        while (at < head.size()) {
            std::size_t end = head.find("\r\n", at);
            std::size_t colon = head.find(": ", at);
            connection->header(head.data() + at, colon - at, head.data() + colon + 2, end - colon - 2);
            at = end + 2;
        }
        connection->emptyline();
        connection->buffer(body.data(), body.size());
        connection->flush();
    } catch (std::exception const& error) {
        // Closed first, since report deletes the call.
        connection->close();
        report(error.what());
    }
}

void Call::onHeader(Browse::Connection*, Browse::Header const& header) { status_ = header.status(); }

void Call::onReceived(Browse::Connection* connection, char const* data, std::size_t size) {
    std::size_t room = maxResponse - response_.size();
    response_.append(data, std::min(size, room));
    // While the call goes on, response_ stays shorter than maxResponse, so room is never zero on
    // entry. A piece that just fills it ends the call too.
    if (size < room) return;
    // enough of an answer: the rest is not read
    connection->close();
    outcome();
}

void Call::onCompleted(Browse::Connection*) { outcome(); }

void Call::outcome() {
    // Any 2xx status is a success, whatever the body says.
    if (status_ >= 200 && status_ <= 299) return report(nullptr);
    // The service's own words come before the bare status code; an empty 404 answer is reported as
    // "request failed with response code 404".
    if (!response_.empty()) return report(response_.c_str());
    report(("request failed with response code " + std::to_string(status_)).c_str());
}

// --- context

void Context::push(std::shared_ptr<Subscription const> subscription, std::string const& message, Handler* handler) {
    std::string authorization, error;
    try {
        if (!key_) throw std::runtime_error("no vapid key found");
        // The token expires 86400 seconds, one day, from now.
        authorization = Authorization(subscription->endpoint(), int64_t(std::time(nullptr)) + 86400, *key_).str();
    } catch (std::exception const& failure) {
        // reported from the call's first callback, on the loop
        error = failure.what();
    }
    // Taken before the pointer is moved away; the reference stays good because the call keeps the
    // subscription alive.
    Browse::Url const& endpoint = subscription->endpoint();
    // Nobody keeps this pointer to free it: the call deletes itself in report.
    auto* call = new Call(alive_, std::move(authorization), std::move(subscription), message, handler);
    // Set before connect, because onAvailable reads it and sends nothing when it is not empty.
    call->error_ = std::move(error);
    client_->connect(endpoint, call);
}

} // namespace Tavolen::WebPush
