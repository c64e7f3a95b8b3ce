#pragma once
// The delays of failed logins, per client address and per user name, on the web thread.
// After a number of failures within a window no password of that address is checked
// before a delay has passed that doubles with each further failure up to a cap: a right
// password waits like a wrong one, and while a delay is pending the checks of that
// address run one at a time, so that guesses keep to the schedule however many requests
// come at once. The user name has a schedule of its own against guessing from many
// addresses, but it holds only the logins of addresses that have failed (or have a login
// waiting or being checked): a login from an address without a failure is checked at
// once, whatever other addresses send for the same user. The logins of failed addresses
// that wait for the user are few (past them 429), so neither the queue nor the schedule
// grows with the guessers. An IPv6 address counts as its /64. The delay runs on
// a timer (the loop never blocks); the logins waiting for it are checked in the order
// they came. Logins waiting or being checked are bounded per address and in all. A
// success clears its address and user. The table is bounded (the least recently used
// goes first).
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
        // logins of one user from addresses that have failed, waiting for the user's
        // schedule at the same time
        int shared = 4;
        // addresses and user names remembered, and logins waiting in all
        std::size_t addresses = 10000;
    };

    LoginDelays(Tavolen::Event::Loop* loop, Limits limits);
    explicit LoginDelays(Tavolen::Event::Loop* loop) : LoginDelays(loop, Limits()) {}
    LoginDelays(LoginDelays const&) = delete;
    LoginDelays& operator=(LoginDelays const&) = delete;
    // waiting logins that have not been checked are dropped
    ~LoginDelays();

    // a login of the user from the address: check runs now, or on the loop once the
    // delays pending on the address (and, for an address that has failed, the user) have
    // passed. Each check that runs ends with exactly one succeeded, failed or gaveUp.
    // False (check never runs) when the address has as many logins waiting or being
    // checked as it may, or the user as many logins of failed addresses waiting, after
    // the waiting logins whose client has gone (gone(), when given) were dropped. A login
    // that stop drops unchecked hears dropped (when given); after stop the login is
    // dropped so at once.
    bool admit(std::string const& address, std::string const& user, std::function<void()> check,
               std::function<bool()> gone = nullptr, std::function<void()> dropped = nullptr);
    bool admit(std::string const& address, std::function<void()> check) {
        return admit(address, std::string(), std::move(check));
    }
    // the check succeeded: the address and the user start afresh
    void succeeded(std::string const& address, std::string const& user = std::string());
    // the check failed: one failure more for the address and the user
    void failed(std::string const& address, std::string const& user = std::string());
    // the client went away before its answer, whatever the verdict: one failure more for
    // an address that has failed before (a guesser keeps to its schedule), none for an
    // address without failures and none for the user
    void gaveUp(std::string const& address, std::string const& user = std::string());

    // the web loop stops: the waiting logins are dropped unchecked (each hears dropped)
    // and the timer ends, so that nothing here keeps the loop running
    void stop();

    // how long a login of the address (and user) would wait now before its check (0
    // for none)
    double delay(std::string const& address, std::string const& user = std::string()) const;
    std::size_t size() const { return entries_.size(); }
    // the logins waiting for their check
    std::size_t waiting() const { return waiters_.size(); }

private:
    struct Entry {
        std::string key;
        int failures = 0;
        double first = 0;  // time of the first failure in the window
        double gate = 0;   // no check before this time while the failures pass the limit
        int waiting = 0;   // logins waiting for their check
        int checking = 0;  // checks running
        int shared = 0;    // of an address: its checks running that hold the user's turn too
    };
    struct Waiter {
        std::string address;
        std::string user;
        // waits for the user's schedule too (its address had failed)
        bool shared = false;
        std::function<void()> check;
        std::function<bool()> gone;
        std::function<void()> dropped;
    };

    void onExpired() override;
    Entry& find(std::string const& key);
    Entry const* lookup(std::string const& key) const;
    int failuresOf(Entry const& entry) const;
    int failuresOf(std::string const& key) const;
    double delayOf(int failures) const;
    // the time from which a check of the key may start; 0 when it may start now, -1 while
    // it waits for a running check
    double readyAt(std::string const& key) const;
    // counts a failure of the key; with turn, a delay pending past the free failures
    // starts from it
    void fail(std::string const& key, bool turn = true);
    void clear(std::string const& key);
    void release(std::string const& key, bool waited);
    // a check of the address (and user) has ended; whether it had the user's turn
    bool ended(std::string const& address, std::string const& user);
    // drops the waiting logins that the predicate picks and whose client has gone, each
    // a given-up login
    void dropGone(std::function<bool(Waiter const&)> const& which);
    void forget(Waiter const& waiter);
    // starts the waiting logins that may start, arms the timer for the next one
    void pump();
    static std::string userKey(std::string const& user) { return "user " + user; }
    // the key of a client address: an IPv6 address stands for its /64
    static std::string keyOf(std::string const& address);

    Tavolen::Event::Loop* loop_;
    Limits limits_;
    // most recently used first
    std::list<Entry> order_;
    std::unordered_map<std::string, std::list<Entry>::iterator> entries_;
    std::list<Waiter> waiters_;
    Tavolen::Event::TimerWatcher timer_{this, 0.0};
    bool pumping_ = false;
    bool again_ = false;
    bool stopped_ = false;
};

} // namespace Web
