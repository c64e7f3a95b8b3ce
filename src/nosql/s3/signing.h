#pragma once
// Request signing of the object store: the request time, digests, the canonical
// request, the derived signing key and the Authorization value ("AWS4-HMAC-SHA256",
// payload always signed).
#include <cstddef>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace Tavolen::NoSql::S3 {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The request time in UTC: "YYYYMMDDTHHMMSSZ" and its date (the first 8 characters).
class Timestamp {
public:
    // now, from the wall clock
    Timestamp();
    explicit Timestamp(std::time_t when);

    std::string const& full() const { return full_; }
    std::string date() const { return full_.substr(0, 8); }

private:
    std::string full_;
};

// One digest of some bytes.
class Signature {
public:
    enum Type : int { hmac = 0, sha256 = 1, md5 = 2 };

    // throws std::runtime_error "Wrong signature type" for a type outside the table, and
    // "No key given for signature type HMAC" for an HMAC without key
    Signature(int type, void const* data, size_t size, void const* key = nullptr, size_t keySize = 0);
    Signature(int type, std::string const& data) : Signature(type, data.data(), data.size()) {}
    virtual ~Signature() = default;

    // lower-case hexadecimal (HMAC, SHA-256) or one line of Base64 (MD5)
    std::string str() const;
    unsigned char const* data() const { return digest_; }
    size_t size() const { return size_; }
    int type() const { return type_; }

private:
    int type_;
    unsigned char digest_[64];
    size_t size_ = 0;
};

// The key of one day, region and the service "s3", derived from the secret.
class SigningKey {
public:
    class SignedDate : public Signature {
    public:
        SignedDate(std::string const& secret, std::string const& date);
    };
    class SignedRegio : public Signature {
    public:
        SignedRegio(Signature const& date, std::string const& region);
    };
    class SignedRegioService : public Signature {
    public:
        explicit SignedRegioService(Signature const& region);
    };

    SigningKey(std::string const& secret, std::string const& date, std::string const& region);

    unsigned char const* data() const { return reinterpret_cast<unsigned char const*>(key_.data()); }
    size_t size() const { return key_.size(); }

private:
    std::string key_;
};

// The canonical form of a request: names lower-cased, pairs sorted by name and value,
// values as they are; the path split at its first "?" into path and query, neither
// encoded again.
class Canonical {
public:
    Canonical(std::string const& method, std::string const& path, HeaderList headers, std::string const& body);

    std::string const& headers() const { return headers_; }
    std::string const& signedHeaders() const { return signed_; }
    std::string const& request() const { return request_; }

private:
    std::string headers_;
    std::string signed_;
    std::string request_;
};

// The value of the Authorization header.
class Authorization {
public:
    Authorization(std::string const& region, std::string const& keyId, Timestamp const& timestamp,
                  Canonical const& canonical, SigningKey const& key);

    std::string const& value() const { return value_; }

private:
    std::string value_;
};

} // namespace Tavolen::NoSql::S3
