#pragma once
// The figures of the whole delivery state tree for one second, as a monitor of the root
// is shown them: overall and per tag, or those of one tag only. Built for one second and
// one monitor and dropped once its event is built.
//
// The walk over pools (with their active sending addresses, routes and pair nodes) and
// domain groups comes from the registries (`Registries::report`), which read their nodes'
// counters through `read` and `gauge` (`CounterSnapshot`) and fill the rows here; then the root's own
// counters (messages failed by a rewrite rule, messages without a route here), its tag
// parking queues and the recipient domains whose messages wait for their first group.
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>
#include "base/json/value.h"
#include "status/core/snapshot.h"

namespace Status {

class Domain;
class Root;
class Tag;

class RootCounters : public CounterSnapshot {
public:
    // the whole tree, with the per-tag table; history: a past second, without the
    // figures that describe now (connections, waiting and parked messages)
    RootCounters(Root* root, long second, bool history);
    // one tag: every value read is that tag's, the per-tag table stays empty
    RootCounters(Root* root, long second, bool history, Tag const& tag);
    ~RootCounters() override = default;

    void mtas(Visitor const& visitor) const override;
    void domains(Visitor const& visitor) const override;
    void pools(Visitor const& visitor) const override;

    // a new row of a pool (key: its id) or sending address (key: its address text), in
    // walk order; its index
    std::size_t poolrow(Tavolen::JSON::Value const& key);
    std::size_t mtarow(Tavolen::JSON::Value const& key);
    // the row of a domain group or recipient domain name, made when missing
    Totals& row(std::string const& name) { return domainrows[name]; }

    // a recipient domain: its waiting messages and its parked ones
    void process_domain(Domain const& domain);
    void process_domain_tagged(Domain const& domain, Tag const& tag);

    std::vector<std::pair<Tavolen::JSON::Value, Totals>> poolrows;
    std::vector<std::pair<Tavolen::JSON::Value, Totals>> mtarows;
    // one row per domain group name and name of a recipient domain with waiting or
    // parked messages
    std::unordered_map<std::string, Totals> domainrows;

private:
    void walk(Root* root);
};

} // namespace Status
