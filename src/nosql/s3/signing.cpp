/*
 * Computes AWS Signature Version 4 values for S3 requests. A Timestamp supplies the date,
 * Canonical flattens the request into one text, SigningKey derives the day's key, and
 * Authorization signs a digest of that text with the key. The key and the Authorization must be
 * built from the same date and region, which nothing here checks.
 */
#include "nosql/s3/signing.h"
#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include "openssl/crypto/base64.h"
#include "openssl/library/functions.h"

namespace Tavolen::NoSql::S3 {

namespace {

std::string hex(unsigned char const* data, size_t size) {
    static char const digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

// Time 0 gives "19700101T000000Z". gmtime_r fills a local structure, so threads do not share a
// result.
std::string format(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

} // namespace

Timestamp::Timestamp() : Timestamp(std::time(nullptr)) {}

Timestamp::Timestamp(std::time_t when) : full_(format(when)) {}

Signature::Signature(int type, void const* data, size_t size, void const* key, size_t keySize) : type_(type) {
    auto const* bytes = static_cast<unsigned char const*>(data);
    switch (type) {
    case hmac: {
        if (!key || keySize == 0) throw std::runtime_error("No key given for signature type HMAC");
        unsigned int length = 0;
        // The digest is complete when the constructor ends and no pointer to data or key is kept,
        // so callers may pass temporaries.
        OpenSSL::HMAC(OpenSSL::EVP_sha256(), key, int(keySize), bytes, size, digest_, &length);
        size_ = length;
        break;
    }
    case sha256:
        OpenSSL::SHA256(bytes, size, digest_);
        size_ = 32;
        break;
    case md5:
        OpenSSL::MD5(bytes, size, digest_);
        size_ = 16;
        break;
    default:
        throw std::runtime_error("Wrong signature type");
    }
}

std::string Signature::str() const {
    switch (type_) {
    case hmac:
    case sha256:
        return hex(digest_, size_);
    case md5:
        return OpenSSL::Base64::encode(digest_, size_, false);
    default:
        return {};
    }
}

// The added 4 is the length of the "AWS4" prefix.
SigningKey::SignedDate::SignedDate(std::string const& secret, std::string const& date)
    : Signature(hmac, date.data(), date.size(), ("AWS4" + secret).data(), secret.size() + 4) {}

SigningKey::SignedRegio::SignedRegio(Signature const& date, std::string const& region)
    : Signature(hmac, region.data(), region.size(), date.data(), date.size()) {}

SigningKey::SignedRegioService::SignedRegioService(Signature const& region)
    : Signature(hmac, "s3", 2, region.data(), region.size()) {}

SigningKey::SigningKey(std::string const& secret, std::string const& date, std::string const& region) {
    // Each step's raw digest is the key of the next HMAC: date, then region, then service. The
    // inner temporaries may go after this line, since service holds its own digest.
    SignedRegioService service(SignedRegio(SignedDate(secret, date), region));
    Signature key(Signature::hmac, "aws4_request", 12, service.data(), service.size());
    // The key is binary and may contain zero bytes, hence the explicit length.
    key_.assign(reinterpret_cast<char const*>(key.data()), key.size());
}

Canonical::Canonical(std::string const& method, std::string const& path, HeaderList headers,
                     std::string const& body) {
    // Names are lowered before sorting because the sort compares bytes: "X-Amz-Date" would come
    // before "host", but "x-amz-date" comes after it. Those two names give the signed list
    // "host;x-amz-date".
    for (auto& header : headers) {
        for (char& c : header.first) c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    std::sort(headers.begin(), headers.end());
    for (auto const& [name, value] : headers) {
        headers_ += name + ":" + value + "\n";
        if (!signed_.empty()) signed_ += ';';
        signed_ += name;
    }
    auto question = path.find('?');
    // Without a "?" the position is npos and the whole path is taken. "/b/k?x=1" splits into
    // "/b/k" and "x=1".
    std::string canonicalPath = path.substr(0, question);
    std::string query = question == std::string::npos ? "" : path.substr(question + 1);
    // headers_ already ends in a line break, so the next one leaves an empty line before the
    // signed names. An empty body is hashed too.
    request_ = method + "\n" + canonicalPath + "\n" + query + "\n" + headers_ + "\n" + signed_ + "\n" +
               Signature(Signature::sha256, body).str();
}

Authorization::Authorization(std::string const& region, std::string const& keyId, Timestamp const& timestamp,
                             Canonical const& canonical, SigningKey const& key) {
    // The scope repeats the inputs of the key derivation; a different date or region here would
    // not match the key.
    std::string scope = timestamp.date() + "/" + region + "/s3/aws4_request";
    std::string toSign = "AWS4-HMAC-SHA256\n" + timestamp.full() + "\n" + scope + "\n" +
                         Signature(Signature::sha256, canonical.request()).str();
    Signature signature(Signature::hmac, toSign.data(), toSign.size(), key.data(), key.size());
    value_ = "AWS4-HMAC-SHA256 Credential=" + keyId + "/" + scope + ", SignedHeaders=" + canonical.signedHeaders() +
             ", Signature=" + signature.str();
}

} // namespace Tavolen::NoSql::S3
