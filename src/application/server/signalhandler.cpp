#include "application/server/signalhandler.h"
#include <signal.h>
#include <unistd.h>
#include <cstdlib>
#include <thread>
#include "base/event/loop.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "base/toolbox/threadproperties.h"

namespace Logging = Tavolen::Logging;

SignalHandler::SignalHandler(Tavolen::Event::Loop* loop, Target* target)
    : loop_(loop),
      target_(target),
      interrupt_(this, SIGINT),
      terminate_(this, SIGTERM),
      hangup_(this, SIGHUP),
      pipe_(this, SIGPIPE) {
    for (auto* watcher : {&interrupt_, &terminate_, &hangup_, &pipe_}) {
        watcher->start(loop_);
        loop_->unref();
    }
}

SignalHandler::~SignalHandler() {
    // each unreferenced watcher takes its reference back before it stops
    for (auto* watcher : {&pipe_, &hangup_, &terminate_, &interrupt_}) {
        if (!watcher->active()) continue;
        loop_->ref();
        watcher->stop();
    }
}

void SignalHandler::onSignal(int signum) {
    if (signum != SIGTERM && signum != SIGINT) return;
    Logging::Proxy(Global::log, Logging::info) << (signum == SIGTERM ? "SIGTERM" : "SIGINT") << " signal caught"
                                               << std::endl;
    if (++count_ == 1 && target_) target_->stop();
    if (count_ > 4) kill(getpid(), SIGKILL);
}

Aborter::Aborter(unsigned long seconds) {
    std::thread thread([seconds]() {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        Logging::Proxy(Global::log, Logging::critical)
            << "[Shutdown] Failed to shut down Postvane cleanly within " << seconds
            << " seconds, forcing shutdown now." << std::endl;
        // the message must reach its targets before the process goes
        Global::log.flush();
        std::abort();
    });
    Tavolen::Toolbox::ThreadProperties(thread).setName("aborter");
    thread.detach();
}
