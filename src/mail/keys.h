#pragma once
// The signing keys of an editable message: DKIM keys with the settings their signatures
// are made with, and ARC keys that seal with the message's own authentication results.
#include <string>
#include <vector>
#include "mail/dkim/canonical.h"

namespace Tavolen::Mail {

class ExtDkimKey : public Mime::DkimKey {
public:
    // the key is moved in; the header names (signed besides the default ones) are copied
    ExtDkimKey(Mime::DkimKey&& key, std::vector<char const*> const& headers, long expiry, int priority,
               bool oversign, Mime::Canonicalization const& canonicalization);
    ExtDkimKey(ExtDkimKey const&) = default;
    ExtDkimKey(ExtDkimKey&&) = default;
    ExtDkimKey& operator=(ExtDkimKey const&) = delete;
    ~ExtDkimKey() override = default;

    std::vector<std::string> const& headers() const { return headers_; }
    // x= of the signatures (seconds since 1970), 0 for none
    long expiry() const { return expiry_; }
    // higher signs first
    int priority() const { return priority_; }
    bool oversign() const { return oversign_; }
    Mime::Canonicalization const& canonicalization() const { return canonicalization_; }

private:
    std::vector<std::string> headers_;
    long expiry_;
    int priority_;
    bool oversign_;
    Mime::Canonicalization canonicalization_;
};

class ArcKey : public ExtDkimKey {
public:
    // no extra header names, priority 0, the default canonicalization
    ArcKey(Mime::DkimKey&& key, std::string authservId, long expiry, bool oversign);
    ArcKey(ArcKey const&) = default;
    ArcKey(ArcKey&&) = default;
    ~ArcKey() override = default;

    // the seal is built from the Authentication-Results field of this id, and ARC sets
    // whose results carry it are the system's own
    std::string const& authservId() const { return authservId_; }

private:
    std::string authservId_;
};

} // namespace Tavolen::Mail
