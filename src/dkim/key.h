#pragma once
// The signing keys of the configuration: one DKIM::Key per enabled row of dkim_keys,
// each a ready RSA signing key with the row's signing options. A key that the row does
// not enforce may sign only after its public half was found in the key record that DNS
// publishes for its selector and domain; a reload reuses that outcome for unchanged rows.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "database/hash.h"
#include "dns/resolver/handler.h"
#include "mail/dkim/canonical.h"

namespace Tavolen::Dns {
class Context;
class Resolver;
}
namespace Tavolen::Sql {
class Connection;
class Row;
} // namespace Tavolen::Sql

namespace DKIM {

class Keys;

// A list of header names split at commas and semicolons. Blanks before a name are
// dropped, blanks inside and after it stay; empty elements give no name.
class Headers {
public:
    explicit Headers(std::string const& list);
    Headers(Headers const&) = delete;
    Headers& operator=(Headers const&) = delete;
    virtual ~Headers() = default;

    // terminated names inside the private copy of the list
    std::vector<char const*> const& names() const { return names_; }

private:
    std::unique_ptr<char[]> copy_;
    std::vector<char const*> names_;
};

// One key row. Construction throws on a row that cannot be used; when the key needs a
// DNS confirmation, it starts the lookup with itself as handler and returns first, so
// it must stay where it is until the resolver has reported.
class Key : public Tavolen::Mime::DkimKey, public Tavolen::Dns::Handler {
public:
    Key(Tavolen::Dns::Resolver* resolver, Tavolen::Sql::Row const& row, Keys const* previous);
    // A check of one row, whatever it enforces: the key is built as above, then its
    // published record is looked up at once on the blocking settings and compared;
    // the outcome of the lookup is logged (valid() tells a match), never thrown.
    Key(Tavolen::Dns::Context& context, Tavolen::Sql::Row const& row);
    Key(Key const&) = delete;
    Key& operator=(Key const&) = delete;
    ~Key() override = default;

    using Tavolen::Dns::Handler::onError;
    using Tavolen::Dns::Handler::onResolved;
    void onResolved(char const* domain, char const* selector, Tavolen::Dns::DkimRecords&& records) override;
    void onError(char const* domain, char const* selector, Tavolen::Dns::Error error, char const* message) override;

    std::uint64_t id() const { return id_; }
    Headers const& headers() const { return headers_; }
    std::int64_t expire() const { return expire_; }
    bool dkim() const { return dkim_; }
    bool arc() const { return arc_; }
    std::int32_t priority() const { return priority_; }
    bool oversign() const { return oversign_; }
    Tavolen::Mime::Canonicalization const& canonicalization() const { return canonicalization_; }
    bool valid() const { return valid_; }
    Database::Hash const& hash() const { return hash_; }

private:
    // checks the published records; throws when none carries this key
    void confirm(Tavolen::Dns::DkimRecords const& records);

    std::uint64_t id_ = 0;
    Headers headers_;
    std::int64_t expire_ = 0;
    bool dkim_ = false;
    bool arc_ = false;
    std::int32_t priority_ = 0;
    bool oversign_ = false;
    Tavolen::Mime::Canonicalization canonicalization_;
    bool valid_ = false;
    Database::Hash hash_;
};

// The key set of one snapshot, by row id in ascending order. Keys are made in place
// and never move, because their lookups point to them.
class Keys {
public:
    // sets up the resolver of a load (name servers, time-outs); the default reads the
    // system's resolver configuration and nothing else
    using Setup = std::function<void(Tavolen::Dns::Resolver&)>;

    Keys() = default;
    Keys(Keys const&) = delete;
    Keys& operator=(Keys const&) = delete;
    virtual ~Keys() = default;

    // Reads the enabled rows and waits until every DNS confirmation has ended. Rows
    // that fail are logged by id and skipped; a failing statement throws.
    void initialize(Tavolen::Sql::Connection* connection, Keys const* previous, Setup const& setup = nullptr);
    // drops the keys that may not sign
    void purge();

    Key const* find(std::uint64_t id) const;
    std::map<std::uint64_t, Key> const& map() const { return keys_; }
    std::size_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }

private:
    std::map<std::uint64_t, Key> keys_;
};

} // namespace DKIM
