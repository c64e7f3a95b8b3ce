#pragma once
// The DKIM and ARC keys that a message carries in its "dkim" member: each entry read and
// checked, and handed as signing or sealing keys to the mail message being sent.
#include <cstdint>
#include <functional>
#include <vector>
#include "base/json/value.h"
#include "mail/dkim/canonical.h"

namespace Tavolen::Mail {
class Message;
}

namespace DKIM {

// The "headers" of an entry: the texts of its elements that are not null, in order.
// The texts live in the JSON value, which this object keeps.
class JsonHeaders {
public:
    explicit JsonHeaders(Tavolen::JSON::Value const& value);
    JsonHeaders(JsonHeaders const&) = delete;
    JsonHeaders& operator=(JsonHeaders const&) = delete;
    virtual ~JsonHeaders() = default;

    std::vector<char const*> const& names() const { return names_; }

private:
    Tavolen::JSON::Value value_;
    std::vector<char const*> names_;
};

// One entry of "dkim", read and checked: the private key (parsed, checked for
// consistency and size, and tried on a signature), the names to sign besides the
// standard ones, the expiry, the protocols, the priority, over-signing and the
// canonicalization. Throws std::runtime_error "invalid dkim key in json" or
// "unsupported canonicalization algorithm", the host name's exception, or
// Tavolen::OpenSSL::Exception for a key that cannot be used; no text of the key goes
// into any of them.
class FromJson {
public:
    explicit FromJson(Tavolen::JSON::Value const& entry);
    FromJson(FromJson const&) = delete;
    FromJson& operator=(FromJson const&) = delete;
    virtual ~FromJson() = default;

    Tavolen::Mime::DkimKey const& key() const { return key_; }
    std::vector<char const*> const& headers() const { return headers_.names(); }
    // seconds since 1970, 0 for none
    std::int64_t expire() const { return expire_; }
    bool dkim() const { return dkim_; }
    bool arc() const { return arc_; }
    std::int32_t priority() const { return priority_; }
    bool oversign() const { return oversign_; }
    Tavolen::Mime::Canonicalization const& canonicalization() const { return canonicalization_; }

private:
    Tavolen::Mime::DkimKey key_;
    JsonHeaders headers_;
    std::int64_t expire_ = 0;
    bool dkim_ = false;
    bool arc_ = false;
    std::int32_t priority_ = 0;
    bool oversign_ = false;
    Tavolen::Mime::Canonicalization canonicalization_;
};

} // namespace DKIM

namespace Email {

class DkimKeys {
public:
    // the "dkim" member: an array as it is, one object as an array of one, anything
    // else as no keys
    explicit DkimKeys(Tavolen::JSON::Value const& dkim);
    virtual ~DkimKeys() = default;

    // the array of entries, null when there are none
    Tavolen::JSON::Value const& entries() const { return keys_; }

    // Reads every entry in order and calls the function with each one that reads; an
    // entry that does not read is skipped (an RSA key under 1024 bits with a warning
    // that names its domain and selector). Returns the number of entries read.
    std::size_t each(std::function<void(DKIM::FromJson const&)> const& function) const;

    // Gives the mail message being sent a signing key for every entry that signs (in
    // priority order among the keys it has, a message left unchanged so far is then to
    // be signed) and a sealing key, with the host name as authserv-id, for every entry
    // that seals. True when at least one entry was added.
    bool applyto(Tavolen::Mail::Message* message, char const* hostname) const;

private:
    Tavolen::JSON::Value keys_;
};

} // namespace Email
