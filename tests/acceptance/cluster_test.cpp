// Two servers on one broker form one cluster: the list command shows both management
// URLs once each, the notify command makes both reload every part of their
// configuration, a server stopped cleanly is no longer listed, and one killed and
// started again is listed again. Each server has its own settings, state folder, lock
// file, logs, SMTP port, broker exchange and queues, and configuration database.
#include <gtest/gtest.h>
#include <signal.h>
#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include "process.h"
#include "stage.h"

using Acceptance::eventually;
using Acceptance::Stage;

namespace {

std::string const program = BUILD_DIR "/src/application/postvane";

// the second server's settings next to the stage's broker
class Second {
public:
    explicit Second(Stage& stage) {
        std::ofstream file(dir.file("config.txt"));
        for (char const* name : {"send", "download", "received", "www"})
            file << name << "-bin-log: " << dir.file(name) << ".bin\n"
                 << name << "-log: " << dir.file(name) << ".log\n";
        file << "www-dir: " << dir.path() << "\nwww-host: second.test\nserver-id: 2\n"
             << "application-log: " << dir.file("app.log") << "\n"
             << "database-address: sqlite://" << dir.file("postvane.db") << "\n"
             << "lock: " << dir.file("postvane.pid") << "\n"
             << "smtp-ip: 127.0.0.1\nsmtp-port: 2526\nwww-port: 8486\nwww-url: http://b.test:8486/\n"
             << "disable-crash-post: true\n"
             << "rabbitmq-address: " << stage.url() << "\n"
             << "rabbitmq-exchange: second\n";
        for (char const* queue : {"outbox", "results", "dsn", "reports", "refused", "success", "failure", "retry",
                                  "inbox", "local", "unroutable"})
            file << "rabbitmq-" << queue << ": second-" << queue << "\n";
    }

    std::string config() const { return dir.file("config.txt"); }
    std::string log() const { return Testing::readFile(dir.file("app.log")); }

    bool start() {
        int status = -1;
        if (::access(dir.file("postvane.db").c_str(), F_OK) != 0) {
            Testing::capture(program + " --config-file " + config() + " --repair-database 2>&1", &status);
            if (status != 0) return false;
        }
        std::size_t joined = count("[Cluster] Connection re-established");
        process = std::make_unique<ServerTest::Process>(program, std::vector<std::string>{"--config-file", config()});
        return eventually(90, [&] { return count("[Cluster] Connection re-established") > joined; });
    }
    std::size_t count(std::string const& text) const {
        std::string all = log();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

    Testing::TempDir dir;
    std::unique_ptr<ServerTest::Process> process;
};

// the command's standard output lines, sorted, with its status
std::vector<std::string> lines(std::string const& config, std::string const& flag, int* status) {
    std::istringstream out(Testing::capture(program + " --config-file " + config + " " + flag + " 2>&1", status));
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::size_t count(std::string const& all, std::string const& text) {
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
}

} // namespace

TEST(Cluster, TwoServersListReloadLeaveAndRejoin) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer("www-url: http://a.test:8485/\n")) << stage.serverErrors() << stage.log();
    std::string configA = stage.file("config.txt");
    Second second(stage);
    ASSERT_TRUE(second.start()) << second.log();

    int status = -1;
    EXPECT_EQ(lines(configA, "--list-cluster", &status),
              (std::vector<std::string>{"http://a.test:8485/", "http://b.test:8486/"}));
    EXPECT_EQ(status, 0);

    // every member reloads every part
    std::size_t reloadsA = count(stage.log(), "[Loader] Reloading addresses"),
                reloadsB = second.count("[Loader] Reloading addresses");
    EXPECT_EQ(lines(configA, "--notify-cluster", &status), std::vector<std::string>{});
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(eventually(30, [&] {
        return count(stage.log(), "[Loader] Reloading addresses") > reloadsA &&
               second.count("[Loader] Reloading addresses") > reloadsB;
    })) << stage.log() << second.log();

    // a clean stop leaves the cluster
    second.process->signal(SIGTERM);
    EXPECT_EQ(second.process->wait(90), 0) << second.process->err();
    EXPECT_EQ(lines(configA, "--list-cluster", &status), std::vector<std::string>{"http://a.test:8485/"});

    // started again, killed, started again: listed again, and the first server never
    // noticed anything worth a warning
    ASSERT_TRUE(second.start()) << second.log();
    second.process->signal(SIGKILL);
    second.process->wait(30);
    ASSERT_TRUE(second.start()) << second.log();
    EXPECT_EQ(lines(configA, "--list-cluster", &status),
              (std::vector<std::string>{"http://a.test:8485/", "http://b.test:8486/"}));
    EXPECT_EQ(stage.log().find("[Cluster] Connection error"), std::string::npos) << stage.log();
    EXPECT_EQ(second.log().find("[Cluster] Connection error"), std::string::npos) << second.log();

    second.process->signal(SIGTERM);
    EXPECT_EQ(second.process->wait(90), 0) << second.process->err();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}
