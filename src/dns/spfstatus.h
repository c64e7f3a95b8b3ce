#pragma once
// The outcome of an SPF check of an envelope sender, and the job that delivers
// it from the resolver's loop.
#include <string>
#include "base/event/watchers.h"
#include "dns/handler.h"

namespace Tavolen::Dns {

class Context;
class IpAddress;

class SpfStatus {
public:
    // result none, no check run; null counts as empty
    SpfStatus(char const* helo, char const* sender);
    // runs the blocking check on the context
    SpfStatus(Context& context, char const* host, IpAddress const& client, char const* helo, char const* sender);
    SpfStatus(Context& context, char const* host, IpAddress const& client, std::string&& helo, std::string&& sender);
    SpfStatus(SpfStatus const&) = default;
    SpfStatus(SpfStatus&&) = default;
    SpfStatus& operator=(SpfStatus const&) = default;
    SpfStatus& operator=(SpfStatus&&) = default;
    virtual ~SpfStatus() = default;

    // Checks the sender's domain (a sender without '@' whole) on a private
    // loop of the calling thread, with the name servers of the context, and
    // sets the result; returns when the check is over.
    void run(Context& context, char const* host, IpAddress const& client);

    // one of the result constants: "pass", "fail", ... "temperror"
    char const* result() const { return result_; }
    void result(char const* value) { result_ = value; }
    std::string const& helo() const { return helo_; }
    std::string const& sender() const { return sender_; }
    // always empty: explanations are not fetched
    std::string const& explanation() const { return explanation_; }

private:
    char const* result_;
    std::string helo_;
    std::string sender_;
    std::string explanation_;
};

// Turns the result of a check into a status for the caller's handler; owns
// itself and goes after the report.
class SpfJob : public Tavolen::Event::IdleHandler, public Tavolen::Dns::Handler {
public:
    SpfJob(char const* helo, char const* sender, Tavolen::Dns::Handler* handler);
    SpfJob(SpfJob const&) = delete;
    SpfJob& operator=(SpfJob const&) = delete;
    virtual ~SpfJob() = default;

    // reports the status as it stands (result none) from the loop
    void start(Tavolen::Event::Loop* loop) { watcher_.start(loop); }

    void onIdle() override;
    using Tavolen::Dns::Handler::onResolved;
    void onResolved(char const* domain, char const* result) override;

private:
    SpfStatus status_;
    Tavolen::Event::IdleWatcher watcher_;
    Tavolen::Dns::Handler* handler_;
};

} // namespace Tavolen::Dns
