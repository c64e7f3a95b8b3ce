#pragma once
#include <memory>
#include <set>
#include <utility>
#include "dns/core/message.h"
#include "dns/core/operation.h"
#include "dns/core/socket.h"

namespace DNS {

// Asks the configured name servers one question: one datagram per attempt at a
// fixed interval, rotating over the servers; TCP towards the server whose
// answer was truncated; a time-out after the last attempt.
class RemoteLookup : public Lookup, public Processor, public Connector {
public:
    RemoteLookup(Core* core, char const* name, int type, Bits const& bits, Handler* handler);
    ~RemoteLookup() override;

    bool scheduled() const override { return handler_ && count_ == 0; }
    bool exhausted() const override;
    double delay(double now) const override;
    bool execute(double now) override;

    bool onReceived(Ip const& server, Response const& response) override;
    bool onLost(Ip const& server) override;
    bool onConnected(Ip const& server, Tcp* connection) override;
    bool onFailure(Ip const& server) override;

private:
    void cleanup() override;
    void unsubscribe();
    bool timeout();
    bool report(Response const& response);

    double last_ = 0;
    std::size_t count_ = 0;
    std::size_t tcp_ = 0;
    int offset_;
    std::unique_ptr<Response> truncated_;
    std::set<std::pair<Inbound*, Ip>> subscriptions_;
    Connecting* connecting_ = nullptr;
};

} // namespace DNS
