#pragma once
// The external-command back end: "exec://COMMAND" runs the command with the user name
// as its one argument and the password on its standard input (no newline, then end of
// input); exit code 0 admits the user.
#include <memory>
#include <string>
#include "base/event/child.h"
#include "base/event/watchers.h"
#include "web/auth/context.h"

namespace Tavolen::Auth::Exec {

// The two ends of a pipe, -1 once closed.
class Pipe {
public:
    Pipe() = default;
    Pipe(Pipe const&) = delete;
    Pipe& operator=(Pipe const&) = delete;
    virtual ~Pipe() { close(); }
    // throws std::runtime_error with the system's error text
    void open();
    void close();
    int read = -1;
    int write = -1;
};

// the user name and password are fit to be handed to a command
bool acceptable(std::string const& user, std::string const& password);

template <typename LoopType>
class Engine;

template <typename LoopType>
class Operation : public Auth::Operation, public Event::ChildHandler, public Event::TimerHandler {
public:
    // starts the command; throws when no pipe or process can be made
    Operation(Engine<LoopType>* engine, std::string const& user, std::string const& password, Auth::Handler* handler);
    ~Operation() override;
    void cancel() override;
    void onChildStatusChange(int pid, int status) override;
    // the time limit passed: the command is killed and the check fails
    void onExpired() override;

    int pid() const { return pid_; }

private:
    Engine<LoopType>* engine_;
    Pipe input_;
    int pid_ = -1;
    std::unique_ptr<Event::ChildWatcher> watcher_;
    Event::TimerWatcher limit_;
};

template <typename LoopType>
class Engine : public Auth::Engine {
public:
    Engine(LoopType* loop, std::string command) : loop_(loop), command_(std::move(command)) {}
    // a command that cannot be started (no pipe, no process) is a failed check, reported
    // like any other verdict; a program that cannot be run exits 127 and fails too
    Auth::Operation* authenticate(char const* user, char const* password, Auth::Handler* handler) override;

    LoopType* loop() const { return loop_; }
    std::string const& command() const { return command_; }

    // seconds a command may run before it is killed and the check fails
    double limit = 10.0;

private:
    LoopType* loop_;
    std::string command_;
};

extern template class Engine<Event::MainLoop>;
extern template class Engine<Event::ChildLoop>;
extern template class Operation<Event::MainLoop>;
extern template class Operation<Event::ChildLoop>;

} // namespace Tavolen::Auth::Exec
