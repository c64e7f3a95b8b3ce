// The configuration-file monitor on real files of a temporary directory, and the
// ini-style settings reader.
#include <gtest/gtest.h>
#include <chrono>
#include <cstdio>
#include <ev.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <pwd.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "base/event/loop.h"
#include "config/files/dirmonitor.h"
#include "config/files/inifile.h"
#include "config/values/values.h"
#include "failure.h"
#include "fixture.h"

namespace {

// records every call, named after its handler
class Recorder : public Config::FileHandler {
public:
    Recorder(std::string name, std::vector<std::string>* calls) : name_(std::move(name)), calls_(calls) {}
    void onModified(std::string const& path) override { calls_->push_back(name_ + " " + path); }

private:
    std::string name_;
    std::vector<std::string>* calls_;
};

class ConfigMonitor : public ::testing::Test {
protected:
    // runs the loop until the calls reached the count (at most two seconds), then a
    // little longer to catch calls that should not come
    void settle(size_t count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (calls.size() < count && std::chrono::steady_clock::now() < deadline) {
            ev_run(loop, EVRUN_NOWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (int i = 0; i < 20; ++i) {
            ev_run(loop, EVRUN_NOWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    void write(std::string const& path, std::string const& text) { std::ofstream(path) << text; }
    Config::AbsolutePath path(std::string const& name) { return Config::AbsolutePath("", dir.file(name), false); }

    Testing::TempDir dir;
    Tavolen::Event::ThreadLoop loop;
    std::vector<std::string> calls;
    Recorder first{"first", &calls};
    Recorder second{"second", &calls};
};

} // namespace

TEST_F(ConfigMonitor, ReportsChangesOfRegisteredFilesOnly) {
    std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
    write(cert, "a");
    write(key, "a");
    Config::DirMonitor monitor(&loop);
    ASSERT_TRUE(monitor.add(path("cert.pem"), &first));
    ASSERT_TRUE(monitor.add(path("key.pem"), &first));
    ASSERT_TRUE(monitor.add(path("cert.pem"), &second));
    EXPECT_TRUE(monitor.contains(dir.path()));
    EXPECT_FALSE(monitor.contains(dir.path() + "/"));

    // the watches never keep the loop running
    alarm(10);
    loop.run();
    alarm(0);

    // a write: both handlers of the path, in registration order
    write(cert, "b");
    settle(2);
    ASSERT_GE(calls.size(), 2u);
    ASSERT_EQ(calls.size() % 2, 0u);
    for (size_t i = 0; i < calls.size(); i += 2) {
        EXPECT_EQ(calls[i], "first " + cert);
        EXPECT_EQ(calls[i + 1], "second " + cert);
    }
    calls.clear();

    // another file of the directory: nothing
    write(dir.file("other.pem"), "x");
    settle(1);
    EXPECT_TRUE(calls.empty());

    // a new version renamed over the key: one call
    write(dir.file("key.pem.new"), "new");
    ASSERT_EQ(std::rename(dir.file("key.pem.new").c_str(), key.c_str()), 0);
    settle(1);
    EXPECT_EQ(calls, std::vector<std::string>{"first " + key});
    calls.clear();

    // deleted: nothing; made again: reported
    ASSERT_EQ(::unlink(key.c_str()), 0);
    settle(1);
    EXPECT_TRUE(calls.empty());
    {
        std::ofstream recreated(key);
    }
    settle(1);
    EXPECT_EQ(calls, std::vector<std::string>{"first " + key});
}

TEST_F(ConfigMonitor, PathsMatchExactly) {
    std::string cert = dir.file("cert.pem");
    Config::DirMonitor monitor(&loop);
    ASSERT_TRUE(monitor.add(Config::AbsolutePath("", dir.path() + "//cert.pem", false), &first));
    write(cert, "b");
    settle(1);
    EXPECT_TRUE(calls.empty());
}

TEST_F(ConfigMonitor, UnwatchableDirectoriesGiveFalse) {
    Config::DirMonitor monitor(&loop);
    EXPECT_FALSE(monitor.add(path("missing/cert.pem"), &first));
    std::string plain = dir.file("plain");
    write(plain, "x");
    EXPECT_FALSE(monitor.add(Config::AbsolutePath("", plain + "/cert.pem", false), &first));

    // a directory that the user cannot read (root reads every directory: a child
    // process checks it as the user nobody)
    std::string closed = dir.file("closed");
    ASSERT_EQ(::mkdir(closed.c_str(), 0300), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    struct passwd* nobody = getpwnam("nobody");
    if (getuid() != 0) {
        EXPECT_FALSE(monitor.add(path("closed/cert.pem"), &first));
        return;
    }
    if (!nobody) GTEST_SKIP() << "no user nobody";
    ASSERT_EQ(::chown(closed.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(2);
        Tavolen::Event::ThreadLoop own;
        Config::DirMonitor watching(&own);
        Recorder recorder("x", nullptr);
        _exit(watching.add(Config::AbsolutePath("", closed + "/cert.pem", false), &recorder) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ConfigIniFile, SectionsAndKeys) {
    Testing::TempDir dir;
    char const* argv[] = {"postvane", nullptr};
    struct Case {
        char const* text;
        bool parses;
    } const cases[] = {
        {"[storage]\nthreads = 2\nttl = 60\n", true},
        {"[storage]\naddress = x\n[storage]\n", false},
        {"[web]\n[web]\n[database]\naddress = sqlite://x\nttl = 1\n", true},
        {"[rabbit]\n", true},
        {"[rabbit]\naddress = amqp://x/\n", false},
        {"[database]\nthreads = 2\n", false},
        {"[unknown]\n", false},
        {"[Storage]\n", false},
        {"top = level\n", false},
        {"[dns]\n[dsn]\n# a comment\n", true},
        {"[storage\n", false},
    };
    for (auto const& c : cases) {
        std::ofstream(dir.file("config.ini")) << c.text;
        std::string message = failure([&] { Config::IniFile(1, argv, dir.path()); });
        EXPECT_EQ(message, c.parses ? "(no error)" : "Failed to parse " + dir.file("config.ini")) << c.text;
    }
    std::ofstream(dir.file("config.ini")) << "[storage]\npolicy = all\n";
    Config::IniFile file(1, argv, dir.path());
    ASSERT_EQ(file.file().sections().size(), 1u);
    EXPECT_EQ(file.file().sections()[0].get("policy"), "all");

    // a file that cannot be read is refused
    std::remove(dir.file("config.ini").c_str());
    EXPECT_EQ(failure([&] { Config::IniFile(1, argv, dir.path()); }), "Failed to parse " + dir.file("config.ini"));
}

TEST(ConfigIniFile, NameDependsOnTheProgram) {
    struct Case {
        char const* program;
        int argc;
        std::string file;
    } const cases[] = {
        {"postvane", 1, "/d/config.ini"},
        {"/usr/sbin/postvane", 1, "/d/config.ini"},
        {"postvane-test", 1, "/d/config-" POSTVANE_VERSION ".ini"},
        {"/opt/other", 1, "/d/config-" POSTVANE_VERSION ".ini"},
        {"postvane-test", 0, "/d/config.ini"},
    };
    for (auto const& c : cases) {
        char const* argv[] = {c.program, nullptr};
        EXPECT_EQ(Config::IniFile::pathOf(c.argc, argv, "/d"), c.file) << c.program;
    }
}
