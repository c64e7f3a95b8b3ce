/*
 * Moves key material into signing keys and stores the signature settings beside it, an ARC key
 * being a DKIM key with some of those settings fixed.
 */
#include "mail/keys.h"

namespace Tavolen::Mail {

ExtDkimKey::ExtDkimKey(Mime::DkimKey&& key, std::vector<char const*> const& headers, long expiry, int priority,
                       bool oversign, Mime::Canonicalization const& canonicalization)
    : Mime::DkimKey(std::move(key)),
      expiry_(expiry),
      priority_(priority),
      oversign_(oversign),
      canonicalization_(canonicalization) {
    headers_.reserve(headers.size());
    for (char const* name : headers) {
        // A std::string cannot be built from null, so {"x", null, "y"} gives two names.
        if (name) headers_.emplace_back(name);
    }
}

ArcKey::ArcKey(Mime::DkimKey&& key, std::string authservId, long expiry, bool oversign)
    : ExtDkimKey(std::move(key), {}, expiry, 0, oversign, Mime::Canonicalization()),
      authservId_(std::move(authservId)) {}

} // namespace Tavolen::Mail
