#pragma once
// The figures of the whole delivery state tree for one second, as a monitor of the root
// is shown them: the root's own counters (messages failed by a rewrite rule, messages
// without a route here) and the recipient domains whose messages wait for their first
// group, overall and per tag, or those of one tag only. Built for one second and one
// monitor and dropped once its event is built.
//
// The rows of pools and sending addresses and the group rows come with the walks of
// those nodes.
#include <string>
#include <unordered_map>
#include "status/totals.h"

namespace Status {

class Domain;
class Root;
class Tag;

class RootCounters : public Counters {
public:
    // the whole tree, with the per-tag table; history: a past second, without the
    // figures that describe now (waiting and parked messages)
    RootCounters(Root* root, long second, bool history);
    // one tag: every value read is that tag's, the per-tag table stays empty
    RootCounters(Root* root, long second, bool history, Tag const& tag);
    ~RootCounters() override = default;

    void domains(Visitor const& visitor) const override;

    // a recipient domain: its waiting messages and its parked ones
    void process_domain(Domain const& domain);
    void process_domain_tagged(Domain const& domain, Tag const& tag);

    // one row per name of a recipient domain with waiting or parked messages
    std::unordered_map<std::string, Totals> domainrows;

private:
    // the row of a name, made when missing
    Totals& row(std::string const& name) { return domainrows[name]; }
};

} // namespace Status
