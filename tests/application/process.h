#pragma once
// Runs the built program as a child process with its own arguments and environment
// additions, collecting its standard output and standard error, bounded in time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ServerTest {

class Process {
public:
    // starts the program; env entries are added to (or replace) the environment
    Process(std::string const& program, std::vector<std::string> const& args,
            std::map<std::string, std::string> const& env = {}, std::string const& input = std::string()) {
        int out[2], err[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            // a process group of its own, so that nothing it may leave survives the test
            ::setpgid(0, 0);
            for (auto const& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (auto const& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        ::close(in[0]);
        out_ = out[0];
        err_ = err[0];
        if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
        ::close(in[1]);
        ::fcntl(out_, F_SETFL, O_NONBLOCK);
        ::fcntl(err_, F_SETFL, O_NONBLOCK);
    }
    Process(Process const&) = delete;
    Process& operator=(Process const&) = delete;
    ~Process() {
        if (pid_ > 0 && status_ == unknown) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }

    pid_t pid() const { return pid_; }
    void signal(int signum) { ::kill(pid_, signum); }

    // Waits for the end (at most the seconds; then the process is killed): the exit
    // status, 1000 + the signal that ended it, or -1 when it had to be killed.
    int wait(double seconds = 60) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (status_ == unknown) {
            read();
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(-pid_, SIGKILL);
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                status_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        read();
        return status_;
    }

    // what arrived so far
    std::string const& out() {
        read();
        return outText_;
    }
    // (less the leak checker's note that a thread was ending while it looked, which a
    // loaded machine brings now and then and which is not the program's output)
    std::string const& err() {
        read();
        errShown_.clear();
        for (std::size_t at = 0; at < errText_.size();) {
            std::size_t end = errText_.find('\n', at);
            end = end == std::string::npos ? errText_.size() : end + 1;
            std::string_view line(errText_.data() + at, end - at);
            bool note = line.rfind("==", 0) == 0 && line.find("was not suspended. False leaks are possible.") != std::string_view::npos;
            if (!note) errShown_.append(line);
            at = end;
        }
        return errShown_;
    }

private:
    static constexpr int unknown = -2;

    void read() {
        drain(out_, outText_);
        drain(err_, errText_);
    }
    static void drain(int fd, std::string& text) {
        if (fd < 0) return;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(got));
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    int status_ = unknown;
    std::string outText_, errText_, errShown_;
};

} // namespace ServerTest
