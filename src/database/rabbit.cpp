#include "database/rabbit.h"
#include "amqp/tcp/tcpconnection.h"
#include "config/sections/rabbit.h"
#include "rabbit/common/verifier.h"

namespace Database {

Rabbit::Rabbit(Config::Rabbit const& settings, double limit)
    : settings_(settings), handler_(std::make_unique< ::Rabbit::Verifier>(loop_.loop(), settings.address(), settings.verify())),
      connection_(std::make_unique<AMQP::TcpConnection>(handler_.get(), settings.address())), limit_(limit) {}

Rabbit::~Rabbit() {
    finish();
    connection_.reset();
    handler_.reset();
}

void Rabbit::finish() noexcept {
    if (finished_) return;
    finished_ = true;
    try {
        // the guard does not keep the loop running; it only cuts a broker that hangs
        Tavolen::Event::TimerWatcher guard(this, limit_);
        guard.start(&loop_);
        loop_.unref();
        connection_->close(false);
        loop_.run();
        loop_.ref();
        if (guard.active()) guard.stop();
    } catch (...) {
        // the declarations of this load are lost; the load itself goes on
    }
}

void Rabbit::onExpired() {
    // the one-shot guard has stopped: give back the reference it never held
    loop_.ref();
    connection_->close(true);
}

} // namespace Database
