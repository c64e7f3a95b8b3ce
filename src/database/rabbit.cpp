#include "database/rabbit.h"
#include "amqp/tcp/tcpconnection.h"
#include "config/rabbit.h"
#include "rabbit/verifier.h"

namespace Database {

Rabbit::Rabbit(Config::Rabbit const& settings)
    : settings_(settings), handler_(std::make_unique< ::Rabbit::Verifier>(loop_.loop(), settings.address(), settings.verify())),
      connection_(std::make_unique<AMQP::TcpConnection>(handler_.get(), settings.address())) {}

Rabbit::~Rabbit() {
    finish();
    connection_.reset();
    handler_.reset();
}

void Rabbit::finish() noexcept {
    if (finished_) return;
    finished_ = true;
    try {
        connection_->close(false);
        loop_.run();
    } catch (...) {
        // the declarations of this load are lost; the load itself goes on
    }
}

} // namespace Database
