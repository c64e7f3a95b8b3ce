#pragma once
// The TCP handler of every broker connection of the server: drives the connection
// from a libev loop, checks the broker's certificate, and passes its events on to
// its owner.
#include "rabbit/common/verifier.h"

namespace Rabbit {

class LibEv : public Verifier {
public:
    // What the owner of a broker connection hears about it.
    class Handler {
    public:
        // the connection is open and logged in
        virtual void onReady(AMQP::TcpConnection* connection) { (void)connection; }
        // the connection failed (connect, TLS, certificate, login, or lost later)
        virtual void onError(AMQP::TcpConnection* connection, char const* message) = 0;
        // a close that this side asked for has completed
        virtual void onClosed(AMQP::TcpConnection* connection) { (void)connection; }
        // the library no longer uses the connection object: it may be destroyed
        virtual void onDetached(AMQP::TcpConnection* connection) { (void)connection; }
        // the broker stops taking publishes on the connection (a memory or disk alarm),
        // and takes them again
        virtual void onBlocked(AMQP::TcpConnection* connection, char const* reason) {
            (void)connection, (void)reason;
        }
        virtual void onUnblocked(AMQP::TcpConnection* connection) { (void)connection; }

    protected:
        ~Handler() = default;
    };

    LibEv(struct ev_loop* loop, AMQP::Address const& address, bool verify, Handler* handler)
        : Verifier(loop, address, verify), handler_(handler) {}
    ~LibEv() override = default;

    void onReady(AMQP::TcpConnection* connection) override { handler_->onReady(connection); }
    void onError(AMQP::TcpConnection* connection, char const* message) override {
        handler_->onError(connection, message);
    }
    void onClosed(AMQP::TcpConnection* connection) override { handler_->onClosed(connection); }
    void onBlocked(AMQP::TcpConnection* connection, char const* reason) override {
        handler_->onBlocked(connection, reason);
    }
    void onUnblocked(AMQP::TcpConnection* connection) override { handler_->onUnblocked(connection); }
    // stops the connection's watchers and heartbeat timer first
    void onDetached(AMQP::TcpConnection* connection) override {
        Verifier::onDetached(connection);
        handler_->onDetached(connection);
    }

private:
    Handler* handler_;
};

} // namespace Rabbit
