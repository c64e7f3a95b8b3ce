#include "web/auth/exec.h"
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include "base/event/loop.h"
#include "base/logging/global.h"
#include "base/logging/log.h"

namespace Tavolen::Auth::Exec {

namespace {

constexpr size_t longestUser = 255;
constexpr size_t longestPassword = 4096;

void watch(Event::ChildWatcher* watcher, Event::MainLoop* loop) { watcher->start(loop); }
void watch(Event::ChildWatcher* watcher, Event::ChildLoop* loop) { loop->add(watcher); }

} // namespace

void Pipe::open() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
    read = ends[0];
    write = ends[1];
}

void Pipe::close() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
}

bool acceptable(std::string const& user, std::string const& password) {
    // the name is network input and becomes an argument: no option, nothing invisible
    if (user.empty() || user.size() > longestUser || user[0] == '-') return false;
    for (unsigned char c : user)
        if (c < 0x20 || c == 0x7f) return false;
    return password.size() <= longestPassword;
}

template <typename LoopType>
Operation<LoopType>::Operation(Engine<LoopType>* engine, std::string const& user, std::string const& password,
                               Auth::Handler* handler)
    : Auth::Operation(user, handler), engine_(engine), limit_(this, engine->limit) {
    input_.open();
    // the password fits the pipe's buffer: written before the command starts, and the
    // end of input follows it
    if (::write(input_.write, password.data(), password.size()) != ssize_t(password.size())) {
        throw std::runtime_error("failed to start subprocess " + engine->command());
    }
    ::close(input_.write);
    input_.write = -1;
    int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::string command = engine->command();
    std::string name = user;
    char* argv[] = {command.data(), name.data(), nullptr};
    pid_ = ::fork();
    if (pid_ < 0) {
        if (quiet >= 0) ::close(quiet);
        throw std::runtime_error("failed to start subprocess " + engine->command());
    }
    if (pid_ == 0) {
        // only async-signal-safe calls until exec: the process has other threads
        ::dup2(input_.read, 0);
        if (quiet >= 0) {
            ::dup2(quiet, 1);
            ::dup2(quiet, 2);
        }
        // listeners, database and broker sockets stay with the server
        ::close_range(3, ~0U, 0);
        ::execvp(argv[0], argv);
        ::_exit(127);
    }
    if (quiet >= 0) ::close(quiet);
    input_.close();
    watcher_ = std::make_unique<Event::ChildWatcher>(pid_, this);
    watch(watcher_.get(), engine->loop());
    limit_.start(engine->loop());
}

template <typename LoopType>
Operation<LoopType>::~Operation() {
    limit_.stop();
    // the watcher leaves its loop as it goes
    watcher_.reset();
    if (pid_ > 0) ::kill(pid_, SIGABRT);
}

template <typename LoopType>
void Operation<LoopType>::cancel() {
    delete this;
}

template <typename LoopType>
void Operation<LoopType>::onChildStatusChange(int, int status) {
    // its exit is seen: nothing to signal any more
    pid_ = -1;
    report(status == 0);
    delete this;
}

template <typename LoopType>
void Operation<LoopType>::onExpired() {
    ::kill(pid_, SIGKILL);
    pid_ = -1;
    report(false);
    delete this;
}

template <typename LoopType>
Auth::Operation* Engine<LoopType>::authenticate(char const* user, char const* password, Auth::Handler* handler) {
    if (!acceptable(user, password)) return new ResolvedOperation(loop_, user, handler, false);
    try {
        return new Operation<LoopType>(this, user, password, handler);
    } catch (std::bad_alloc const&) {
        throw;
    } catch (std::exception const& error) {
        // no pipe or process: the check fails, reported from the loop like any verdict
        Logging::Proxy(Global::log, Logging::warning) << "exec login back end: " << error.what();
        return new ResolvedOperation(loop_, user, handler, false);
    }
}

template class Engine<Event::MainLoop>;
template class Engine<Event::ChildLoop>;
template class Operation<Event::MainLoop>;
template class Operation<Event::ChildLoop>;

} // namespace Tavolen::Auth::Exec
