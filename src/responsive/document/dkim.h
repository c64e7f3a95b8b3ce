#pragma once
// The DKIM keys a responsive document carries: read leniently from its "dkim" value, so
// that a broken key never stops the document from loading; such a key has no signing key
// and the message creator decides what to do with it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "base/json/value.h"

namespace Tavolen::Mime {
class DkimKey;
}

namespace Tavolen::Responsive {

class DkimKey {
public:
    // never throws for bad key data
    explicit DkimKey(JSON::Value const& json);
    DkimKey(DkimKey const&) = default;
    DkimKey& operator=(DkimKey const&) = default;
    virtual ~DkimKey() = default;

    // empty when "domain", "selector" and "key" give no usable key
    std::shared_ptr<Mime::DkimKey const> const& key() const { return key_; }
    // the "headers" member as the document has it
    JSON::Value const& headers() const { return headers_; }
    // the names of the header fields to sign
    std::vector<std::string> const& headerNames() const { return names_; }
    // seconds since 1970 (UTC); 0: no expiry
    std::int64_t expire() const { return expire_; }
    std::int32_t priority() const { return priority_; }

    // "expire" given as text: the seconds it names, or nothing when it fits no form;
    // an empty text is 0 (no expiry)
    static bool parseExpire(std::string const& text, std::int64_t& result);

private:
    std::shared_ptr<Mime::DkimKey const> key_;
    JSON::Value headers_;
    std::vector<std::string> names_;
    std::int64_t expire_ = 0;
    std::int32_t priority_ = 0;
};

class DkimKeys {
public:
    DkimKeys() = default;
    // one key from an object, one per element from an array, none otherwise
    explicit DkimKeys(JSON::Value const& json);
    virtual ~DkimKeys() = default;

    std::vector<DkimKey> const& keys() const { return keys_; }
    std::size_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }

private:
    std::vector<DkimKey> keys_;
};

} // namespace Tavolen::Responsive
