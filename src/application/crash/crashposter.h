#pragma once
// Sends one crash report as JSON with POST to "/crashreport" of a collector and logs the
// outcome, on a private event loop that the crashing thread runs itself.
#include <string>
#include "base/event/loop.h"
#include "http/client/handler.h"

namespace Crash {

class CrashInfo;

// the report as a JSON object text, members in their fixed order
std::string document(CrashInfo const& info);

class CrashPoster : public Tavolen::Browse::Handler {
public:
    explicit CrashPoster(CrashInfo const* info) : info_(info) {}

    void onFailed(char const* message) override;
    void onExpired(Tavolen::Browse::Connection* connection) override;
    void onAvailable(Tavolen::Browse::Connection* connection) override;
    void onHeader(Tavolen::Browse::Connection* connection, Tavolen::Browse::Header const& header) override;
    void onReceived(Tavolen::Browse::Connection* connection, char const* data, size_t size) override;
    void onCompleted(Tavolen::Browse::Connection* connection) override;
    void onLost(Tavolen::Browse::Connection* connection) override;

    Tavolen::Event::ThreadLoop& loop() { return loop_; }
    bool ended() const { return ended_; }

    // The whole post: a resolver over the system's settings and an HTTP client bound to
    // any local address, both on the private loop, until one outcome has been logged.
    // caFile: certificates trusted besides the system's (empty: none).
    static void post(CrashInfo const& info, std::string const& url, std::string const& caFile);

private:
    void end();

    Tavolen::Event::ThreadLoop loop_;
    CrashInfo const* info_;
    bool ended_ = false;
};

} // namespace Crash
