#pragma once
// A second process that holds an exclusive flock on a file until it is killed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace SpoolTest {

class LockHolder {
public:
    explicit LockHolder(std::string const& path) {
        std::string marker = path + ".held";
        pid_ = fork();
        if (pid_ == 0) {
            execl("/usr/bin/python3", "python3", "-c",
                  "import fcntl, sys, time\n"
                  "f = open(sys.argv[1], 'rb')\n"
                  "fcntl.flock(f, fcntl.LOCK_EX)\n"
                  "open(sys.argv[2], 'w').close()\n"
                  "time.sleep(100)\n",
                  path.c_str(), marker.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 300 && !std::filesystem::exists(marker); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        held_ = std::filesystem::exists(marker);
        std::filesystem::remove(marker);
    }
    ~LockHolder() { release(); }
    bool held() const { return held_; }
    void release() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

} // namespace SpoolTest
