// A stand-in for the daemon around the broker side: the queue connection manager with
// its consumers and publishers, and an application that "delivers" every consumed
// message by publishing it to the success queue (toSuccess) and releasing it handled.
//   pv-intake-harness URL OUTBOX RESULTS [CONSUMERS [PUBLISHERS [QOS]]]
// Prints "ready CONSUMER-PORTS / PUBLISHER-PORTS" once the connections are up and
// "delivered MESSAGE-ID" per message. SIGTERM or SIGINT stops it in order (exit 0);
// a broker failure ends it with "RabbitMQ error: TEXT" on stderr and exit status 1.
#include <signal.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "base/logging/global.h"
#include "email/message/message.h"
#include "rabbit/clients/connection.h"
#include "emailsettings.h"

namespace {

class Application : public Rabbit::ExtendedHandler,
                    public Tavolen::Event::SignalHandler,
                    public Tavolen::Event::TimerHandler {
public:
    explicit Application(Tavolen::Event::Loop* loop) : loop_(loop) {}

    void onReceived(Rabbit::Connection*, std::shared_ptr<Email::Message> const& message) override {
        message->processed();
        std::printf("delivered %s\n", message->document().get("message-id").c_str());
        std::fflush(stdout);
        message->handler()->toSuccess(message);
    }
    void onError(Rabbit::Connection*, char const* message) override {
        if (failed) return;
        std::fprintf(stderr, "RabbitMQ error: %s\n", message);
        failed = true;
        loop_->stop();
    }
    void onClosed(Rabbit::Connection*) override { loop_->stop(); }
    void onSignal(int) override {
        if (connection) connection->stop();
    }
    // once the connections are up, their local ports
    void onExpired() override {
        if (announced || !connection) return;
        std::string line = "ready";
        try {
            for (auto& consumer : connection->consumers()) line += " " + port(consumer.localAddress());
            line += " /";
            for (size_t i = 0; i < connection->publishers().size(); ++i)
                line += " " + port(connection->publishers()[i].localAddress());
        } catch (std::exception const&) {
            return;
        }
        announced = true;
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    static std::string port(std::string const& address) { return address.substr(address.rfind(':') + 1); }

    Tavolen::Event::Loop* loop_;
    Rabbit::Connection* connection = nullptr;
    bool failed = false;
    bool announced = false;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s URL OUTBOX RESULTS [CONSUMERS [PUBLISHERS [QOS]]]\n", argv[0]);
        return 2;
    }
    std::map<std::string, std::string> options{{"rabbitmq-address", argv[1]},
                                               {"rabbitmq-outbox", argv[2]},
                                               {"rabbitmq-success", argv[3]},
                                               {"rabbitmq-persistent", "true"},
                                               {"rabbitmq-consumers", argc > 4 ? argv[4] : "1"},
                                               {"rabbitmq-publishers", argc > 5 ? argv[5] : "1"},
                                               {"rabbitmq-qos", argc > 6 ? argv[6] : "1000"}};
    EmailTest::Settings settings(options);
    auto* loop = Tavolen::Event::MainLoop::instance();
    Application application(loop);
    Tavolen::Event::SignalWatcher term(loop, &application, SIGTERM), interrupt(loop, &application, SIGINT);
    loop->unref();
    loop->unref();
    Tavolen::Event::TimerWatcher ports(loop, &application, 0.1, 0.1);
    loop->unref();
    int status = 0;
    {
        Rabbit::Connection connection(loop, &application, nullptr, nullptr, settings.rabbit(), settings.email());
        application.connection = &connection;
        connection.resume();
        loop->run();
        status = application.failed ? 1 : 0;
        application.connection = nullptr;
    }
    Global::log.flush();
    return status;
}
