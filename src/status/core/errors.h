#pragma once
// The blocks (active error rules) of one node of the delivery tree, node-wide and per
// tag.
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "dns/resolver/ipaddress.h"
#include "local/errors.h"
#include "status/core/tag.h"

namespace Status {

// One block, copied from an error rule.
class Error {
public:
    explicit Error(Local::Error const& rule);
    virtual ~Error() = default;

    // the same block: equal id, domain, code, extended code, description and cluster
    // flag (the source, occurrences and hits do not count)
    bool same(Error const& that) const;

    uint64_t id;
    Tavolen::Dns::IpAddress source;
    std::string domain;
    Tavolen::JSON::Value code;
    Tavolen::JSON::Value extended;
    Tavolen::JSON::Value description;
    bool cluster;
    uint64_t occurrences;
    // messages failed under this block so far
    mutable uint64_t hits = 0;
};

class Errors : public Local::Errors::Extractor {
public:
    Errors() = default;
    // the indexes point into the owned list: a set moves, it is not copied
    Errors(Errors const&) = delete;
    Errors& operator=(Errors const&) = delete;
    Errors(Errors&&) = default;
    Errors& operator=(Errors&&) = default;
    ~Errors() override = default;

    // makes a block of the rule: node-wide for an empty tag, else for that tag
    void process(std::string const& tag, Local::Error const& rule) override;

    // whether a node-wide block (a block of the tag) of this set is the same block
    bool contains(Error const& error) const;
    bool contains(Tag const& tag, Error const& error) const;

    // the same blocks, node-wide and per tag, in any order
    bool operator==(Errors const& that) const;
    bool operator!=(Errors const& that) const { return !operator==(that); }

    bool empty() const { return owned_.empty(); }
    // whether a block stops the whole node, or one tag
    bool blocks() const { return !nodewide_.empty(); }
    bool blocks(Tag const& tag) const { return tagged_.count(tag) != 0; }

    std::list<Error> const& owned() const { return owned_; }
    std::vector<Error*> const& nodewide() const { return nodewide_; }
    std::multimap<Tag, Error*> const& tagged() const { return tagged_; }

private:
    std::list<Error> owned_;
    std::vector<Error*> nodewide_;
    std::multimap<Tag, Error*> tagged_;
};

} // namespace Status
