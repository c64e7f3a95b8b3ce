#pragma once
// The delays of failed logins, per client address and per user name, on the web thread:
// after a number of failures within a window each further failure is answered only after
// a delay that doubles up to a cap (the larger of the address's and the user's), from a
// timer (the loop never blocks). Successes are never delayed, and a failure waiting for
// its answer does not keep the next password from being checked: only the checks running
// at the back end are bounded per address. A success clears its address and user. The
// table is bounded (the least recently used goes first).
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include "base/event/loop.h"
#include "base/event/watchers.h"

namespace Web {

class LoginDelays {
public:
    struct Limits {
        // failures within the window before delays begin
        int failures = 5;
        double window = 900;
        // the first delay, doubled per further failure up to the cap
        double first = 1;
        double cap = 30;
        // checks of one address running at the same time
        int inflight = 4;
        // addresses remembered
        std::size_t addresses = 10000;
    };

    LoginDelays(Tavolen::Event::Loop* loop, Limits limits);
    explicit LoginDelays(Tavolen::Event::Loop* loop) : LoginDelays(loop, Limits()) {}
    LoginDelays(LoginDelays const&) = delete;
    LoginDelays& operator=(LoginDelays const&) = delete;
    // delayed answers that have not run are dropped
    virtual ~LoginDelays();

    // a check of the address begins; false when too many of its checks are running at
    // the back end already
    bool begin(std::string const& address);
    // the check succeeded: the address and the user start afresh
    void succeeded(std::string const& address, std::string const& user = std::string());
    // the check failed: answer runs now or after the delay of the address or the user
    // (the longer), on the loop
    void failed(std::string const& address, std::function<void()> answer) { failed(address, std::string(), std::move(answer)); }
    void failed(std::string const& address, std::string const& user, std::function<void()> answer);

    // the delay the next failure of the address (and user) would get (0 for none)
    double delay(std::string const& address, std::string const& user = std::string()) const;
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string address;
        int failures = 0;
        double first = 0;  // time of the first failure in the window
        int inflight = 0;
    };
    class Pending;

    Entry& find(std::string const& key);
    double delayOf(Entry const& entry) const;
    double next(std::string const& key) const;
    // counts a failure of the key; the delay it gets
    double fail(std::string const& key);
    void clear(std::string const& key);
    static std::string userKey(std::string const& user) { return "user " + user; }

    Tavolen::Event::Loop* loop_;
    Limits limits_;
    // most recently used first
    std::list<Entry> order_;
    std::unordered_map<std::string, std::list<Entry>::iterator> entries_;
    std::list<std::unique_ptr<Pending>> pending_;
};

} // namespace Web
