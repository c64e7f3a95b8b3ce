#pragma once
// The delays of failed logins, per client address and per user name, on the web thread.
// After a number of failures within a window no password of that address or user is
// checked before a delay has passed that doubles with each further failure up to a cap
// (the longer of the address's and the user's): a right password waits like a wrong one,
// and while a delay is pending the checks of that address or user run one at a time, so
// that guesses keep to the schedule however many requests come at once. The delay runs
// on a timer (the loop never blocks); the logins waiting for it are checked in the order
// they came. Logins waiting or being checked are bounded per address. A success clears
// its address and user. The table is bounded (the least recently used goes first).
#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include "base/event/loop.h"
#include "base/event/watchers.h"

namespace Web {

class LoginDelays : public Tavolen::Event::TimerHandler {
public:
    struct Limits {
        // failures within the window before delays begin
        int failures = 5;
        double window = 900;
        // the first delay, doubled per further failure up to the cap
        double first = 1;
        double cap = 30;
        // logins of one address waiting or being checked at the same time
        int inflight = 4;
        // addresses and user names remembered
        std::size_t addresses = 10000;
    };

    LoginDelays(Tavolen::Event::Loop* loop, Limits limits);
    explicit LoginDelays(Tavolen::Event::Loop* loop) : LoginDelays(loop, Limits()) {}
    LoginDelays(LoginDelays const&) = delete;
    LoginDelays& operator=(LoginDelays const&) = delete;
    // waiting logins that have not been checked are dropped
    ~LoginDelays();

    // a login of the user from the address: check runs now, or on the loop once the
    // delays pending on the address and the user have passed. Each check that runs ends
    // with exactly one succeeded or failed. False (check never runs) when the address has
    // as many logins waiting or being checked as it may, after its waiting logins whose
    // client has gone (gone(), when given) were dropped, each a failure of the address.
    bool admit(std::string const& address, std::string const& user, std::function<void()> check,
               std::function<bool()> gone = nullptr);
    bool admit(std::string const& address, std::function<void()> check) {
        return admit(address, std::string(), std::move(check));
    }
    // the check succeeded: the address and the user start afresh
    void succeeded(std::string const& address, std::string const& user = std::string());
    // the check failed, or its client went away before the answer: one failure more for
    // the address and the user
    void failed(std::string const& address, std::string const& user = std::string());

    // how long a login of the address (and user) would wait now before its check (0
    // for none)
    double delay(std::string const& address, std::string const& user = std::string()) const;
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string key;
        int failures = 0;
        double first = 0;  // time of the first failure in the window
        double gate = 0;   // no check before this time while the failures pass the limit
        int waiting = 0;   // logins waiting for their check
        int checking = 0;  // checks running
    };
    struct Waiter {
        std::string address;
        std::string user;
        std::function<void()> check;
        std::function<bool()> gone;
    };

    void onExpired() override;
    Entry& find(std::string const& key);
    Entry const* lookup(std::string const& key) const;
    int failuresOf(Entry const& entry) const;
    double delayOf(int failures) const;
    // the time from which a check of the key may start; 0 when it may start now, -1 while
    // it waits for a running check
    double readyAt(std::string const& key) const;
    // counts a failure of the key
    void fail(std::string const& key);
    void clear(std::string const& key);
    void release(std::string const& key, bool waited);
    // starts the waiting logins that may start, arms the timer for the next one
    void pump();
    static std::string userKey(std::string const& user) { return "user " + user; }

    Tavolen::Event::Loop* loop_;
    Limits limits_;
    // most recently used first
    std::list<Entry> order_;
    std::unordered_map<std::string, std::list<Entry>::iterator> entries_;
    std::list<Waiter> waiters_;
    Tavolen::Event::TimerWatcher timer_{this, 0.0};
    bool pumping_ = false;
    bool again_ = false;
};

} // namespace Web
