#pragma once
// A test owner of outgoing connections: creates the client on a worker, records every
// report as one line, and acts as a connection slot would (send the queued messages,
// reset after an unclear transaction, close when nothing is left). The next queued
// message is offered to go behind the content of the current one (unless `noFollowing`);
// each promise is recorded as "promised".
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "capacity/reduced.h"
#include "capacity/settings.h"
#include "config/sections/sections.h"
#include "dns/resolver/ipaddress.h"
#include "email/message/message.h"
#include "email/message/options.h"
#include "result/types.h"
#include "smtp/client/client.h"
#include "status/core/mtainfo.h"
#include "threads/context.h"
#include "threads/worker.h"

namespace SmtpTest {

// connects to the test server's port whatever the route says, from 127.0.0.1
class LoopbackMta : public Status::MtaInfo {
public:
    LoopbackMta(unsigned short port, char const* target)
        : MtaInfo(Tavolen::Dns::IpAddress("127.0.0.1"), static_cast<Tavolen::Dns::Error>(0)), port_(port), target_(target) {}
    Tavolen::Dns::IpAddress connect(Tavolen::Dns::IpAddress const&) const override { return target_; }
    unsigned short port(unsigned short) const override { return port_; }
    // a proxy in front: none, one that refuses (from the loop), one that never answers
    enum Proxy { NONE, REFUSING, SILENT } proxy = NONE;
    Threads::Context* context = nullptr;
    bool handshake(Tavolen::Network::TcpSocket*, Tavolen::Dns::IpAddress const&, unsigned short,
                   Net::HandshakeHandler* handler) const override {
        if (proxy == REFUSING) context->transfer(new Threads::Function([handler] { handler->onFailed("refused"); }));
        return proxy != NONE;
    }

private:
    unsigned short port_;
    Tavolen::Dns::IpAddress target_;
};

class Owner : public Smtp::Sender {
public:
    Owner(unsigned short port, char const* remote = "127.0.0.1", char const* target = "127.0.0.1")
        : mta_(port, target), local_("127.0.0.1"), remote_(remote) {}

    // runs a client on the worker until its end; the reports as lines
    std::vector<std::string> run(Threads::Context* context, Config::SMTP const& config, int seconds = 60) {
        context_ = context;
        mta_.context = context;
        context->transfer(new Threads::Function([this, context, &config] {
            client_ = new Smtp::Client(context, config, this);
            if (spy) client_->spies().add(spy);
            if (closeAtOnce) client_->close();
        }));
        auto future = done_.get_future();
        if (future.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) events_.push_back("hung");
        return events_;
    }

    std::vector<std::shared_ptr<Email::Message>> queue;
    Capacity::Setting setting;
    std::unique_ptr<Email::Smarthost> host;
    bool noStartTls = false;
    bool closeInMessage = false;
    bool closeAtOnce = false;
    bool sendTwice = false;
    // with nothing queued: stay idle instead of closing
    bool holdIdle = false;
    // the next message is not offered behind the current content
    bool noFollowing = false;
    std::string greetingSeen;
    Web::Spy* spy = nullptr;
    void proxy(LoopbackMta::Proxy kind) { mta_.proxy = kind; }

    Status::MtaInfo const& mta() const override { return mta_; }
    Tavolen::Dns::IpAddress const& localIp() const override { return local_; }
    Tavolen::Dns::IpAddress const& remoteIp() const override { return remote_; }
    char const* serverName() const override { return "localhost"; }
    Email::Smarthost const* smarthost() const override { return host.get(); }
    bool nostarttls() const override { return noStartTls; }
    Capacity::Setting const& capacity() const override { return setting; }
    double messagesDeadline() const override {
        // a worker busy meanwhile (once): the loop's round began that long before the
        // step's wait is set
        if (busyOnce > 0) std::this_thread::sleep_for(std::chrono::duration<double>(std::exchange(busyOnce, 0.0)));
        return waitingDeadline;
    }
    bool verifySmarthost() const override { return verifyHost; }
    // the deadline of the messages said to wait for the connection (0: none)
    double waitingDeadline = 0;
    // the seconds the first question for that deadline holds the worker
    mutable double busyOnce = 0;
    bool verifyHost = true;

private:
    void note(std::string line) { events_.push_back(std::move(line)); }
    void next() {
        if (queue.empty()) {
            if (!holdIdle) client_->close();
            return;
        }
        auto message = queue.front();
        queue.erase(queue.begin());
        client_->send(message);
        if (sendTwice && !client_->send(message)) note("busy");
        if (closeInMessage) {
            // close as soon as the content is out (from the loop, not inside send)
            context_->transfer(new Threads::Function([this] {
                if (client_) client_->close();
            }));
        }
    }

    void onConnected(Smtp::Client const* client, Smtp::Features const& features) override {
        greetingSeen = client->greeting();
        note(std::string("connected") + (features.starttls() ? " starttls" : "") + (features.pipelining() ? " pipelining" : ""));
        next();
    }
    void onSecured(Smtp::Client const*, Tavolen::Network::TcpSocket const*) override { note("secured"); }
    void onSecureFailed(Smtp::Client const*, Tavolen::Network::TcpSocket const*) override { note("securefailed"); }
    void onConfirmedDelivery(Smtp::Client const*, Smtp::Multiline const& reply) override {
        note("delivered " + std::to_string(reply.code()));
    }
    void onUnconfirmedDelivery(Smtp::Client const*) override { note("unconfirmed"); }
    void onReset(Smtp::Client const*) override {
        note("reset");
        next();
    }
    void onError(Smtp::Client const*, Result::State state, Result::Internal code) override {
        note(std::string("error ") + Result::text(state) + " " + std::to_string(int(code)));
    }
    void onError(Smtp::Client const*, Result::State state, Result::Type type, Smtp::Multiline const& reply) override {
        note(std::string("error ") + Result::text(state) + " " + Result::text(type) + " " + std::to_string(reply.code()));
    }
    void onError(Smtp::Client const*, Result::State state, Result::Type type, char const* text, std::size_t size) override {
        note(std::string("error ") + Result::text(state) + " " + Result::text(type) + " text:" +
             std::string(text, std::min<std::size_t>(size, 40)));
    }
    void onReschedule(Smtp::Client const*, long seconds) override { note("reschedule " + std::to_string(seconds)); }
    void onReusable(Smtp::Client const*) override {
        note("reusable");
        next();
    }
    void onInvalid(Smtp::Client const*) override {
        note("invalid");
        client_->reset();
    }
    void onPatterns(Smtp::Client const*, Smtp::Answer const&, std::shared_ptr<Responses::Matches const> const&) override {
        note("patterns");
    }
    void onCapacity(Smtp::Client const*, Smtp::Answer const&, Capacity::Reduced const* reduced) override {
        note("capacity " + reduced->pattern);
    }
    std::shared_ptr<Email::Message> upcoming(Smtp::Client const*, std::uint64_t) override {
        return noFollowing || queue.empty() ? nullptr : queue.front();
    }
    bool promise(Smtp::Client const*, std::shared_ptr<Email::Message> const& message) override {
        if (queue.empty() || queue.front() != message) return false;
        note("promised");
        return true;
    }
    void onClosed(Smtp::Client* client) override { end(client, "closed"); }
    void onLost(Smtp::Client* client) override { end(client, "lost"); }
    void end(Smtp::Client* client, char const* what) {
        note(what);
        bytes = client->bytes();
        messageBytes = client->messageBytes();
        messages = client->messages();
        mechanism = client->mechanism().c_str() ? client->mechanism().c_str() : "";
        client_ = nullptr;
        delete client;
        done_.set_value();
    }

public:
    std::uint64_t bytes = 0, messageBytes = 0, messages = 0;
    std::string mechanism;

private:
    LoopbackMta mta_;
    Tavolen::Dns::IpAddress local_, remote_;
    Threads::Context* context_ = nullptr;
    Smtp::Client* client_ = nullptr;
    std::vector<std::string> events_;
    std::promise<void> done_;
};

} // namespace SmtpTest
