/*
 * Handles termination signals in the three phases of the process. While the loop runs, watchers
 * deliver them to onSignal(), which counts them and stops the target. During the start, before the
 * loop can deliver anything, StartGuard replaces the handlers and passes the signal number through
 * a pipe to a thread that logs and exits. During the stop, Aborter's detached thread sleeps out
 * the time limit and then aborts.
 */
#include "application/server/signalhandler.h"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <cerrno>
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
        // Takes back the reference the started watcher holds, since four idle watchers would
        // otherwise keep the loop running for ever.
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
    // The count covers both signals together: one SIGINT and four SIGTERM make five. The second to
    // fourth are only logged, as the stop is already under way.
    if (++count_ == 1 && target_) target_->stop();
    if (count_ > 4) kill(getpid(), SIGKILL);
}

namespace {

// the write end of the guard's pipe while a guard stands (-1: none); the handler only
// writes the signal's number into it
volatile sig_atomic_t guardPipe = -1;

// Runs in signal context, where logging or locking could deadlock, so it is limited to write().
// errno is restored because the interrupted code may be about to read it.
void onStartSignal(int signum) {
    int const saved = errno;
    int const fd = guardPipe;
    unsigned char byte = static_cast<unsigned char>(signum);
    if (fd >= 0) (void)!::write(fd, &byte, 1);
    errno = saved;
}

} // namespace

struct StartGuard::State {
    int pipe[2] = {-1, -1};
    struct sigaction interrupt {}, terminate {};
    std::thread thread;
};

StartGuard::StartGuard() : state_(std::make_unique<State>()) {
    // Without a pipe the guard does nothing: the previous handlers stay in place, and the
    // destructor recognises this by the -1 left in the pipe.
    if (::pipe2(state_->pipe, O_CLOEXEC) != 0) return;
    guardPipe = state_->pipe[1];
    struct sigaction action {};
    action.sa_handler = onStartSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &state_->interrupt);
    ::sigaction(SIGTERM, &action, &state_->terminate);
    int const fd = state_->pipe[0];
    state_->thread = std::thread([fd] {
        unsigned char byte = 0;
        ssize_t n;
        while ((n = ::read(fd, &byte, 1)) < 0 && errno == EINTR) {
        }
        // the end of the guard (its write end closed) reads nothing
        if (n != 1) return;
        Logging::Proxy(Global::log, Logging::info) << (byte == SIGTERM ? "SIGTERM" : "SIGINT") << " signal caught"
                                                   << std::endl;
        Logging::Proxy(Global::log, Logging::warning)
            << "[Shutdown] The start is given up: it was still waiting (for the configuration database)"
            << std::endl;
        // _exit() skips destructors and exit handlers, so the log has to be flushed by hand first.
        Global::log.flush();
        ::_exit(0);
    });
    Tavolen::Toolbox::ThreadProperties(state_->thread).setName("start");
}

// The order matters: the old handlers return first, then guardPipe is cleared, and only then is
// the write end closed, so that no handler writes to a closed or reused descriptor. Closing it
// makes the thread's read() return 0, which lets join() finish.
StartGuard::~StartGuard() {
    if (state_->pipe[1] < 0) return;
    // the loop's handlers take the signals from now on
    ::sigaction(SIGTERM, &state_->terminate, nullptr);
    ::sigaction(SIGINT, &state_->interrupt, nullptr);
    guardPipe = -1;
    ::close(state_->pipe[1]);
    if (state_->thread.joinable()) state_->thread.join();
    ::close(state_->pipe[0]);
}

Aborter::Aborter(unsigned long seconds) {
    // The thread copies the seconds and keeps no pointer to the object.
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
