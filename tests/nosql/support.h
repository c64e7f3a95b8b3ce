#pragma once
// Loops, handlers and monitors that record what the store frame delivers.
#include <gtest/gtest.h>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "base/logging/global.h"
#include "nosql/connection.h"
#include "nosql/reference.h"

namespace Testing {

// Runs the loop until the predicate holds or the time is up; returns the predicate.
inline bool runUntil(Tavolen::Event::Loop& loop, std::function<bool()> const& predicate, double seconds = 10.0) {
    struct Poll : Tavolen::Event::TimerHandler {
        Poll(Tavolen::Event::Loop& loop, std::function<bool()> const& predicate, double seconds)
            : loop(loop), predicate(predicate), deadline(std::chrono::steady_clock::now() +
                                                         std::chrono::milliseconds(long(seconds * 1000))),
              watcher(&loop, this, 0.0, 0.001) {}
        void onExpired() override {
            if (predicate() || std::chrono::steady_clock::now() > deadline) loop.stop();
        }
        Tavolen::Event::Loop& loop;
        std::function<bool()> const& predicate;
        std::chrono::steady_clock::time_point deadline;
        Tavolen::Event::TimerWatcher watcher;
    };
    if (predicate()) return true;
    Poll poll(loop, predicate, seconds);
    loop.run();
    return predicate();
}

struct Result {
    std::string what;
    std::string key;
    std::string value;
    bool operator==(Result const& other) const {
        return what == other.what && key == other.key && value == other.value;
    }
};

inline std::ostream& operator<<(std::ostream& out, Result const& r) {
    return out << r.what << "(" << r.key << (r.value.empty() ? "" : ", " + r.value) << ")";
}

// Records every result and checks that it arrives on the expected thread.
class Recorder : public Tavolen::NoSql::Handler {
public:
    Recorder() : thread(std::this_thread::get_id()) {}

    void onFound(Tavolen::NoSql::Reference* r, std::string const& key, std::string&& value) override {
        add(r, "found", key, std::move(value));
    }
    void onNotFound(Tavolen::NoSql::Reference* r, std::string const& key) override { add(r, "notfound", key); }
    void onFailed(Tavolen::NoSql::Reference* r, std::string const& key) override { add(r, "failed", key); }
    void onStored(Tavolen::NoSql::Reference* r, std::string const& key) override { add(r, "stored", key); }
    void onNotStored(Tavolen::NoSql::Reference* r, std::string const& key) override { add(r, "notstored", key); }
    void onRemoved(Tavolen::NoSql::Reference* r, std::string const& key) override { add(r, "removed", key); }
    void onNotRemoved(Tavolen::NoSql::Reference* r, std::string const& key) override { add(r, "notremoved", key); }

    std::vector<Result> results;
    std::thread::id thread;
    Tavolen::NoSql::Reference* expected = nullptr;
    std::function<void()> after;

private:
    void add(Tavolen::NoSql::Reference* r, char const* what, std::string const& key, std::string value = {}) {
        EXPECT_EQ(std::this_thread::get_id(), thread) << what << " " << key << " arrived on another thread";
        if (expected) {
            EXPECT_EQ(r, expected);
        }
        results.push_back({what, key, std::move(value)});
        if (after) after();
    }
};

class MonitorRecorder : public Tavolen::NoSql::Monitor {
public:
    void onConnected(Tavolen::NoSql::Connection*) override {
        events.push_back("connected");
        if (onConnectedDo) onConnectedDo();
    }
    void onError(Tavolen::NoSql::Connection*, char const* message) override {
        events.push_back(std::string("error: ") + message);
    }
    std::vector<std::string> events;
    std::function<void()> onConnectedDo;
};

// Keeps the process log's messages while it lives; read them after lines().
class LogKeeper : public Tavolen::Logging::Listener {
public:
    LogKeeper() : Listener(Global::log) { add(); }
    ~LogKeeper() override { remove(); }
    // the lines written so far, with the warning ones marked "warning: "
    std::vector<std::string> lines() {
        Global::log.flush();
        return messages_;
    }

protected:
    void write(Tavolen::Logging::priority const& prio, std::string const& text) override {
        messages_.push_back((prio == Tavolen::Logging::warning ? "warning: " : "") + text);
    }

private:
    std::vector<std::string> messages_;
};

inline bool contains(std::vector<std::string> const& lines, std::string const& part) {
    for (auto const& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

} // namespace Testing
