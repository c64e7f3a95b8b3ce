/*
 * Stands in for the SMTP session of a transaction: it answers the transaction's questions with
 * fixed or settable values and stores what is handed back, so that a test can run the loop and
 * then inspect the results. The loop ends when the transaction reports that it is ready.
 */
#pragma once
// The recording session of the incoming-transaction tests and their helpers.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "base/event/loop.h"
#include "base/json/value.h"
#include "dns/resolver/ipaddress.h"
#include "smtp/transaction/command.h"
#include "smtp/transaction/incoming.h"

namespace IncomingTest {

using Tavolen::JSON::Value;

inline std::string print(Value const& value) {
    return value.object() ? fjson_object_to_json_string(value.object()) : "null";
}
inline Value json(char const* text) { return Tavolen::JSON::parse(text, 0); }

struct Handed {
    unsigned long index;
    Value document;
    // The report mark for received documents, the refused mark for rejected ones.
    bool flag;
    // Taken from the recipient for received documents; always false for rejected ones, where it
    // says nothing about the group.
    bool local;
};

class Session : public Smtp::IncomingSession {
public:
    explicit Session(Tavolen::Event::Loop* loop) : loop_(loop) {}

    void onBusy(Smtp::Incoming const*) override { ++busy; }
    void onReady(Smtp::Incoming const*) override {
        ++ready;
        loop_->stop();
    }
    // The qualified name is needed because this member hides the helper of the same name.
    Value json() const override { return IncomingTest::json(R"({"remote-ip":"127.0.0.1"})"); }
    Tavolen::Dns::IpAddress const& from() const override { return client; }
    void confirm(Value const& notification) override { confirmed.push_back(notification); }
    bool trusted() const override { return trust; }
    void onReceived(unsigned long index, Smtp::Recipient* recipient, Value& document, bool report) override {
        received.push_back({index, document, report, recipient->local()});
    }
    void onRejected(unsigned long index, Value const& document, bool refused) override {
        rejected.push_back({index, document, refused, false});
    }

    Tavolen::Dns::IpAddress client{"127.0.0.1"};
    bool trust = false;
    int busy = 0, ready = 0;
    std::vector<Handed> received, rejected;
    std::vector<Value> confirmed;

private:
    Tavolen::Event::Loop* loop_;
};

// runs one command line through a callback (the parsed command points into the line)
template <typename F>
auto line(std::string const& text, F f) {
    // The command takes a writable, null-terminated line, hence the copy; the size passed leaves
    // out the terminator. The buffer is gone on return, so f must not hand back anything that
    // points into the command.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    Smtp::Command command(buffer.data(), text.size(), true);
    return f(command);
}

inline std::string mime(Value const& document) { return document.get("mime").str(); }

} // namespace IncomingTest
