#pragma once
// Helpers of the broker-client tests: a recorder of the process log, and the way to
// the private broker of the rabbitmq fixture.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "fixture.h"

namespace RabbitTest {

// Every message of the process log from construction on, as "W:text" (I, W, C).
class LogRecorder : public Tavolen::Logging::Listener {
public:
    LogRecorder() : Listener(Global::log) { add(); }
    ~LogRecorder() override { remove(); }

    std::vector<std::string> lines() {
        Global::log.flush();
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    // the lines that contain the text
    std::vector<std::string> matching(std::string const& text) {
        std::vector<std::string> out;
        for (auto const& line : lines())
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }
    void clear() {
        Global::log.flush();
        std::lock_guard<std::mutex> guard(lock_);
        lines_.clear();
    }

protected:
    void write(Tavolen::Logging::priority const& prio, std::string const& text) override {
        char const* tag = prio == Tavolen::Logging::info ? "I:" : prio == Tavolen::Logging::warning ? "W:" : "C:";
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(tag + text);
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

inline std::string broker(char const* key) { return Testing::fixtureValue("rabbitmq", key); }

// amqp://user:password@127.0.0.1:port/ of the private broker, with another password
// when one is given
inline std::string plainAddress(std::string const& password = "") {
    return "amqp://" + broker("user") + ":" + (password.empty() ? broker("password") : password) + "@" +
           broker("host") + ":" + broker("port") + "/";
}
inline std::string secureAddress(std::string const& host) {
    return "amqps://" + broker("user") + ":" + broker("password") + "@" + host + ":" + broker("tls_port") + "/";
}

// an action of the fixture script on the private broker ("ctl", "close", ...)
inline std::string fixture(std::string const& action, std::string const& arguments = "", int* status = nullptr) {
    return Testing::capture("bash '" + broker("script") + "' " + action + " '" + Testing::fixtureDir("rabbitmq") +
                                "' " + arguments + " 2>&1",
                            status);
}

// the memory alarm of the private broker, raised until lifted or gone: it takes no
// publish meanwhile (its publishing connections are "blocked")
struct Alarm {
    Alarm() { out = fixture("ctl", "set_vm_memory_high_watermark 0", &status); }
    ~Alarm() { lift(); }
    Alarm(Alarm const&) = delete;
    Alarm& operator=(Alarm const&) = delete;
    void lift() {
        if (status == 0) fixture("ctl", "set_vm_memory_high_watermark 0.4");
        status = -1;
    }
    int status = -1;
    std::string out;
};

// waits (at most 30 s) for a publisher of the process to log that the broker blocks it
// (connection.blocked: the first publish under an alarm brings it)
inline bool heardBlocked(LogRecorder& log) {
    for (int i = 0; i < 300 && log.matching("W:broker blocks publishing").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !log.matching("W:broker blocks publishing").empty();
}

// The broker's memory alarm stops every publisher of its broker, those of the suites that
// share the fixture's broker too: a test that raises it gets a broker of its own (the
// fixture script's own node, ports and folder), named to the helpers above for as long
// as it lives. The fixture script finds its tools through POSTVANE_BUILD_DIR.
class PrivateBroker {
public:
    PrivateBroker() : script_(broker("script")) {
        char const* shared = std::getenv("POSTVANE_FIXTURE_RABBITMQ");
        if (shared) previous_ = shared;
        std::string output = Testing::capture("bash '" + script_ + "' start " + dir_.file("broker") + " 2>&1", &status_);
        if (status_ != 0) problem_ = output;
        else ::setenv("POSTVANE_FIXTURE_RABBITMQ", dir_.file("broker").c_str(), 1);
    }
    ~PrivateBroker() {
        if (status_ == 0) Testing::capture("bash '" + script_ + "' stop " + dir_.file("broker") + " 2>&1");
        if (previous_.empty()) ::unsetenv("POSTVANE_FIXTURE_RABBITMQ");
        else ::setenv("POSTVANE_FIXTURE_RABBITMQ", previous_.c_str(), 1);
    }
    PrivateBroker(PrivateBroker const&) = delete;
    PrivateBroker& operator=(PrivateBroker const&) = delete;
    bool ready() const { return status_ == 0; }
    std::string const& problem() const { return problem_; }

private:
    std::string script_;
    Testing::TempDir dir_;
    int status_ = -1;
    std::string previous_, problem_;
};

// A suite whose cases share one such broker, started before its first case and stopped
// after its last: Base is the suite's fixture, whose SetUp skips where the fixture's
// shared broker is missing.
template <class Base>
class WithPrivateBroker : public Base {
protected:
    static void SetUpTestSuite() {
        if (broker("port").empty()) return;
#ifdef BUILD_DIR
        ::setenv("POSTVANE_BUILD_DIR", BUILD_DIR, 0);
#endif
        own() = std::make_unique<PrivateBroker>();
    }
    static void TearDownTestSuite() { own().reset(); }
    void SetUp() override {
        Base::SetUp();
        if (this->IsSkipped()) return;
        ASSERT_TRUE(own() && own()->ready()) << (own() ? own()->problem() : "");
    }

private:
    static std::unique_ptr<PrivateBroker>& own() {
        static std::unique_ptr<PrivateBroker> broker;
        return broker;
    }
};

// "ready unacked" of a queue as the broker lists it, "(none)" when six listings a second
// apart leave it out (rabbitmqctl on a loaded machine may time out). Rows are split at
// tabs: parking queues have spaces in their names.
inline std::string counts(std::string const& queue) {
    std::string listing;
    for (int attempt = 0; attempt < 6; ++attempt) {
        listing = fixture("ctl", "list_queues name messages_ready messages_unacknowledged");
        for (auto const& row : Testing::tabRows(listing))
            if (row.size() == 3 && row[0] == queue && !row[1].empty()) return row[1] + " " + row[2];
        if (attempt < 5) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::cerr << "the broker's listing without " << queue << ":\n" << listing;
    return "(none)";
}

// the prefetch counts of the consumers of a queue, sorted, each followed by a space
inline std::string prefetches(std::string const& queue) {
    std::multiset<std::string> found;
    for (auto const& row : Testing::tabRows(fixture("ctl", "list_consumers queue_name prefetch_count")))
        if (row.size() == 2 && row[0] == queue) found.insert(row[1]);
    std::string out;
    for (auto const& count : found) out += count + " ";
    return out;
}

} // namespace RabbitTest
