#pragma once
// Two engines for testing the store frame without a back end: a worker-thread engine
// over the in-memory store whose keys script faults, and a loop-thread engine that
// answers from timers.
#include <sys/fsuid.h>
#include <pthread.h>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "nosql/engine.h"
#include "nosql/memory.h"

namespace Testing {

// What the tests steer and what the engines saw. Reset by every test.
struct Script {
    std::mutex mutex;
    std::condition_variable changed;
    bool gateOpen = true;    // engines with "gate" in their address wait for it
    bool blockOpen = true;   // operations on "block:" keys wait for it
    int blocked = 0;         // operations waiting on the block
    int executed = 0;        // operations handed to an engine
    int answered = 0;        // answers given by the timer engine
    bool flushThrows = false;
    std::vector<std::int64_t> expiries;
    std::vector<std::string> threadNames;
    uid_t fsuid = 0;
    gid_t fsgid = 0;
    int releases = 0;

    void reset() {
        std::lock_guard<std::mutex> guard(mutex);
        gateOpen = blockOpen = true;
        blocked = executed = answered = releases = 0;
        flushThrows = false;
        expiries.clear();
        threadNames.clear();
    }
    void open(bool& flag) {
        std::lock_guard<std::mutex> guard(mutex);
        flag = true;
        changed.notify_all();
    }
    void close(bool& flag) {
        std::lock_guard<std::mutex> guard(mutex);
        flag = false;
    }
    void waitFor(bool& flag) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return flag; });
    }
    // waits (bounded) until the predicate holds under the lock
    template <typename P>
    bool until(P predicate) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), predicate);
    }
    void executing() {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard<std::mutex> guard(mutex);
        ++executed;
        threadNames.emplace_back(name);
        changed.notify_all();
    }
};

inline Script script;

inline bool startsWith(std::string const& text, char const* prefix) { return text.rfind(prefix, 0) == 0; }

// "memory://NAME?options": "gate" waits for the gate before it is ready, "fail" throws
// instead, "readythenfail" reports ready and then throws. Keys: "throw:" throws
// ("blank:" without a message),
// "hold:" answers at the next flush, "warn:" fails with an operation error, "block:"
// waits for the block, "wrong:" answers a get with a stored first.
class ScriptEngine : public Tavolen::NoSql::Engine {
public:
    ScriptEngine(Owner* owner, std::string const& address) : owner_(owner) {
        std::string options = address.substr(address.find('?') == std::string::npos ? address.size() : address.find('?'));
        script.fsuid = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
        script.fsgid = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
        if (options.find("gate") != std::string::npos) script.waitFor(script.gateOpen);
        if (options.find("readythenfail") != std::string::npos) {
            owner->onReady();
            throw std::runtime_error("lost the store after start");
        }
        if (options.find("fail") != std::string::npos) throw std::runtime_error("cannot open the store");
        inner_.emplace(owner, address);
    }
    ~ScriptEngine() {
        // what is still held is answered when the engine goes
        for (auto& [key, handler] : held_) handler->onNotFound();
    }

    void get(std::string const& key, Handler* handler) override {
        if (common('g', key, handler)) return;
        if (startsWith(key, "wrong:")) {
            handler->onStored();
            handler->onRemoved();
            handler->onNotFound();
            return;
        }
        inner_->get(key, handler);
    }
    void set(std::string const& key, Tavolen::NoSql::Encoding const& encoding, char const* data, std::uint64_t size,
             std::int64_t expiry, Handler* handler) override {
        {
            std::lock_guard<std::mutex> guard(script.mutex);
            script.expiries.push_back(expiry);
        }
        if (common('s', key, handler)) return;
        inner_->set(key, encoding, data, size, expiry, handler);
    }
    void remove(std::string const& key, Handler* handler) override {
        if (common('r', key, handler)) return;
        inner_->remove(key, handler);
    }
    void flush() override {
        auto held = std::move(held_);
        held_.clear();
        bool fail;
        {
            std::lock_guard<std::mutex> guard(script.mutex);
            fail = script.flushThrows;
        }
        if (fail) {
            held_ = std::move(held);
            throw std::runtime_error("flush failed");
        }
        for (auto& [key, handler] : held) inner_->get(key, handler);
    }

private:
    // true when the key's script answered (or threw)
    bool common(char kind, std::string const& key, Handler* handler) {
        script.executing();
        if (startsWith(key, "block:")) {
            std::unique_lock<std::mutex> lock(script.mutex);
            ++script.blocked;
            script.changed.notify_all();
            script.changed.wait(lock, [] { return script.blockOpen; });
            --script.blocked;
        }
        if (startsWith(key, "throw:")) throw std::runtime_error("engine broke on " + key);
        if (startsWith(key, "blank:")) throw std::runtime_error("");
        if (startsWith(key, "hold:")) {
            held_.emplace_back(key, handler);
            return true;
        }
        if (startsWith(key, "warn:")) {
            owner_->onOperationError(("cannot reach " + key).c_str());
            if (kind == 'g') handler->onNotFound();
            else if (kind == 's') handler->onNotStored();
            else handler->onNotRemoved();
            return true;
        }
        return false;
    }

    Owner* owner_;
    std::optional<Tavolen::NoSql::Memory::Connection> inner_;
    std::vector<std::pair<std::string, Handler*>> held_;
};

// "timer://MODE": ready (at once), gate (once the gate opens), error, readythenerror,
// never (neither, until a 100 ms time-out reports an error). Every answer comes from a
// timer: 5 ms, or 60 ms for "slow:" keys; "throw:" keys throw when started.
class TimerEngine : public Tavolen::NoSql::Engine {
public:
    TimerEngine(Owner* owner, Tavolen::Event::Loop* loop, std::string const& address) : owner_(owner), loop_(loop) {
        std::string mode = address.substr(address.find("://") + 3);
        if (mode == "ready") owner->onReady();
        else if (mode == "error") owner->onError("store unreachable");
        else if (mode == "readythenerror") {
            owner->onReady();
            owner->onError("store lost");
        } else if (mode == "gate") {
            later(0.001, [this] { poll(); }, false);
        } else if (mode == "never") {
            later(0.1, [this] { owner_->onError("connect timed out"); }, false);
        } else throw std::runtime_error("invalid timer address");
    }

    void get(std::string const& key, Handler* handler) override {
        script.executing();
        if (startsWith(key, "throw:")) throw std::runtime_error("engine broke on " + key);
        later(delay(key), [this, key, handler] {
            auto found = values_.find(key);
            if (found == values_.end()) return handler->onNotFound();
            handler->onFound(found->second.first, std::string(found->second.second));
        });
    }
    void set(std::string const& key, Tavolen::NoSql::Encoding const& encoding, char const* data, std::uint64_t size,
             std::int64_t expiry, Handler* handler) override {
        script.executing();
        {
            std::lock_guard<std::mutex> guard(script.mutex);
            script.expiries.push_back(expiry);
        }
        std::string bytes(data, size);
        later(delay(key), [this, key, encoding, bytes, handler] {
            values_[key] = {encoding, bytes};
            handler->onStored();
        });
    }
    void remove(std::string const& key, Handler* handler) override {
        script.executing();
        later(delay(key), [this, key, handler] {
            if (values_.erase(key)) handler->onRemoved();
            else handler->onNotRemoved();
        });
    }
    void release() {
        std::lock_guard<std::mutex> guard(script.mutex);
        ++script.releases;
    }

private:
    struct Pending : Tavolen::Event::TimerHandler {
        Pending(TimerEngine* engine, double delay, std::function<void()> action, bool answers)
            : engine(engine), action(std::move(action)), answers(answers), watcher(engine->loop_, this, delay) {}
        void onExpired() override {
            auto act = std::move(action);
            bool counts = answers;
            // this object goes here
            engine->pending_.remove_if([this](auto const& p) { return p.get() == this; });
            act();
            if (!counts) return;
            // the answer has reached the reference's queue
            std::lock_guard<std::mutex> guard(script.mutex);
            ++script.answered;
            script.changed.notify_all();
        }
        TimerEngine* engine;
        std::function<void()> action;
        bool answers;
        Tavolen::Event::TimerWatcher watcher;
    };

    // a little more for every later start, so that equal delays answer in start order
    double delay(std::string const& key) { return (startsWith(key, "slow:") ? 0.06 : 0.005) + 0.0001 * double(++started_); }
    // answers: the action answers an operation (counted in the script)
    void later(double seconds, std::function<void()> action, bool answers = true) {
        pending_.push_back(std::make_unique<Pending>(this, seconds, std::move(action), answers));
    }
    void poll() {
        bool open;
        {
            std::lock_guard<std::mutex> guard(script.mutex);
            open = script.gateOpen;
        }
        if (open) owner_->onReady();
        else later(0.001, [this] { poll(); }, false);
    }

    Owner* owner_;
    Tavolen::Event::Loop* loop_;
    std::map<std::string, std::pair<Tavolen::NoSql::Encoding, std::string>> values_;
    std::list<std::unique_ptr<Pending>> pending_;
    std::uint64_t started_ = 0;
};

} // namespace Testing
