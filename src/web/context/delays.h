#pragma once
// The delays of failed logins, on the web thread. A login is checked only once the
// schedules it belongs to let it: after a number of failures within a window no
// password of that schedule is checked before a delay has passed that doubles with each
// further failure up to a cap, and past the free failures its checks run one at a time,
// so that guesses keep to the schedule however many requests come at once; a right
// password waits like a wrong one.
//
// A login with the mark of a browser that has logged on as the user before (marks.h)
// belongs to that mark's schedule alone: nothing anybody without the mark sends touches
// it, so an operator who has logged on from that browser is never kept out by guessers,
// and a typo of his counts against his mark only. Every other login of a user belongs to
// the user's schedule, which the failures from every address share: no number of
// addresses widens it. Nothing that fills a table resets a mark's or a user's schedule:
// both are fixed tables of slots by a keyed digest (of the mark, of the name), never
// evicted; two marks share a slot only by chance, and then a success clears it only
// when no other mark failed there. A login without a mark also belongs to the schedule
// of its client address (an IPv6 address counts as its /64). The logins that wait for
// the user are few (past them 429), so neither the queue nor the schedule grows with the
// guessers. The delay runs on a timer (the loop never blocks); the logins waiting for it
// are checked in the order they came. Logins waiting or being checked are bounded per
// address, per mark and in all. A success clears its mark and address, never the user's
// schedule. The table of addresses is bounded (the least recently used goes first).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>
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
        // logins of one address (or one mark) waiting or being checked at the same time
        int inflight = 4;
        // logins of one user without a mark waiting for the user's schedule at once
        int shared = 4;
        // addresses remembered, and logins waiting in all
        std::size_t addresses = 10000;
        // the slots of the users' schedules, and of the marks'
        std::size_t users = 1024;
        std::size_t marks = 4096;
    };

    // who logs on: the client's address, the user name (empty: none) and the identifier
    // of the valid mark the browser brought for that user (empty: none)
    struct Login {
        std::string address;
        std::string user;
        std::string mark;
    };

    LoginDelays(Tavolen::Event::Loop* loop, Limits limits);
    explicit LoginDelays(Tavolen::Event::Loop* loop) : LoginDelays(loop, Limits()) {}
    LoginDelays(LoginDelays const&) = delete;
    LoginDelays& operator=(LoginDelays const&) = delete;
    // waiting logins that have not been checked are dropped
    ~LoginDelays();

    // a login: check runs now, or on the loop once the delays pending on its schedules
    // have passed. Each check that runs ends with exactly one succeeded, failed or
    // gaveUp of the same login. False (check never runs) when its address or mark has
    // as many logins waiting or being checked as it may, or its user as many waiting,
    // after the waiting logins whose client has gone (gone(), when given) were dropped.
    // A login that stop drops unchecked hears dropped (when given); after stop the login
    // is dropped so at once.
    bool admit(Login const& login, std::function<void()> check, std::function<bool()> gone = nullptr,
               std::function<void()> dropped = nullptr);
    bool admit(std::string const& address, std::string const& user, std::function<void()> check,
               std::function<bool()> gone = nullptr, std::function<void()> dropped = nullptr) {
        return admit(Login{address, user, std::string()}, std::move(check), std::move(gone), std::move(dropped));
    }
    bool admit(std::string const& address, std::function<void()> check) {
        return admit(Login{address, std::string(), std::string()}, std::move(check));
    }
    // the check succeeded: the mark and the address start afresh (the user's schedule
    // goes on: a success among guesses hands the guessers nothing)
    void succeeded(Login const& login);
    // the check failed: one failure more for the mark, or for the address and the user
    void failed(Login const& login);
    // the client went away before its answer. Its check had run (checked): whatever the
    // verdict, one failure more like failed (the guess was spent). It had not: one
    // failure more for an address that has failed before, none else.
    void gaveUp(Login const& login, bool checked);
    void succeeded(std::string const& address, std::string const& user = std::string()) {
        succeeded(Login{address, user, std::string()});
    }
    void failed(std::string const& address, std::string const& user = std::string()) {
        failed(Login{address, user, std::string()});
    }

    // the web loop stops: the waiting logins are dropped unchecked (each hears dropped)
    // and the timer ends, so that nothing here keeps the loop running
    void stop();

    // how long the login would wait now before its check (0 for none)
    double delay(Login const& login) const;
    double delay(std::string const& address, std::string const& user = std::string()) const {
        return delay(Login{address, user, std::string()});
    }
    // the addresses remembered
    std::size_t size() const { return entries_.size(); }
    // the logins waiting for their check
    std::size_t waiting() const { return waiters_.size(); }

private:
    // one schedule
    struct Entry {
        std::string key;
        int failures = 0;
        double first = 0;  // time of the latest failure in the window
        double gate = 0;   // no check before this time while the failures pass the limit
        int waiting = 0;   // logins waiting for their check
        int checking = 0;  // checks running
        // a mark's slot: key is the mark whose failures it holds, shared that another
        // mark failed there meanwhile
        bool shared = false;
    };
    // where a login is counted: its own schedule (its mark's slot, else its address's
    // entry by key; own is the mark or the address's key), and its user's slot (none for
    // a marked login or one without a user)
    struct Keys {
        static constexpr std::size_t none = std::size_t(-1);
        std::string own;
        std::size_t mark = none;
        std::size_t slot = none;
        bool marked() const { return mark != none; }
    };
    struct Waiter {
        Keys keys;
        std::function<void()> check;
        std::function<bool()> gone;
        std::function<void()> dropped;
    };

    void onExpired() override;
    Keys keysOf(Login const& login) const;
    // the entry of an address (made, and moved to the front), or null
    Entry& entry(std::string const& key);
    Entry const* entryOf(std::string const& key) const;
    // the time from which a check of the login may start (readyAt of its schedules)
    double readyAt(Keys const& keys) const;
    int failuresOf(Entry const& entry) const;
    int failuresOf(std::string const& key) const;
    double delayOf(int failures) const;
    // the time from which a check of the schedule may start; 0 when it may start now, -1
    // while it waits for a running check
    double readyAt(Entry const* entry) const;
    // counts a failure of the schedule; the delay pending past the free failures starts
    // from it
    void fail(Entry& entry);
    // a login of the keys waits, starts to be checked (no longer waits), or its check
    // ended; by how much
    void count(Keys const& keys, int waiting, int checking);
    // the address starts afresh; the mark's slot too, unless another mark failed there
    void clear(std::string const& key);
    void clear(Keys const& keys);
    // counts a failure of the login's own schedule (its mark's, else its address's)
    void failOwn(Keys const& keys);
    // the logins of the login's own schedule that wait or are checked
    int inflight(Keys const& keys) const;
    // drops the waiting logins that the predicate picks and whose client has gone, each
    // a given-up login
    void dropGone(std::function<bool(Waiter const&)> const& which);
    // starts the waiting logins that may start, arms the timer for the next one
    void pump();
    // the key of a client address (an IPv6 address stands for its /64)
    static std::string addressKey(std::string const& address);
    // the slot of a user name, or of a mark, among so many
    std::size_t slotOf(char const* kind, std::string const& name, std::size_t slots) const;

    Tavolen::Event::Loop* loop_;
    Limits limits_;
    // addresses, most recently used first
    std::list<Entry> order_;
    std::unordered_map<std::string, std::list<Entry>::iterator> entries_;
    // the users' and the marks' schedules, never evicted; their slots are picked with a
    // key of this run
    std::vector<Entry> users_;
    std::vector<Entry> marks_;
    // the logins of each mark that wait or are checked (a mark is there while it has one)
    std::unordered_map<std::string, int> markLogins_;
    std::string salt_;
    std::list<Waiter> waiters_;
    Tavolen::Event::TimerWatcher timer_{this, 0.0};
    bool pumping_ = false;
    bool again_ = false;
    bool stopped_ = false;
};

} // namespace Web
