#pragma once
#include <deque>
#include <memory>
#include <vector>
#include "dns/core/hosts.h"
#include "dns/core/loop.h"
#include "dns/core/sockets.h"
#include "dns/core/types.h"

namespace DNS {

class Lookup;
class ResolvConf;

// The current time on the monotonic clock (seconds), taken once at construction:
// attempts and time-outs are durations, which setting the system's clock must not move.
class Now {
public:
    Now();
    operator double() const { return value_; }

private:
    double value_;
};

// The engine of the resolver: name servers, settings, the hosts table, the
// socket pools of both families and every lookup in progress. It runs on the
// thread of its loop and takes no locks. Answers reach handlers only from its
// timer expiry, never from inside the call that started a lookup.
class Core : public Timer, public Watchable, public Sockets::Handler {
public:
    static constexpr char const* resolvconf = "/etc/resolv.conf";
    static constexpr char const* hostsfile = "/etc/hosts";

    // With system true the resolver configuration and hosts file of the system
    // are read; otherwise there are no name servers and no hosts.
    Core(Loop* loop, bool system);
    // reads the given resolver configuration (leniently) and hosts file; a null
    // path leaves that part empty
    Core(Loop* loop, char const* resolvconfPath, char const* hostsPath);
    Core(Loop* loop, ResolvConf const& config);
    Core(Core const&) = delete;
    Core& operator=(Core const&) = delete;
    ~Core() override;

    void expire() override;
    void onActive(Sockets* sockets) override;

    // A lookup that no name server answered before its time-out. While name servers do
    // not answer, delivery waits on them: the process log says so at once, and then at
    // most once a minute with the count of such lookups since.
    void unanswered();
    // A lookup that a name server answered with a failure for now (FORMERR, SERVFAIL,
    // NOTIMP or REFUSED): the process log says what it answered, at once and then at
    // most once a minute with the count since.
    void failed(Ip const& server, int rcode);

    // settings, read by the lookups and set by the owner between construction and use
    double timeout() const { return timeout_; }
    void timeout(double seconds) { timeout_ = seconds; }
    double interval() const { return interval_; }
    void interval(double seconds) { interval_ = seconds; }
    std::size_t attempts() const { return attempts_; }
    void attempts(std::size_t count) { attempts_ = count; }
    bool rotate() const { return rotate_; }
    void rotate(bool value) { rotate_ = value; }
    Bits const& bits() const { return bits_; }
    void bits(Bits const& value) { bits_ = value; }
    std::vector<Ip> const& nameservers() const { return nameservers_; }
    void nameservers(std::vector<Ip> servers) { nameservers_ = std::move(servers); }
    std::size_t capacity() const { return capacity_; }
    std::size_t maxcalls() const { return maxcalls_; }
    void maxcalls(std::size_t value) { maxcalls_ = value ? value : 1; }
    std::size_t inflight() const { return inflight_; }
    Hosts const& hosts() const { return hosts_; }
    // the UDP socket count of both pools (grows only)
    void sockets(std::size_t count);
    std::size_t sockets() const { return ipv4_.sockets(); }
    // the pools, for inspection
    Sockets const& pool(int version) const { return version == 6 ? ipv6_ : ipv4_; }

    // the hosts table holds the name with an address of either family
    bool exists(char const* name) const { return hosts_.lookup(name, 0) != nullptr; }

    // takes ownership of the lookup and starts or queues it
    Lookup* add(Lookup* lookup);
    // a lookup is being cancelled (before it takes its handler)
    void cancel(Lookup const* lookup);
    // sends the query over UDP to the server; the socket or null
    Inbound* datagram(Ip const& server, Query const& query);
    // a TCP connection to port 53 of the server for the connector, or null
    Connecting* connect(Ip const& server, Connector* connector);

protected:
    void setCapacity(std::size_t value);
    void setBuffersize(int size);

private:
    using Queue = std::deque<std::shared_ptr<Lookup>>;
    enum class Step { notdue, handled, gone };

    Step process(Queue& queue, double now, Watcher& watcher);
    // executes a due lookup and files it; false when the core went meanwhile
    bool run(std::shared_ptr<Lookup> const& lookup, double now, Watcher& watcher);
    void proceed(double now, Watcher& watcher);
    double delay(double now) const;
    void timer(double seconds);
    void reschedule(double now) { timer(delay(now)); }
    void release(std::size_t count) { inflight_ -= count < inflight_ ? count : inflight_; }
    void configure(ResolvConf const& config);

    Loop* loop_;
    // lookups no name server answered since the last warning, and when it was written
    std::size_t unanswered_ = 0;
    double warned_ = 0;
    bool everWarned_ = false;
    // the same for lookups answered with a failure
    std::size_t failed_ = 0;
    double failedWarned_ = 0;
    bool everFailed_ = false;
    Sockets ipv4_;
    Sockets ipv6_;
    std::vector<Ip> nameservers_;
    Hosts hosts_;
    Queue attempts_queue_;
    Queue waiting_;
    Queue final_;
    void* timer_ = nullptr;
    bool immediate_ = false;
    double timeout_ = 60.0;
    std::size_t attempts_ = 5;
    double interval_ = 2.0;
    Bits bits_{0};
    bool rotate_ = false;
    std::size_t capacity_ = 1024;
    std::size_t maxcalls_ = 64;
    std::size_t inflight_ = 0;
};

} // namespace DNS
