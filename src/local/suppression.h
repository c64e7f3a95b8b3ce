#pragma once
// The suppression list: recipients (whole domains or single addresses) to whom nothing
// is delivered; each entry carries the code, enhanced status and description that a
// suppressed message receives as its result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>
#include "dns/names/hostname.h"
#include "local/hash.h"

namespace Tavolen::Sql {
class Connection;
class Row;
} // namespace Tavolen::Sql

namespace Local {

class Suppression {
public:
    // From a value: the domain after its last "@" (the whole value without one: the
    // whole domain), the local part before it. Throws what the host-name conversion
    // throws. An "@" with nothing before it is an address that matches nobody, not the
    // whole domain.
    Suppression(std::string const& value, int32_t code, char const* extended, char const* description);
    // from a row of the suppression query, by column name
    explicit Suppression(Tavolen::Sql::Row const& row);
    virtual ~Suppression() = default;

    // why a value cannot be stored as a suppression: "address" is a local part (without
    // blanks or control characters, unless it is quoted), an "@" and a recipient domain,
    // "domain" a recipient domain alone (hostName); empty when it can
    static std::string refusal(std::string const& value, std::string const& type);
    // whether a text is a recipient domain a row may name: a host name by the strict
    // rules, with at least one label ("." names none)
    static bool hostName(std::string const& text);

    // Whether the entry suppresses a recipient: the domain equal without regard to case
    // (ASCII form), then for an address the local part byte for byte (an empty one
    // matches nothing). An entry with an empty domain matches nothing.
    bool match(std::string const& local, Tavolen::Dns::Hostname const& domain) const;

    Tavolen::Dns::Hostname const& domain() const { return domain_; }
    std::string const& local() const { return local_; }
    // the value held an "@": one address, not the whole domain
    bool address() const { return address_; }
    int32_t code() const { return code_; }
    std::string const& extended() const { return extended_; }
    std::string const& description() const { return description_; }

private:
    Tavolen::Dns::Hostname domain_;
    std::string local_;
    bool address_ = false;
    int32_t code_;
    std::string extended_;
    std::string description_;
};

// The enabled entries of a snapshot, in the order read, with an index by domain that
// gives the same answer as scanning them in order.
class Suppressions {
public:
    Suppressions() = default;
    // Loads the enabled rows; a row whose domain cannot be converted is skipped silently
    // (still hashed). Throws when the query fails.
    explicit Suppressions(Tavolen::Sql::Connection* connection);
    // the entries given, in this order (tests, benchmarks)
    explicit Suppressions(std::vector<Suppression> entries);
    Suppressions(Suppressions const&) = delete;
    Suppressions& operator=(Suppressions const&) = delete;
    virtual ~Suppressions() = default;

    // the first entry in order that suppresses the recipient; nullptr when none
    Suppression const* find(std::string const& local, Tavolen::Dns::Hostname const& domain) const;
    // the same by trying every entry in order
    Suppression const* scan(std::string const& local, Tavolen::Dns::Hostname const& domain) const;

    std::vector<Suppression> const& entries() const { return entries_; }
    Hash const& hash() const { return hash_; }

private:
    // the entries of one domain: the first that covers the whole domain and the first
    // for each local part (positions in the entries)
    struct Domain {
        std::size_t whole = SIZE_MAX;
        std::unordered_map<std::string, std::size_t> locals;
    };

    void index();

    std::vector<Suppression> entries_;
    Hash hash_;
    // by the lower-case ASCII form of the domain
    std::unordered_map<std::string, Domain> domains_;
};

} // namespace Local
