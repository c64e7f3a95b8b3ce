#pragma once
// Helpers of the cluster tests: a registry of sending addresses and a handler that
// records what a connection reports.
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include "cluster/handler.h"
#include "dns/resolver/ipaddress.h"

namespace ClusterTest {

// Sending addresses by text, with a host name or none ("").
class Registry : public Cluster::Addresses {
public:
    std::vector<std::pair<std::string, std::string>> list;

    std::size_t operator()(Visitor const& visitor) const override {
        for (auto const& entry : list)
            visitor(Tavolen::Dns::IpAddress(entry.first.c_str()), entry.second.empty() ? nullptr : entry.second.c_str());
        return list.size();
    }
};

class Recorder : public Cluster::Handler {
public:
    std::vector<uint32_t> reloads;
    std::vector<std::string> errors;
    int closed = 0;
    int settled = 0;
    // called when the connection settles
    std::function<void(Cluster::Connection*)> onSettle;

    void onReload(Cluster::Connection*, Database::UpdateFlag flag) override { reloads.push_back(flag.flags); }
    void onError(Cluster::Connection*, char const* message) override { errors.push_back(message); }
    void onClosed(Cluster::Connection*) override { ++closed; }
    void onSettled(Cluster::Connection* connection) override {
        ++settled;
        if (onSettle) onSettle(connection);
    }
};

} // namespace ClusterTest
