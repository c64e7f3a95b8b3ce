#pragma once
// The web-push client: one notification text to one browser push subscription, as
// the encrypted body of content coding "aes128gcm" (RFC 8291 over RFC 8188), signed
// for with a VAPID token (RFC 8292, a JSON web token signed with ES256), posted to
// the subscription's endpoint over the asynchronous HTTP client. Every push reports
// exactly once to its handler.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include "http/client/handler.h"
#include "http/client/url.h"
#include "openssl/crypto/ecdh.h"

namespace Tavolen::JSON {
class Value;
}
namespace Tavolen::Browse {
class Context;
}

namespace Tavolen::WebPush {

// Whoever waits for the outcome of a push.
class Handler {
public:
    virtual void onSuccess() = 0;
    virtual void onFailure(char const* message) = 0;
    virtual ~Handler() = default;
};

// One byte string computed by the constructor; wiped when the object goes.
class StringResult {
public:
    StringResult(StringResult const&) = delete;
    StringResult& operator=(StringResult const&) = delete;
    virtual ~StringResult();

    std::string const& str() const { return value_; }
    char const* data() const { return value_.data(); }
    std::size_t size() const { return value_.size(); }

protected:
    StringResult() = default;
    explicit StringResult(std::string value) : value_(std::move(value)) {}
    std::string value_;
};

// 16 bytes of the cryptographic random generator
class Salt : public StringResult {
public:
    static constexpr std::size_t length = 16;
    Salt();
};

// the ECDH shared secret: the X coordinate of the shared point (32 bytes)
class EcdhSecret : public StringResult {
public:
    EcdhSecret(OpenSSL::Ecdh const& local, OpenSSL::Ecdh const& peer);
};

// HMAC-SHA-256 of the data under the key (32 bytes)
class HmacSha256 : public StringResult {
public:
    HmacSha256(std::string const& key, std::string const& data);
};

// IKM = HMAC(HMAC(auth, ecdh_secret), "WebPush: info" 0x00 receiver sender 0x01)
class InputKeyingMaterial : public StringResult {
public:
    InputKeyingMaterial(std::string const& auth, std::string const& secret, std::string const& receiver,
                        std::string const& sender);
};

// the first 16 bytes of HMAC(PRK, "Content-Encoding: aes128gcm" 0x00 0x01)
class ContentEncryptionKey : public StringResult {
public:
    explicit ContentEncryptionKey(std::string const& prk);
};

// the first 12 bytes of HMAC(PRK, "Content-Encoding: nonce" 0x00 0x01)
class Nonce : public StringResult {
public:
    explicit Nonce(std::string const& prk);
};

// The whole request body: the content-coding header and the one encrypted record.
class Encrypted : public StringResult {
public:
    // the longest message: one record of 4096 bytes holds it with the header
    static constexpr std::size_t maxMessage = 3993;
    static constexpr uint32_t recordSize = 4096;

    // salt, rs 4096, idlen 65, keyid = the sender's public key (86 bytes)
    class Header : public StringResult {
    public:
        // throws "incorrect salt size, should be 16 bytes"
        Header(std::string const& salt, std::string const& sender);
    };
    // the message with the delimiter 0x02, encrypted with AES-128-GCM, and the tag
    class Body : public StringResult {
    public:
        // throws "unknown cipher" and the library's errors
        Body(std::string const& key, std::string const& nonce, std::string const& message);
    };

    // sender: the ephemeral key pair of this message; receiver: the subscriber's
    // public key; throws "payload too large, maximum is 3993", the salt error and the
    // library's errors
    Encrypted(OpenSSL::Ecdh const& sender, OpenSSL::Ecdh const& receiver, std::string const& auth,
              std::string const& message, std::string const& salt);
};

// The sender's contact: empty, "mailto:" with one address, or an "https://" URL;
// anything else throws "VAPID subject URL must be an HTTPS url.".
class Subject {
public:
    Subject() = default;
    explicit Subject(std::string text);
    virtual ~Subject() = default;
    std::string const& str() const { return text_; }
    bool empty() const { return text_.empty(); }

private:
    std::string text_;
};

// The application server's VAPID key pair on P-256 and its subject.
class Vapid {
public:
    // a new key pair
    Vapid();
    // from the base64url (or Base64, padded or not) texts of the 65-byte point and the
    // big-endian scalar; throws the library's error when they are no key pair of P-256
    Vapid(std::string const& publicKey, std::string const& privateKey, Subject subject = Subject());
    Vapid(Vapid const&) = delete;
    Vapid& operator=(Vapid const&) = delete;
    virtual ~Vapid() = default;

    OpenSSL::Ecdh const& key() const { return *key_; }
    Subject const& subject() const { return subject_; }
    // base64url without padding of the uncompressed point (87 characters)
    std::string publickey() const;
    // base64url without padding of the scalar padded to 32 bytes (43 characters); a
    // secret: the caller wipes it
    std::string privatekey() const;

private:
    std::unique_ptr<OpenSSL::Ecdh> key_;
    Subject subject_;
};

// The 64-byte ES256 signature (r and s, 32 big-endian bytes each) of the input.
class JsonWebSignature : public StringResult {
public:
    JsonWebSignature(OpenSSL::Ecdh const& key, std::string const& input);
    // the DER signature of the library in its 64-byte form; throws "unexpected
    // signature size from openssl library" and "expected ASN1 sequence in signature"
    static std::string convert(std::string const& der);
};

// header.claims.signature, each part in base64url
class JsonWebToken : public StringResult {
public:
    static constexpr char const* header = "{\"typ\":\"JWT\",\"alg\":\"ES256\"}";
    JsonWebToken(std::string const& claims, Vapid const& key);
};

// "vapid t=<token>, k=<public key>"
class Authorization : public StringResult {
public:
    Authorization(Browse::Url const& endpoint, int64_t expires, Vapid const& key);
    // the claims text: "aud", "exp" and, with a subject, "sub"
    static std::string claims(Browse::Url const& endpoint, int64_t expires, Subject const& subject);
    // the endpoint up to its path
    static std::string audience(Browse::Url const& endpoint);
};

// One browser's push subscription.
class Subscription {
public:
    // the longest endpoint URL accepted
    static constexpr std::size_t maxEndpoint = 4096;

    // reads "keys" ("auth", "p256dh") and "endpoint"; throws "shared secret should be
    // at least 16 bytes", the library's error for a p256dh that is no point of P-256,
    // "incorrect public key size", "endpoint too long" and the URL parser's error
    explicit Subscription(JSON::Value const& value);
    Subscription(Subscription const&) = delete;
    Subscription& operator=(Subscription const&) = delete;
    virtual ~Subscription();

    Browse::Url const& endpoint() const { return endpoint_; }
    OpenSSL::Ecdh const& receiver() const { return *receiver_; }
    std::string const& auth() const { return auth_; }

private:
    Browse::Url endpoint_;
    std::unique_ptr<OpenSSL::Ecdh> receiver_;
    std::string auth_;
};

// One push in flight; owns itself and goes after its one report.
class Call : public Browse::Handler {
public:
    // the most response body bytes kept; a longer body ends the exchange there
    static constexpr std::size_t maxResponse = 4096;

    Call(std::weak_ptr<void> alive, std::string authorization, std::shared_ptr<Subscription const> subscription,
         std::string message, WebPush::Handler* handler);

    void onFailed(char const* message) override;
    void onExpired(Browse::Connection* connection) override;
    void onAvailable(Browse::Connection* connection) override;
    void onHeader(Browse::Connection* connection, Browse::Header const& header) override;
    void onReceived(Browse::Connection* connection, char const* data, std::size_t size) override;
    void onCompleted(Browse::Connection* connection) override;
    void onLost(Browse::Connection* connection) override;
    ~Call() override;

    // the request head and body of the message for the subscription (also for the
    // benchmark and the tests); now: seconds since the epoch
    static std::string request(Subscription const& subscription, std::string const& message,
                               std::string const& authorization, std::time_t now, std::string* body);

private:
    friend class Context;
    void report(char const* failure);
    void outcome();

    std::weak_ptr<void> alive_;
    std::string authorization_;
    std::shared_ptr<Subscription const> subscription_;
    std::string message_;
    WebPush::Handler* handler_;
    uint64_t status_ = 0;
    std::string response_;
    // why the request cannot be built, told at the first callback
    std::string error_;
};

// The sender on the loop of its HTTP client.
class Context {
public:
    // the client and the key are not owned and outlive the context
    Context(Browse::Context* client, Vapid const* key) : client_(client), key_(key) {}
    Context(Context const&) = delete;
    Context& operator=(Context const&) = delete;
    // calls still in flight report to nobody
    virtual ~Context() = default;

    // the key of later pushes
    void key(Vapid const* key) { key_ = key; }
    Vapid const* key() const { return key_; }

    // One push: the handler hears once, never inside this call, and must outlive it.
    void push(std::shared_ptr<Subscription const> subscription, std::string const& message, Handler* handler);

private:
    Browse::Context* client_;
    Vapid const* key_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// the HTTP date of the time ("%a, %d %b %Y %H:%M:%S GMT" in English)
std::string httpDate(std::time_t time);

} // namespace Tavolen::WebPush
