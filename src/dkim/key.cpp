/*
 * Turns key rows into signing keys and settles which of them may sign. Keys::initialize builds
 * each enabled row in place; the Key constructor either decides validity at once or starts a DNS
 * lookup. The answers arrive in onResolved or onError while the event loop runs, and confirm then
 * sets the algorithm and valid_. Keys that fail stay in the map as invalid until purge removes
 * them.
 */
#include "dkim/key.h"
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <strings.h>
#include "base/event/loop.h"
#include "base/logging/global.h"
#include "database/statements.h"
#include "dns/resolver/blocking.h"
#include "dns/resolver/resources.h"
#include "dns/resolver/resolver.h"
#include "openssl/crypto/keys.h"
#include "sql/core/rows.h"

namespace DKIM {

namespace {

using Tavolen::Logging::Proxy;
namespace Logging = Tavolen::Logging;

// Looks at the first character only: "1" and "-1" are true, "0", "00" and empty text are false.
bool flag(Tavolen::Sql::Cell const& cell) {
    std::string text = cell.str();
    return !text.empty() && text[0] != '0';
}

// Text without digits gives 0, and a number out of range saturates instead of failing.
std::int64_t signed64(Tavolen::Sql::Cell const& cell) { return std::strtoll(cell.str().c_str(), nullptr, 10); }

std::uint64_t unsigned64(Tavolen::Sql::Cell const& cell) { return std::strtoull(cell.str().c_str(), nullptr, 10); }

std::int32_t signed32(Tavolen::Sql::Cell const& cell) {
    return static_cast<std::int32_t>(std::strtol(cell.str().c_str(), nullptr, 10));
}

// true for "simple", false for "relaxed", in any letter case
bool simpleWord(std::string const& word) {
    if (strcasecmp(word.c_str(), "simple") == 0) return true;
    if (strcasecmp(word.c_str(), "relaxed") == 0) return false;
    // Thrown while a Key is being built, so during a load the row is logged and skipped.
    throw std::runtime_error("unsupported canonicalization algorithm");
}

Tavolen::Mime::Canonicalization parseCanonicalization(std::string const& text) {
    std::size_t slash = text.find('/');
    // A single word applies to the header and leaves the body simple, as in the DKIM c= tag:
    // "relaxed" means "relaxed/simple".
    if (slash == std::string::npos) return {simpleWord(text), true};
    return {simpleWord(text.substr(0, slash)), simpleWord(text.substr(slash + 1))};
}

// Runs as the base-class initializer of both Key constructors, so a bad domain or key text throws
// before any other member exists.
Tavolen::Mime::DkimKey signingKey(Tavolen::Sql::Row const& row) {
    std::string algorithm = row["algorithm"].str();
    std::string key = row["privatekey"].str();
    std::string selector = row["selector"].str();
    std::string domain = row["domain"].str();
    Tavolen::Dns::Hostname hostname(domain.c_str(), false);
    if (hostname.empty()) throw std::runtime_error("empty domain");
    Tavolen::Mime::DkimKey result(std::move(hostname), selector.c_str(), key.c_str(), algorithm.c_str(),
                                  flag(row["report"]));
    // the key text is a secret: no copy of it stays behind
    if (!key.empty()) {
        // Writing through volatile keeps the compiler from dropping the loop as dead stores, since
        // the string is destroyed right afterwards.
        volatile char* p = key.data();
        for (std::size_t i = 0; i < key.size(); ++i) p[i] = 0;
    }
    return result;
}

// the h= tag of a key record as a list of the hash names it allows
struct Allowed {
    bool sha1 = false;
    bool sha256 = false;
};

// Names are split at colons, trimmed and compared in any letter case. For "sha1:sha256", 11
// characters long, end is 4 and then 11, and start becomes 12, which ends the loop. A tag naming
// only unknown hashes, such as "sha512", allows neither.
Allowed allowed(std::string const& tag) {
    Allowed result;
    std::size_t start = 0;
    bool any = false;
    while (start <= tag.size()) {
        std::size_t end = tag.find(':', start);
        if (end == std::string::npos) end = tag.size();
        std::size_t first = start, last = end;
        while (first < last && std::isspace(static_cast<unsigned char>(tag[first]))) ++first;
        while (last > first && std::isspace(static_cast<unsigned char>(tag[last - 1]))) --last;
        std::string name = tag.substr(first, last - first);
        if (!name.empty()) any = true;
        if (strcasecmp(name.c_str(), "sha1") == 0) result.sha1 = true;
        if (strcasecmp(name.c_str(), "sha256") == 0) result.sha256 = true;
        start = end + 1;
    }
    // no tag: every algorithm
    if (!any) result.sha1 = result.sha256 = true;
    return result;
}

} // namespace

// Cuts the copy in place: a separator that ends a name becomes its terminator, and names_ points
// into the buffer. "From; To,,Date" gives "From", "To" and "Date".
Headers::Headers(std::string const& list) : copy_(new char[list.size() + 1]) {
    std::memcpy(copy_.get(), list.c_str(), list.size() + 1);
    bool inside = false;
    for (char* p = copy_.get(); *p; ++p) {
        if (inside) {
            if (*p == ',' || *p == ';') {
                *p = '\0';
                inside = false;
            }
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(*p)) || *p == ',' || *p == ';') continue;
        names_.push_back(p);
        inside = true;
    }
}

Key::Key(Tavolen::Dns::Resolver* resolver, Tavolen::Sql::Row const& row, Keys const* previous)
    : Tavolen::Mime::DkimKey(signingKey(row)), headers_(row["headers"].str()) {
    id_ = unsigned64(row["id"]);
    expire_ = signed64(row["expire"]);
    dkim_ = flag(row["dkim"]);
    arc_ = flag(row["arc"]);
    priority_ = signed32(row["priority"]);
    oversign_ = flag(row["oversign"]);
    // strictly a number: std::stoi fails with "stoi" on text or a value out of range
    valid_ = std::stoi(row["enforce"].str()) != 0;
    // Taken before the return for enforced keys, so they too can be compared on the next load.
    hash_.add(row);
    std::string text = row["canonicalization"].str();
    if (!text.empty()) canonicalization_ = parseCanonicalization(text);
    // an enforced key signs as configured, without asking DNS
    if (valid_) return;
    if (previous) {
        // Settings purges invalid keys after each load, so a key that failed last time is not
        // found here and is looked up again.
        Key const* before = previous->find(id_);
        if (before && before->hash_ == hash_) {
            // The algorithm is carried over along with valid_, because confirm may have chosen
            // another one than the row names.
            algorithm(before->algorithm());
            valid_ = before->valid_;
            return;
        }
    }
    // Started last, when nothing else in the constructor can throw and leave the resolver with a
    // dead handler. valid_ stays false until confirm succeeds.
    resolver->dkimrecords(domain().ascii(), selector().c_str(), this);
}

Key::Key(Tavolen::Dns::Context& context, Tavolen::Sql::Row const& row)
    : Tavolen::Mime::DkimKey(signingKey(row)), headers_(row["headers"].str()) {
    id_ = unsigned64(row["id"]);
    expire_ = signed64(row["expire"]);
    dkim_ = flag(row["dkim"]);
    arc_ = flag(row["arc"]);
    priority_ = signed32(row["priority"]);
    oversign_ = flag(row["oversign"]);
    hash_.add(row);
    std::string text = row["canonicalization"].str();
    if (!text.empty()) canonicalization_ = parseCanonicalization(text);
    // Selector "s1" and domain "example.com" give "s1._domainkey.example.com".
    std::string name = selector() + "._domainkey." + domain().ascii();
    try {
        onResolved(domain().unicode(), selector().c_str(), Tavolen::Dns::DkimRecords(context, name.c_str()));
    } catch (Tavolen::Dns::Exception const& error) {
        // A failed lookup takes the same path as in a load: it is logged, and valid_ stays false.
        onError(domain().unicode(), selector().c_str(), error.type(), error.what());
    }
}

void Key::confirm(Tavolen::Dns::DkimRecords const& records) {
    if (records.empty()) throw std::runtime_error("DKIM public key is not set in DNS");
    Tavolen::OpenSSL::PublicKey own(*this);
    bool matched = false;
    // Starts with nothing allowed and collects the hashes of every record that carries this key.
    Allowed any{false, false};
    for (auto const& record : records) {
        Tavolen::OpenSSL::PublicKey published(record.publicKey());
        // Both sides are compared as PEM text written by the same class, so the encoding used in
        // the record does not matter. Records with other keys are passed over.
        if (published.pem() != own.pem()) continue;
        matched = true;
        Allowed tag = allowed(record.hashAlgorithms());
        any.sha1 = any.sha1 || tag.sha1;
        any.sha256 = any.sha256 || tag.sha256;
    }
    if (!matched) throw std::runtime_error("Private key does not match public key in DNS");
    // SHA-1 only where the configuration asks for it and a record allows it, or where
    // the records allow nothing else; any other key signs with SHA-256
    bool sha1 = (algorithm() == "rsa-sha1" && any.sha1) || (any.sha1 && !any.sha256);
    // A key set to rsa-sha256 whose only matching record says h=sha1 signs with rsa-sha1; one set
    // to rsa-sha1 with h=sha256 changes to rsa-sha256.
    algorithm(sha1 ? "rsa-sha1" : "rsa-sha256");
    // Set last, so any exception above leaves the key invalid.
    valid_ = true;
}

void Key::onResolved(char const* domain, char const*, Tavolen::Dns::DkimRecords&& records) {
    try {
        confirm(records);
    } catch (std::exception const& error) {
        Proxy(Global::log, Logging::warning) << "Error for DKIM key for " << domain << ": " << error.what() << std::endl;
    } catch (...) {
        Proxy(Global::log, Logging::warning) << "Error for DKIM key for " << domain << std::endl;
    }
}

void Key::onError(char const* domain, char const*, Tavolen::Dns::Error, char const* message) {
    // Streaming a null char pointer is undefined, hence the empty text in its place.
    Proxy(Global::log, Logging::warning) << "Error for DKIM key for " << domain << ": " << (message ? message : "")
                                         << std::endl;
}

void Keys::initialize(Tavolen::Sql::Connection* connection, Keys const* previous, Setup const& setup) {
    // Declared before the resolver that uses it, so it is destroyed after it.
    Tavolen::Event::ThreadLoop loop;
    Tavolen::Dns::Resolver resolver(&loop, true);
    if (setup) setup(resolver);
    {
        // The size is reduced by one to leave out the terminating zero. The enclosing block ends
        // the result set before the wait for DNS begins.
        Tavolen::Sql::Rows rows(connection, Database::q_select_dkim_keys, sizeof(Database::q_select_dkim_keys) - 1);
        for (auto it = rows.begin(); it != rows.end(); ++it) {
            Tavolen::Sql::Row const& row = *it;
            if (!flag(row["enabled"])) continue;
            std::string idText = row["id"].str();
            std::uint64_t id = unsigned64(row["id"]);
            // The first row that loads keeps the id; a later row with the same id is tried only if
            // the earlier ones failed.
            if (keys_.count(id)) continue;
            try {
                // Built directly in the map node, whose address stays fixed while lookups point to
                // it; a constructor that throws leaves no entry.
                keys_.try_emplace(id, &resolver, row, previous);
            } catch (std::exception const& error) {
                Proxy(Global::log, Logging::warning) << "failed to load key " << idText << ": " << error.what()
                                                     << std::endl;
            } catch (...) {
                Proxy(Global::log, Logging::warning) << "failed to load key " << idText << std::endl;
            }
        }
    }
    // every lookup reports before the loop runs out of work
    loop.run();
}

// Call only after initialize has returned: a key still waiting for DNS also counts as invalid, and
// its lookup would point to an erased object.
void Keys::purge() {
    for (auto it = keys_.begin(); it != keys_.end();) {
        if (it->second.valid()) ++it;
        else it = keys_.erase(it);
    }
}

Key const* Keys::find(std::uint64_t id) const {
    auto found = keys_.find(id);
    return found == keys_.end() ? nullptr : &found->second;
}

} // namespace DKIM
