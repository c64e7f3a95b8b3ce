#pragma once
// A connection to a real broker as the daemon makes one, for the tests and
// benchmarks against the fixture's broker: an AMQP::TcpConnection driven by the
// libev adapter on a loop of its own, which the calling thread runs until a
// condition holds or a deadline timer stops it.
#include <ev.h>

#include <functional>
#include <memory>
#include <string>

#include "amqp/core/connection.h"
#include "amqp/libev/libevhandler.h"
#include "amqp/tcp/address.h"
#include "amqp/tcp/openssl.h"
#include "amqp/tcp/tcpconnection.h"
#include "base/event/loop.h"
#include "base/event/watchers.h"

namespace Testing {

class BrokerLoop : private Tavolen::Event::TimerHandler {
public:
    // the handler of the connection: what happened to it, and the trust store of a
    // TLS connection (the file of a CA certificate)
    class Handler : public AMQP::LibEvHandler {
    public:
        Handler(struct ev_loop* loop, std::string ca) : LibEvHandler(loop), _ca(std::move(ca)) {}

        bool ready = false, closed = false, detached = false;
        std::string error;

        bool onSecuring(AMQP::TcpConnection*, AMQP::SSL* ssl) override {
            if (_ca.empty()) return true;
            return AMQP::OpenSSL::SSL_CTX_load_verify_locations(AMQP::OpenSSL::SSL_get_SSL_CTX(ssl), _ca.c_str(),
                                                                nullptr) == 1;
        }
        void onReady(AMQP::TcpConnection*) override { ready = true; }
        void onError(AMQP::TcpConnection*, char const* message) override {
            if (error.empty()) error = message;
        }
        void onClosed(AMQP::TcpConnection*) override { closed = true; }
        void onDetached(AMQP::TcpConnection* connection) override {
            detached = true;
            LibEvHandler::onDetached(connection);
        }

    private:
        std::string _ca;
    };

    // connects at once to the address ("amqp://..." or "amqps://..."); ca: the CA
    // certificate that a TLS broker's certificate must verify against
    explicit BrokerLoop(std::string const& address, std::string const& ca = "")
        : handler(loop.loop(), ca), connection(std::make_unique<AMQP::TcpConnection>(&handler, AMQP::Address(address))) {
        ev_prepare_init(&_prepare, onPrepare);
        _prepare.data = this;
    }
    ~BrokerLoop() {
        // a connection destroyed before it is done stops its watches and timer itself
        connection.reset();
    }

    // the connection core, for channels
    AMQP::Connection* core() const { return connection->connection(); }

    // Runs the loop until the condition holds (checked before each wait for events)
    // or the time is up; returns the condition.
    bool run(std::function<bool()> const& until, double seconds = 10) {
        if (until()) return true;
        _until = &until;
        // the loop's cached time may be old: the deadline counts from now
        ev_now_update(loop.loop());
        Tavolen::Event::TimerWatcher deadline(&loop, this, seconds);
        ev_prepare_start(loop.loop(), &_prepare);
        loop.run();
        ev_prepare_stop(loop.loop(), &_prepare);
        _until = nullptr;
        return until();
    }
    // runs the loop for the time
    void runFor(double seconds) {
        run([] { return false; }, seconds);
    }
    // one round of what is ready, without waiting
    void poll() { ev_run(loop.loop(), EVRUN_NOWAIT); }

    // closes gracefully and waits until the socket is gone
    bool close(double seconds = 5) {
        if (!connection || connection->closed()) return true;
        connection->close();
        return run([this] { return handler.detached; }, seconds);
    }

    Tavolen::Event::ThreadLoop loop;
    Handler handler;
    std::unique_ptr<AMQP::TcpConnection> connection;

private:
    void onExpired() override {
        loop.stop();
    }
    static void onPrepare(struct ev_loop*, ev_prepare* prepare, int) {
        auto* self = static_cast<BrokerLoop*>(prepare->data);
        bool done = true;
        try {
            done = self->_until == nullptr || (*self->_until)();
        } catch (...) {
            // no exception leaves a libev callback: the run ends instead
        }
        if (done) self->loop.stop();
    }

    ev_prepare _prepare;
    std::function<bool()> const* _until = nullptr;
};

} // namespace Testing
