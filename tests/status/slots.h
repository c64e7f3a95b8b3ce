/*
 * Gives connection slots artificial surroundings, so that a test can drive a slot and afterwards
 * read what it reported. Calls coming from a slot are appended to public vectors or added to a
 * counter, and optional hooks let a test react inside the call. What a slot may ask of its route
 * is mostly answered from public fields that the test sets beforehand. Route also holds the set of
 * slots and, unless a hook replaces this, hands an idle slot its next waiting message. Messages
 * builds the documents to send, and StandIn is a slot whose state is set directly.
 */
#pragma once
// Recording stand-ins of the nodes around connection slots (recipient domain, sending-
// address node, route) and message documents for the slot tests.
#include <cstdint>
#include <functional>
#include <ctime>
#include <memory>
#include <string>
#include <vector>
#include "capacity/settings.h"
#include "email/message/message.h"
#include "result/error.h"
#include "smtp/shared/connections.h"
#include "status/route/certificate.h"
#include "status/route/cipher.h"
#include "status/core/mtainfo.h"
#include "email/message/deliverable.h"
#include "status/route/pipe.h"
#include "status/route/pipes.h"
#include "status/route/pipeowners.h"
#include "status/core/tag.h"
#include "../email/emailsettings.h"

namespace SlotTest {

// counts the messages in flight and records what comes back
class Domain : public Status::PipeDomain {
public:
    explicit Domain(char const* ipname = "mx.example.test") : ipname_(ipname) {}
    void requeue(std::shared_ptr<Email::Message> const& message, bool waiting) override {
        // Recorded before the hook runs, so the hook already finds its own message at the end of
        // the list. The shared pointer keeps the message alive for later checks.
        requeued.emplace_back(message, waiting);
        if (onRequeue) onRequeue(message, waiting);
    }
    Tavolen::Dns::Hostname ipname(Tavolen::Dns::IpAddress const&) const override {
        return Tavolen::Dns::Hostname(ipname_.c_str(), false);
    }
    Status::DomainGroup const* domaingroup() const override { return group_; }

    std::vector<std::pair<std::shared_ptr<Email::Message>, bool>> requeued;
    // Not owned; null unless a test sets it, and then it has to outlive its use here.
    Status::DomainGroup const* group_ = nullptr;
    std::function<void(std::shared_ptr<Email::Message> const&, bool)> onRequeue;

private:
    std::string ipname_;
};

class Node : public Status::PipeNode {
public:
    Capacity::Setting const& capacity() const override { return setting; }
    void pipes(int delta) override {
        // The sum is updated first, so onGone can test for count == 0. A positive delta does not
        // call the hook.
        count += delta;
        if (delta < 0 && onGone) onGone();
    }
    void reduce(std::uint32_t id, int code, Tavolen::JSON::Value const& text) override {
        // One line per call: id 3, code 421 and text "slow" give "3 421 slow".
        reductions.push_back(std::to_string(id) + " " + std::to_string(code) + " " + text.str());
    }

    Capacity::Setting setting;
    int count = 0;
    std::vector<std::string> reductions;
    std::function<void()> onGone;
};

// records every report of its slots as one line; keeps the slots in a set
class Route : public Status::PipeRoute {
public:
    explicit Route(char const* remote, char const* local = "127.0.0.2") : local_(local), remote_(remote) {}

    Tavolen::Dns::IpAddress const& localIp() const override { return local_; }
    Tavolen::Dns::IpAddress const& remoteIp() const override { return remote_; }
    // Assigns in place, so a reference obtained earlier from remoteIp() sees the new address too.
    void to(char const* remote) { remote_ = Tavolen::Dns::IpAddress(remote); }
    bool tlsFailed() const override { return tlsfailed; }
    bool usable(Email::Deliverable const&, bool) const override { return accepts; }
    Smtp::Connections* connections() const override { return counter; }
    Status::PipePatterns const* patterns() const override { return applier; }

    void onConnected(Status::Pipe*, Status::Tags const&, Tavolen::Dns::Hostname const&, bool starttls,
                     std::shared_ptr<Status::Certificate const> const& certificate,
                     std::shared_ptr<Status::Cipher const> const& cipher, long seconds) override {
        // The suffixes come in a fixed order: STARTTLS with a cipher but no certificate gives
        // "connected starttls cipher".
        events.push_back(std::string("connected") + (starttls ? " starttls" : "") + (certificate ? " certificate" : "") +
                         (cipher ? " cipher" : ""));
        // The parameters hide the fields of the same name, hence this->. Each new connection
        // overwrites the values of the one before.
        this->certificate = certificate;
        this->cipher = cipher;
        this->seconds = seconds;
    }
    void onIdle(Status::Pipe* pipe, Status::Tags const& tags) override {
        events.push_back("idle");
        // The hook replaces the default completely: waiting messages then stay in the slot unless
        // the hook takes them.
        if (idle) return idle(pipe);
        // the slot's own waiting messages first, then it idles until its time-out
        Email::Deliverable next = pipe->take();
        if (next) pipe->send(next, tags, 0);
    }
    void onBusy(Status::Pipe* pipe, Status::Tags const&) override {
        events.push_back("busy");
        if (busy) busy(pipe);
    }
    void onLost(Status::Pipe* pipe, Status::Tags const&) override {
        events.push_back("lost");
        // leaves the set without being told anything
        pipes.close([pipe](Status::Pipe const* p) { return p == pipe; });
    }
    void onDelivered(Status::Pipe*, Status::Tags const&, std::uint64_t count) override {
        events.push_back("delivered " + std::to_string(count));
    }
    void onError(Status::Pipe*, Status::Tags const&, std::shared_ptr<Result::Failure const> const& failure) override {
        // The event line carries only the state; the whole failure goes into failures, in the same
        // order as the "error" events.
        events.push_back(std::string("error ") + failure->get("state").c_str());
        failures.push_back(failure);
    }

    Status::Pipes pipes;
    std::vector<std::string> events;
    std::vector<std::shared_ptr<Result::Failure const>> failures;
    std::shared_ptr<Status::Certificate const> certificate;
    std::shared_ptr<Status::Cipher const> cipher;
    // Stays -1 until the first onConnected, which tells "no connection yet" from a reported 0.
    long seconds = -1;
    bool tlsfailed = false;
    bool accepts = true;
    Smtp::Connections* counter = nullptr;
    Status::PipePatterns const* applier = nullptr;
    std::function<void(Status::Pipe*)> idle;
    // the slot may be given the next message ahead (it went on, or promised the last)
    std::function<void(Status::Pipe*)> busy;

private:
    Tavolen::Dns::IpAddress local_, remote_;
};

// message documents with a recording source
class Messages {
public:
    // The extra text is pasted just before the closing brace, so it must begin with a comma, as in
    // ,"tags":["a"]. The recipient goes unescaped into both the JSON member and the To header; a
    // quote or backslash in it would change the document.
    std::shared_ptr<Email::Message> make(std::string const& extra = "", std::string const& recipient = "to@example.test") {
        std::string document = R"({"envelope":"from@example.com","recipient":")" + recipient +
                               R"(","mime":"From: from@example.com\r\nTo: )" + recipient +
                               R"(\r\nSubject: Hello\r\n\r\nbody\r\n")" + extra + "}";
        // The message is given the address of this object's handler, so keep the Messages object
        // alive as long as its messages. The tag is incremented first: the messages are numbered
        // 1, 2, 3.
        return std::make_shared<Email::Message>(&handler, settings.rabbit(), settings.email(), double(std::time(nullptr)),
                                                Tavolen::JSON::Parsed(document).value(), ++tag, 0);
    }

    EmailTest::Settings settings;
    EmailTest::RecordingHandler handler;
    unsigned long tag = 0;
};

// a slot that never runs on a worker, put into any state
class StandIn : public Status::Pipe {
public:
    // The local address equals Route's default one; a test that gives its route another must not
    // expect the two to match.
    StandIn(Status::PipeRoute* route, Status::PipeNode* node, Email::Smarthost const& smarthost, Status::Tags tags = {})
        : Pipe(route, node,
               std::make_shared<Status::MtaInfo>(Tavolen::Dns::IpAddress("127.0.0.2"), Tavolen::Dns::Error(0)),
               0, Tavolen::Dns::Hostname("mx.example.test", false), smarthost, std::move(tags)) {}
    // Passes straight to the inherited assume(); without further arguments the schedule and the
    // count are set to 0.
    void put(State state, double scheduled = 0, std::uint64_t count = 0) { assume(state, scheduled, count); }
};

} // namespace SlotTest
