#pragma once
// Background mode: the starting process forks, waits for the child to report the
// outcome of its start-up over a pipe (one 4-byte int in host order: 0 started, -1
// failed), prints a line on success and ends with the child's status; the child goes
// on as the server and keeps a working process log.

namespace Daemon {

// Both ends of a pipe, -1 when closed.
class Pipe {
public:
    // throws std::runtime_error with the system's text when no pipe can be made
    Pipe();
    Pipe(Pipe const&) = delete;
    Pipe& operator=(Pipe const&) = delete;
    virtual ~Pipe() { close(); }

    void close();
    void closeRead();
    void closeWrite();

    int read() const { return fds_[0]; }
    int write() const { return fds_[1]; }

private:
    int fds_[2] = {-1, -1};
};

// The server's handle on the process that waits for its start-up.
class Parent {
public:
    Parent() = default;
    Parent(Parent const&) = delete;
    Parent& operator=(Parent const&) = delete;
    virtual ~Parent() = default;

    // reports the status once and closes the pipe; later calls report nothing
    void exit(int status);

protected:
    Pipe pipe_;
};

// Forks. Returns only in the child (with both pipe ends open); the starting process
// waits for the child's report and ends there: status 0 prints "\nRunning in the
// background with pid N\n\n" and exits 0, any other status exits with it (-1 gives
// 255) without output, and a child that ends without reporting makes it exit with 255.
// Throws std::runtime_error with the system's text when the pipe or the fork fails.
class Fork : public Parent {
public:
    Fork();
    ~Fork() override = default;
};

} // namespace Daemon
