// Background mode, the pid lock file and the run-as user. Whatever forks, switches
// users or changes limits runs in a child process of the test (CI runs as root; the
// unprivileged side is the user nobody).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "application/process/daemon.h"
#include "application/process/lock.h"
#include "application/process/user.h"
#include "base/logging/log.h"
#include "child.h"
#include "fixture.h"

namespace {

using StartupTest::inChild;
using StartupTest::Outcome;
using StartupTest::say;
using Testing::readFile;

void write(std::string const& path, std::string const& text) { std::ofstream(path) << text; }

bool exists(std::string const& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

std::string message(std::function<void()> const& action) {
    try {
        action();
    } catch (std::runtime_error const& error) {
        return error.what();
    }
    return "";
}

// a process that stays alive until the object goes
struct Sleeper {
    Sleeper() {
        pid = fork();
        if (pid == 0) {
            pause();
            _exit(0);
        }
    }
    ~Sleeper() {
        kill(pid, SIGKILL);
        StartupTest::reap(pid);
    }
    pid_t pid;
};

// the id of a process that has ended
pid_t deadPid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    StartupTest::reap(pid);
    return pid;
}

std::string own() { return std::to_string(getpid()) + "\n"; }

// --- the lock file

TEST(LockFile, TakesOverWhatNoLiveProcessHolds) {
    Sleeper sleeper;
    std::string const live = std::to_string(sleeper.pid);
    struct {
        char const* what;
        std::optional<std::string> before;  // none: no file
        std::string refusal;                // empty: taken
    } const cases[] = {
        {"no file", std::nullopt, ""},
        {"empty file", "", ""},
        {"junk", "hello\n", ""},
        {"a dead process", std::to_string(deadPid()) + "\n", ""},
        {"a process group", "-1\n", ""},  // kill would answer for every process
        {"a live process", live + "\n", "Already running with pid " + live},
    };
    for (auto const& c : cases) {
        Testing::TempDir dir;
        std::string path = dir.file("postvane.pid");
        if (c.before) write(path, *c.before);
        std::unique_ptr<Lock> lock;
        EXPECT_EQ(message([&] { lock = std::make_unique<Lock>(path.c_str(), nullptr); }), c.refusal) << c.what;
        if (!c.refusal.empty()) {
            EXPECT_EQ(readFile(path), *c.before) << c.what << ": left as it was";
            continue;
        }
        EXPECT_EQ(readFile(path), own()) << c.what;
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0022, 0u) << "the umask applies";
        lock.reset();
        EXPECT_FALSE(exists(path)) << c.what << ": removed at the end";
    }
}

TEST(LockFile, HeldForTheLifeOfTheServer) {
    Testing::TempDir dir;
    std::string path = dir.file("postvane.pid");
    auto first = std::make_unique<Lock>(path.c_str(), nullptr);
    // the second instance is this very process: only the held lock tells
    EXPECT_EQ(message([&] { Lock second(path.c_str(), nullptr); }), "Already running with pid " + std::to_string(getpid()));
    EXPECT_EQ(readFile(path), own());
    // an instance that has taken the file but not yet written to it
    write(path, "");
    EXPECT_EQ(message([&] { Lock second(path.c_str(), nullptr); }).rfind("Already running with pid", 0), 0u);
    EXPECT_EQ(readFile(path), "");
    first.reset();
    Lock third(path.c_str(), nullptr);
    EXPECT_EQ(readFile(path), own());
}

TEST(LockFile, RefusesWhatIsNoPlainFileOfItsOwn) {
    Testing::TempDir dir;
    std::string target = dir.file("shadow"), path = dir.file("postvane.pid");
    std::string const refusal = "Failed to open " + path + " for writing";
    struct {
        char const* what;
        std::function<void()> plant;
    } const cases[] = {
        {"symbolic link", [&] { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); }},
        {"dangling symbolic link", [&] { ASSERT_EQ(symlink(dir.file("nothing").c_str(), path.c_str()), 0); }},
        {"hard link", [&] { ASSERT_EQ(link(target.c_str(), path.c_str()), 0); }},
        {"directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }},
        {"fifo", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
    };
    for (auto const& c : cases) {
        write(target, "root:secret\n");
        chmod(target.c_str(), 0600);
        c.plant();
        EXPECT_EQ(message([&] { Lock lock(path.c_str(), "nobody"); }), refusal) << c.what;
        EXPECT_EQ(readFile(target), "root:secret\n") << c.what;
        struct stat info {};
        ASSERT_EQ(stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u) << c.what << ": not handed over";
        EXPECT_TRUE(exists(path)) << c.what << ": what was planted stays";
        EXPECT_FALSE(exists(dir.file("nothing"))) << c.what;
        if (rmdir(path.c_str()) != 0) unlink(path.c_str());
    }
}

TEST(LockFile, NoPathNoFile) {
    Testing::TempDir dir;
    char here[4096];
    ASSERT_TRUE(getcwd(here, sizeof here));
    // a relative path would land here
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    {
        Lock none(nullptr, "nobody");
        Lock empty("", nullptr);
        EXPECT_TRUE(none.path().empty());
        EXPECT_TRUE(empty.path().empty());
    }
    EXPECT_EQ(Testing::capture("ls -A " + dir.path()), "");
    ASSERT_EQ(chdir(here), 0);
}

TEST(LockFile, BelongsToTheRunAsUser) {
    Testing::TempDir dir;
    std::string path = dir.file("postvane.pid");
    {
        Lock lock(path.c_str(), "nobody");
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 65534u);
        EXPECT_EQ(info.st_gid, 65534u);
        EXPECT_EQ(readFile(path), own());
    }
    EXPECT_FALSE(exists(path));

    // an unknown user leaves the file as it was, also when there was none
    EXPECT_EQ(message([&] { Lock lock(path.c_str(), "no-such-user-pv"); }),
              "Failed to create lock file for no-such-user-pv: user does not exist");
    EXPECT_FALSE(exists(path));
    write(path, "junk");
    EXPECT_EQ(message([&] { Lock lock(path.c_str(), "no-such-user-pv"); }),
              "Failed to create lock file for no-such-user-pv: user does not exist");
    EXPECT_EQ(readFile(path), "junk");
}

// failures after the file was opened leave no file behind
TEST(LockFile, FailedWriteOrOwnershipRemovesTheFile) {
    Testing::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    std::string path = dir.file("postvane.pid");

    Outcome unowned = inChild([&](int fd) {
        StartupTest::becomeNobody();
        Lock lock(path.c_str(), "root");
        say(fd, "taken");
        return 0;
    });
    EXPECT_EQ(unowned.status, 99);
    EXPECT_EQ(unowned.text, "Failed to change ownership of " + path + " to user root");
    EXPECT_FALSE(exists(path));

    Outcome full = inChild([&](int fd) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit none{0, 0};
        setrlimit(RLIMIT_FSIZE, &none);
        Lock lock(path.c_str(), nullptr);
        say(fd, "taken");
        return 0;
    });
    EXPECT_EQ(full.status, 99);
    EXPECT_EQ(full.text, std::strerror(EFBIG));
    EXPECT_FALSE(exists(path));
}

// --- the run-as user

TEST(RunAsUser, UnknownName) {
    EXPECT_EQ(message([] { User user("no-such-user-pv"); }), "no-such-user-pv: user does not exist");
    User nobody("nobody");
    EXPECT_EQ(nobody.uid(), 65534u);
    EXPECT_EQ(nobody.gid(), 65534u);
}

TEST(RunAsUser, SwitchesGroupsThenIds) {
    struct {
        char const* what;
        bool startAsNobody;
        char const* target;
        std::string expected;  // what the child tells
    } const cases[] = {
        {"root to nobody", false, "nobody", "65534 65534 65534 65534 groups 65534"},
        {"nobody to nobody: nothing to do", true, "nobody", "65534 65534 65534 65534 groups 65534"},
        {"nobody to root", true, "root", "Failed to change user ID: you must start Postvane as root"},
    };
    for (auto const& c : cases) {
        Outcome outcome = inChild([&](int fd) {
            User target(c.target);
            if (c.startAsNobody) StartupTest::becomeNobody();
            target.change();
            gid_t groups[16];
            int count = getgroups(16, groups);
            std::string text = std::to_string(getuid()) + " " + std::to_string(geteuid()) + " " +
                               std::to_string(getgid()) + " " + std::to_string(getegid()) + " groups";
            for (int i = 0; i < count; ++i) text += " " + std::to_string(groups[i]);
            say(fd, text);
            return 0;
        });
        EXPECT_EQ(outcome.text, c.expected) << c.what;
    }
}

// --- background mode

// appends every process-log line to a file (kept across forks with the log)
class FileWriter : public Tavolen::Logging::Listener {
public:
    explicit FileWriter(std::string path) : Listener(Global::log), path_(std::move(path)) { add(); }
    ~FileWriter() override { remove(); }

protected:
    void write(Tavolen::Logging::priority const&, std::string const& text) override {
        std::ofstream(path_, std::ios::app) << text;
    }

private:
    std::string path_;
};

TEST(Background, ParentEndsWithTheChildsReport) {
    Testing::TempDir dir;
    std::string logfile = dir.file("log");
    FileWriter writer(logfile);
    enum Report { started, failed, died };
    struct {
        char const* what;
        Report report;
        int status;
        bool prints;
    } const cases[] = {
        {"started", started, 0, true},
        {"failed start", failed, 255, false},
        {"died before reporting", died, 255, false},
    };
    for (auto const& c : cases) {
        int out[2], info[2];
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(pipe(info), 0);
        pid_t starter = Global::log.fork();
        if (starter == 0) {
            // the starting process: its standard output is the test's pipe
            close(out[0]);
            close(info[0]);
            dup2(out[1], STDOUT_FILENO);
            close(out[1]);
            try {
                Daemon::Fork fork;
                // the background child from here on
                say(info[1], std::to_string(getpid()));
                close(info[1]);
                Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::info)
                    << "logged in the background by " << getpid() << std::endl;
                Global::log.flush();
                if (c.report == started) fork.exit(0);
                if (c.report == failed) fork.exit(-1);
                if (c.report == died) _exit(3);
                fork.exit(0);  // a second report goes nowhere
            } catch (...) {
            }
            _exit(0);
        }
        close(out[1]);
        close(info[1]);
        std::string pid = StartupTest::drain(info[0]);
        close(info[0]);
        std::string output = StartupTest::drain(out[0]);
        close(out[0]);
        EXPECT_EQ(StartupTest::reap(starter), c.status) << c.what;
        ASSERT_FALSE(pid.empty()) << c.what;
        EXPECT_NE(pid, std::to_string(starter)) << c.what;
        EXPECT_EQ(output, c.prints ? "\nRunning in the background with pid " + pid + "\n\n" : "") << c.what;
        EXPECT_NE(readFile(logfile).find("logged in the background by " + pid), std::string::npos)
            << c.what << ": the child's process log works";
    }
}

} // namespace
