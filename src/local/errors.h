#pragma once
// The error rules (blocks) of a configuration snapshot: the enabled rows of the error
// table that apply to this server, indexed by sending side and recipient domain, and the
// interface through which a node of the delivery state tree takes its rules.
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include "base/json/value.h"
#include "local/pauses.h"

namespace Local {

class Tree;

// One row of the error table.
class Error {
public:
    Error() = default;
    // one row of the error query, cells by name; throws what the two-column source
    // throws (GaiException for a bad local address, std::runtime_error for a bad pool)
    explicit Error(Tavolen::Sql::Row const& row);
    virtual ~Error() = default;

    uint64_t id = 0;
    Source source;
    std::string domain;
    std::string tag;
    // the SMTP code (an integer), the enhanced status code and the text (strings);
    // shared with the blocks made from the rule
    Tavolen::JSON::Value code;
    Tavolen::JSON::Value extended;
    Tavolen::JSON::Value description;
    bool cluster = false;
    uint64_t occurrences = 0;
};

class Errors {
public:
    // the receiver of the rules that a lookup selects
    class Extractor {
    public:
        virtual void process(std::string const& tag, Error const& rule) = 0;
        virtual ~Extractor() = default;
    };

    using Address = Tavolen::Dns::IpAddress;
    using Domain = Tavolen::Dns::Hostname;

    Errors() = default;
    // The enabled rules of this server (rows of server 0 and of this server). A rule
    // whose source cannot be read fails the whole load; one whose domain cannot be
    // converted is logged, indexed nowhere and still hashed.
    Errors(Tavolen::Sql::Connection* connection, int32_t server);
    Errors(Errors const&) = delete;
    Errors& operator=(Errors const&) = delete;
    virtual ~Errors() = default;

    // indexing while loading: one rule under one key
    void add(Error const* rule);
    void add(int32_t pool, Error const* rule);
    void add(Address const& address, Error const* rule);
    void add(Domain const& domain, Error const* rule);
    void add(int32_t pool, Domain const& domain, Error const* rule);
    void add(Address const& address, Domain const& domain, Error const* rule);

    // every rule stored under exactly that key, equal keys in the order read
    void extract(Extractor* extractor) const;
    void extract(int32_t pool, Extractor* extractor) const;
    void extract(Address const& address, Extractor* extractor) const;
    void extract(Domain const& domain, Extractor* extractor) const;
    void extract(int32_t pool, Domain const& domain, Extractor* extractor) const;
    void extract(Address const& address, Domain const& domain, Extractor* extractor) const;

    // whether a rule with a domain names this one (letter case ignored)
    bool contains(Domain const& domain) const;

    // makes or marks the nodes that rules with a domain refer to
    void activate(Tree* tree) const;

    std::list<Error> const& rules() const { return rules_; }
    Hash const& hash() const { return hash_; }

private:
    std::list<Error> rules_;
    std::vector<Error const*> global_;
    std::multimap<int32_t, Error const*> byPool_;
    std::multimap<Address, Error const*> byAddress_;
    std::multimap<Domain, Error const*> byDomain_;
    std::multimap<std::pair<int32_t, Domain>, Error const*> byPoolDomain_;
    std::multimap<std::pair<Address, Domain>, Error const*> byAddressDomain_;
    Hash hash_;
};

} // namespace Local
