#pragma once
// The outcome of an SPF check of an envelope sender (the resolver's SpfJob
// delivers it from the loop).
#include <string>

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

} // namespace Tavolen::Dns
