#include "amqp/libev/libevhandler.h"

#include <ev.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <exception>

namespace AMQP {

namespace {
// Heartbeats and the broker's silence are durations: they are measured on the
// monotonic clock, which setting the system's clock does not move (the loop's cached
// time is the wall clock and jumps with it).
double monotonic() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
} // namespace

class LibEvHandler::Watcher {
public:
    Watcher(struct ev_loop* loop, Watchable* owner, int fd, int events) : _loop(loop) {
        ev_io_init(&_io, callback, fd, events);
        _io.data = owner;
        ev_io_start(_loop, &_io);
    }
    Watcher(Watcher const&) = delete;
    Watcher& operator=(Watcher const&) = delete;
    virtual ~Watcher() { ev_io_stop(_loop, &_io); }

    int fd() const { return _io.fd; }
    void events(int events) {
        ev_io_stop(_loop, &_io);
        ev_io_set(&_io, _io.fd, events);
        ev_io_start(_loop, &_io);
    }

    static void callback(struct ev_loop*, ev_io* io, int events) {
        static_cast<Watchable*>(io->data)->onActive(io->fd, events & (EV_READ | EV_WRITE));
    }

private:
    struct ev_loop* _loop;
    ev_io _io;
};

class LibEvHandler::Wrapper : private LibEvHandler::Watchable {
public:
    Wrapper(struct ev_loop* loop, TcpConnection* connection, double startup) : _connection(connection), _loop(loop) {
        _expiry = monotonic() + startup;
        ev_timer_init(&_timer, callback, startup, 0.0);
        _timer.data = static_cast<Watchable*>(this);
        ev_timer_start(_loop, &_timer);
        release();
    }
    Wrapper(Wrapper const&) = delete;
    Wrapper& operator=(Wrapper const&) = delete;
    ~Wrapper() override {
        if (_gone) *_gone = true;
        stop();
        _watchers.clear();
    }

    TcpConnection* connection() const { return _connection; }
    bool watching() const { return !_watchers.empty(); }

    void monitor(int fd, int flags) {
        if (flags == 0) {
            std::erase_if(_watchers, [fd](auto const& watcher) { return watcher->fd() == fd; });
            return;
        }
        for (auto& watcher : _watchers) {
            if (watcher->fd() != fd) continue;
            watcher->events(flags);
            return;
        }
        _watchers.push_back(std::make_unique<Watcher>(_loop, static_cast<Watchable*>(this), fd, flags));
    }

    uint16_t negotiate(uint16_t interval) {
        _interval = interval;
        if (interval == 0) return 0;
        double now = monotonic();
        _expiry = now + 1.5 * interval;
        _next = now + step(interval);
        rearm(now);
        return interval;
    }

    static void callback(struct ev_loop*, ev_timer* timer, int) {
        static_cast<Watchable*>(timer->data)->onExpired();
    }

    void bound(double seconds) {
        double now = monotonic();
        double at = now + std::max(seconds, 0.0);
        if (_closeBy > 0 && _closeBy <= at) return;
        _closeBy = at;
        rearm(now);
    }

private:
    void onActive(int fd, int events) override {
        if (_interval != 0 && (events & readable)) _expiry = monotonic() + 1.5 * _interval;
        guarded([&] { _connection->process(fd, events); });
    }

    void onExpired() override {
        double now = monotonic();
        // a timer that ran out has stopped: the loop gets its reference back
        if (!ev_is_active(&_timer)) hold();
        // libev's clock may run a little behind this one: a timer due now counts as due
        double const slack = 0.01;
        if (_closeBy > 0 && now + slack >= _closeBy) {
            // the close has had its time: it ends without the broker's answer
            stop();
            _next = _expiry = _closeBy = 0;
            _interval = 0;
            guarded([&] { _connection->close(true); });
            return;
        }
        if (_interval == 0) {
            stop();
            // the start-up limit has run out (the timer may also have been for the close)
            if (now + slack >= _expiry) {
                _next = _expiry = 0;
                auto state = _connection->coreState();
                if (state == ConnectionImpl::State::protocol || state == ConnectionImpl::State::handshake) {
                    bool gone = false;
                    _gone = &gone;
                    guarded([&] { _connection->close(true); });
                    if (gone) return;
                    _gone = nullptr;
                }
            }
            // what still stands: the start-up limit, a bound on the close
            if (_closeBy > 0 || _expiry > 0) rearm(now);
            return;
        }
        // input that waits unread is the broker speaking: the silence was this loop's
        // own (one long callback held it), and the input is read in this same turn
        if (now >= _expiry && waiting()) _expiry = now + 1.5 * _interval;
        if (now >= _expiry) {
            // a silent broker would never finish a graceful close: close at once
            stop();
            _next = _expiry = 0;
            _interval = 0;
            guarded([&] { _connection->close(true); });
            return;
        }
        if (now >= _next) {
            bool gone = false;
            _gone = &gone;
            guarded([&] { _connection->heartbeat(); });
            if (gone) return;
            _gone = nullptr;
            _next = now + step(_interval);
        }
        rearm(now);
    }

    // whether a watched descriptor has input waiting (or its end)
    bool waiting() const {
        for (auto const& watcher : _watchers) {
            pollfd entry{watcher->fd(), POLLIN, 0};
            if (::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0) return true;
        }
        return false;
    }

    // the timer for the earliest deadline (the close's bound among them)
    void rearm(double now) {
        double at = _interval == 0 ? _expiry : std::min(_expiry, _next);
        if (_closeBy > 0 && (at <= 0 || _closeBy < at)) at = _closeBy;
        _timer.repeat = std::max(at - now, 0.001);
        ev_timer_again(_loop, &_timer);
        release();
    }

    void stop() {
        ev_timer_stop(_loop, &_timer);
        hold();
    }

    // a running timer alone does not keep the loop running
    void release() {
        if (_released) return;
        ev_unref(_loop);
        _released = true;
    }
    void hold() {
        if (!_released) return;
        ev_ref(_loop);
        _released = false;
    }

    // no exception may leave a libev callback: one that a callback of the connection
    // raised ends the connection at once
    template <typename F>
    void guarded(F&& f) {
        TcpConnection* connection = _connection;
        AMQP::Monitor monitor(connection);
        try {
            f();
        } catch (...) {
            if (!monitor.valid()) return;
            try {
                connection->close(true);
            } catch (...) {
            }
        }
    }

    TcpConnection* _connection;
    struct ev_loop* _loop;
    ev_timer _timer;
    std::list<std::unique_ptr<Watcher>> _watchers;
    double _next = 0;
    double _expiry = 0;
    uint16_t _interval = 0;
    // when a graceful close is given up (0: no bound)
    double _closeBy = 0;
    bool _released = false;
    // set while a callback runs that may destroy this wrapper
    bool* _gone = nullptr;
};

LibEvHandler::LibEvHandler(struct ev_loop* loop, double startup) : _loop(loop), _startup(startup) {}

LibEvHandler::~LibEvHandler() { _wrappers.clear(); }

LibEvHandler::Wrapper* LibEvHandler::wrapper(TcpConnection* connection) {
    for (auto& wrapper : _wrappers)
        if (wrapper->connection() == connection) return wrapper.get();
    _wrappers.push_back(std::make_unique<Wrapper>(_loop, connection, _startup));
    return _wrappers.back().get();
}

void LibEvHandler::bound(TcpConnection* connection, double seconds) {
    for (auto& wrapper : _wrappers)
        if (wrapper->connection() == connection) return wrapper->bound(seconds);
}

uint16_t LibEvHandler::onNegotiate(TcpConnection* connection, uint16_t interval) {
    return wrapper(connection)->negotiate(interval);
}

void LibEvHandler::onDetached(TcpConnection* connection) {
    std::erase_if(_wrappers, [connection](auto const& wrapper) { return wrapper->connection() == connection; });
}

void LibEvHandler::monitor(TcpConnection* connection, int fd, int flags) {
    if (flags == 0) {
        // A connection without a wrapper (it was detached) has nothing to stop. A live
        // connection always has a descriptor watched: one whose last watch stops is
        // closed or being destroyed, and its timer must not reach it any more.
        auto found = std::find_if(_wrappers.begin(), _wrappers.end(),
                                  [connection](auto const& wrapper) { return wrapper->connection() == connection; });
        if (found == _wrappers.end()) return;
        (*found)->monitor(fd, 0);
        if ((*found)->watching()) return;
        std::unique_ptr<Wrapper> wrapper = std::move(*found);
        _wrappers.erase(found);
        return;
    }
    wrapper(connection)->monitor(fd, flags);
}

} // namespace AMQP
