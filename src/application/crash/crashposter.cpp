/*
 * Turns a CrashInfo into JSON and sends it over HTTP while the calling thread runs the event loop.
 * post() builds the resolver and the client on the poster's loop and connects; onAvailable then
 * writes the whole request. Failure, expiry, loss and completion each log a line and call end(),
 * which lets post() leave its loop and take the objects down.
 */
#include "application/crash/crashposter.h"
#include <memory>
#include "application/crash/crashinfo.h"
#include "base/event/watchers.h"
#include "base/json/value.h"
#include "base/logging/global.h"
#include "dns/core/context.h"
#include "dns/core/ip.h"
#include "dns/core/loop.h"
#include "http/client/connection.h"
#include "http/client/context.h"
#include "http/client/url.h"

namespace Crash {

using Tavolen::Browse::Connection;
using Tavolen::Logging::Proxy;

std::string document(CrashInfo const& info) {
    using Tavolen::JSON::Value;
    auto const& platform = info.platform;
    // Derived from both flags: a container on physical hardware gives container "1", virtual "0"
    // and native "0".
    bool native = !platform.isVirtual() && !platform.isContainer();
    Value object{fjson_type_object};
    // the version text that "--version" prints
    object.set("version", Value(POSTVANE_VERSION));
    object.set("platform", Value(platform.name()));
    object.set("virtual", Value(platform.isVirtual() ? "1" : "0"));
    object.set("container", Value(platform.isContainer() ? "1" : "0"));
    object.set("native", Value(native ? "1" : "0"));
    object.set("hostname", Value(info.hostname.text()));
    object.set("os", Value(info.os.text()));
    object.set("exception", Value(info.exception.text()));
    object.set("signal", Value(info.signal));
    object.set("thread", Value(info.threadname.text()));
    object.set("stack", Value(info.stack()));
    object.set("libraries", Value(info.libraries.text()));
    object.set("threads", Value(info.threads.text()));
    return object.c_str();
}

void CrashPoster::end() {
    // The flag is needed besides the stop: an outcome reported before the loop runs is still seen
    // by post(), and a run that returns without an outcome is started again.
    ended_ = true;
    loop_.stop();
}

void CrashPoster::onFailed(char const* message) {
    Proxy(Global::log, Tavolen::Logging::warning) << "Failed to send automatic crash report: " << (message ? message : "");
    end();
}

void CrashPoster::onExpired(Connection*) {
    Proxy(Global::log, Tavolen::Logging::warning) << "Failed to send automatic crash report: connection timed out";
    end();
}

void CrashPoster::onAvailable(Connection* connection) {
    std::string body = document(*info_);
    static char const path[] = "/crashreport";
    // The path is fixed here; the configured address serves only to connect. sizeof counts the
    // terminating zero, so 13 - 1 = 12 characters are sent.
    connection->request("POST", path, sizeof path - 1);
    std::string length = std::to_string(body.size());
    // The numbers are the lengths of the literals (14, 12 and 16) and must change with them.
    // Content-Length is the byte count of the body written after the empty line.
    connection->header("Content-Length", 14, length.data(), length.size());
    connection->header("Content-Type", 12, "application/json", 16);
    connection->emptyline();
    connection->socket()->write(body.data(), body.size());
}

void CrashPoster::onHeader(Connection*, Tavolen::Browse::Header const&) {}

void CrashPoster::onReceived(Connection*, char const*, size_t) {}

void CrashPoster::onCompleted(Connection*) {
    Proxy(Global::log, Tavolen::Logging::info) << "Succesfully filed automatic crash report";
    end();
}

void CrashPoster::onLost(Connection*) {
    Proxy(Global::log, Tavolen::Logging::warning) << "Failed to send automatic crash report: connection lost";
    end();
}

namespace {

// keeps the private loop running until an outcome broke it: the resolver's watchers
// do not hold the loop
class Holder final : public Tavolen::Event::TimerHandler {
public:
    explicit Holder(Tavolen::Event::Loop* loop) : timer_(loop, this, 1.0, 1.0) {}

private:
    // Nothing to do on expiry: being a pending, repeating timer is all that is needed of it.
    void onExpired() override {}
    Tavolen::Event::TimerWatcher timer_;
};

} // namespace

// The info is borrowed and must outlive the call. The wait has no limit of its own; the alarm that
// the crash handler sets beforehand ends it.
void CrashPoster::post(CrashInfo const& info, std::string const& url, std::string const& caFile) {
    auto poster = std::make_unique<CrashPoster>(&info);
    auto& loop = poster->loop();
    {
        DNS::LibEv libev(loop.loop(), false);
        auto resolver = std::make_unique<DNS::Context>(&libev, true);
        auto client = std::make_unique<Tavolen::Browse::Context>(&loop, DNS::Ip("0.0.0.0"), *resolver, nullptr,
                                                                  caFile.empty() ? nullptr : caFile.c_str());
        Tavolen::Browse::Url target(url.data(), url.size());
        client->connect(target, poster.get());
        {
            Holder holder(&loop);
            while (!poster->ended()) loop.run();
        }
        // The client was given a reference to the resolver, so it goes first. Both go before
        // libev, and the block closes before the poster, which owns the loop they all use.
        client.reset();
        resolver.reset();
    }
}

} // namespace Crash
