#pragma once
// What one SPF check shares: the facts of the connection, the DNS context and
// loop every step runs on, the query counts that bound the work, and the
// validated names of the client address. Every step hands on control from a
// DNS callback or an idle turn of the loop, never from inside its own call.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include "base/event/watchers.h"
#include "dns/core/ip.h"
#include "dns/core/operation.h"

namespace DNS {
class Context;
}

namespace Tavolen::Event {
class Loop;
}

namespace Tavolen::Dns::Spf2 {

// The results; the engine compares them by pointer.
extern char const* const pass;
extern char const* const fail;
extern char const* const softfail;
extern char const* const neutral;
extern char const* const none;
extern char const* const permerror;
extern char const* const temperror;

// '-' fail, '~' softfail, '?' neutral, '+' or none pass
char const* qualified(char qualifier);

// the name is the domain or lies below it (ASCII case and a final dot ignored)
bool samedomain(char const* name, char const* domain);

// Runs a function once on the next idle turn of a loop; owns itself.
class Tick : private Tavolen::Event::IdleHandler {
public:
    Tick(Tavolen::Event::Loop* loop, std::function<void()> function);
    virtual ~Tick() = default;

private:
    void onIdle() override;

    Tavolen::Event::IdleWatcher watcher_;
    std::function<void()> function_;
};

// Whoever drives the evaluation of one record.
class Procedure {
public:
    // the record has its result; the procedure ends
    virtual void report(char const* result) = 0;
    // the current term did not match
    virtual void proceed() = 0;
    // evaluate the record of another domain and deliver its domain and result
    virtual void lookup(char const* domain, bool nested, std::function<void(char const*, char const*)> const& callback) = 0;

protected:
    ~Procedure() = default;
};

class Context;

// The names of the client address that resolve back to it: a PTR query, then
// an address query per name.
class ValidatedDomains : public DNS::Handler {
public:
    using Callback = std::function<void(ValidatedDomains const&)>;
    // at most this many PTR names are checked, and this many address records
    // of each
    static constexpr std::size_t limit = 10;

    ValidatedDomains(Context* context, DNS::Ip const* client) : context_(context), client_(client) {}
    // copies carry the names and the pointers only
    ValidatedDomains(ValidatedDomains const& that) : context_(that.context_), client_(that.client_), names_(that.names_) {}
    // cancels what is still in flight; waiting callbacks are dropped
    virtual ~ValidatedDomains();

    std::vector<std::string> const& names() const { return names_; }
    bool complete() const { return inflight_.empty(); }

    // starts the PTR query of the client address
    void start();
    void wait(Callback callback) { waiting_.push_back(std::move(callback)); }

    void onResolved(DNS::Operation const* operation, DNS::Response const& response) override;
    void onFailure(DNS::Operation const* operation, int rcode) override;

private:
    void remove(DNS::Operation const* operation);
    void process(DNS::Operation const* operation, DNS::Response const& response);
    void finish();

    Context* context_;
    DNS::Ip const* client_;
    std::vector<std::string> names_;
    std::vector<DNS::Operation*> inflight_;
    std::vector<Callback> waiting_;
};

// An empty base, so that contexts can be held without knowing this header.
class Resolver {
public:
    virtual ~Resolver() = default;
};

class Context : public Resolver {
public:
    // at most this many void lookups (NXDOMAIN or an empty answer) per check
    static constexpr std::uint64_t voidLimit = 2;

    // a null or empty sender becomes "postmaster@" and the HELO name
    Context(DNS::Context* dns, Tavolen::Event::Loop* loop, char const* host, DNS::Ip const& client, char const* helo,
            char const* sender);
    ~Context() override;

    DNS::Context* dns() const { return dns_; }
    Tavolen::Event::Loop* loop() const { return loop_; }
    std::string const& host() const { return host_; }
    DNS::Ip const& client() const { return client_; }
    std::string const& helo() const { return helo_; }
    std::string const& sender() const { return sender_; }

    // DNS queries started for this check
    std::uint64_t queries() const { return queries_; }
    void count() { ++queries_; }
    // a lookup came back empty or with NXDOMAIN; true while within the limit
    bool voided() { return ++voids_ <= voidLimit; }
    std::uint64_t voids() const { return voids_; }
    // Nobody waits for the result any more: every further term that would query ends
    // the record with permerror at once, so the walk ends once the queries already
    // out have answered or timed out.
    void abandon() { abandoned_ = true; }
    bool abandoned() const { return abandoned_; }

    // runs the function on the next idle turn of the loop
    void tick(std::function<void()> function);
    // hands the result to the procedure from a tick
    void report(Procedure* procedure, char const* result);
    // the validated names of the client address, never from inside the call
    void domains(ValidatedDomains::Callback callback);

private:
    DNS::Context* dns_;
    std::uint64_t queries_ = 0;
    std::uint64_t voids_ = 0;
    bool abandoned_ = false;
    Tavolen::Event::Loop* loop_;
    std::string host_;
    DNS::Ip client_;
    std::string helo_;
    std::string sender_;
    std::optional<ValidatedDomains> validated_;
};

} // namespace Tavolen::Dns::Spf2
