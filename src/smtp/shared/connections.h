#pragma once
// The process-wide count of open SMTP connections, incoming and outgoing, against a
// total limit and one limit per direction. Reaching a limit tells the handler at once
// (on the thread that counted); room coming back wakes the main loop, which tells the
// handler which directions may be used again.
#include <atomic>
#include <cstdint>
#include <memory>
#include "base/event/watchers.h"

namespace Config {
class SMTP;
}
namespace Tavolen::Event {
class Loop;
}

namespace Smtp {

class Connections;

class Handler {
public:
    virtual ~Handler() = default;
    // on the thread that changed a count: must be safe on any thread
    virtual void onOutOfConnections(Connections* connections, bool incoming, bool outgoing) = 0;
    // on the main loop
    virtual void onConnectionsAvailable(Connections* connections, bool incoming, bool outgoing) = 0;
};

class Connections : public Tavolen::Event::SyncHandler {
public:
    // limits from smtp-connections, -out and -in (0: the open-file soft limit minus
    // 64, or 512 when it cannot be read; the direction limits are bounded by the total).
    // An outgoing limit of 0 is the total; an incoming one of 0 is the total less
    // outgoing delivery's share, which incoming sessions never take.
    Connections(Tavolen::Event::Loop* loop, Config::SMTP const& config, Smtp::Handler* handler);
    Connections(Tavolen::Event::Loop* loop, std::uint64_t total, std::uint64_t out, std::uint64_t in,
                Smtp::Handler* handler);
    Connections(Connections const&) = delete;
    Connections& operator=(Connections const&) = delete;
    virtual ~Connections();

    // add a signed amount; the new count
    std::int64_t incoming(int amount);
    std::int64_t outgoing(int amount);

    std::int64_t incoming() const { return incoming_.load(); }
    std::int64_t outgoing() const { return outgoing_.load(); }
    std::uint64_t totalLimit() const { return total_; }
    std::uint64_t outgoingLimit() const { return outLimit_; }
    std::uint64_t incomingLimit() const { return inLimit_; }
    bool incomingBlocked() const { return inBlocked_.load(); }
    bool outgoingBlocked() const { return outBlocked_.load(); }
    // whether one more outgoing connection may be opened now (main thread)
    bool outgoingAllowed() const;

    // set when the process stops: outgoing sessions that wait for a server end at
    // their next look at the clock (see Client) instead of at their time-out
    std::atomic<bool> stopping{false};
    // with stopping, the instant (Tavolen::Event::Loop::monotonic) until which a session
    // in the middle of a message still sends its content and waits for its final reply
    // (0: none); set before stopping
    std::atomic<double> finishBy{0};

    // outgoing connections by stage, kept by the SMTP client for the management view
    std::atomic<std::int64_t> connecting{0};
    std::atomic<std::int64_t> connected{0};

    // the default total: the soft open-file limit minus 64, else 512
    static std::uint64_t defaultLimit();
    // the places of a total that incoming sessions leave to outgoing delivery unless
    // smtp-connections-in says otherwise: a quarter, rounded up (none of a total of 1)
    static std::uint64_t outgoingShare(std::uint64_t total);

private:
    bool notify(int amount);
    void onSynchronize() override;

    std::uint64_t total_, outLimit_, inLimit_;
    std::atomic<std::int64_t> outgoing_{0};
    std::atomic<std::int64_t> incoming_{0};
    Tavolen::Event::SyncWatcher watcher_;
    std::atomic<bool> outBlocked_{false};
    std::atomic<bool> inBlocked_{false};
    Smtp::Handler* handler_;
    Tavolen::Event::Loop* loop_;
};

} // namespace Smtp
