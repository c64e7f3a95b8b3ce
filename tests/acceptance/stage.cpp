#include "stage.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include "process.h"

namespace Acceptance {

namespace {

std::string const source = POSTVANE_SOURCE_DIR;
std::string const build = BUILD_DIR;
std::string const program = build + "/src/application/postvane";

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

std::vector<std::string> lines(std::string const& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

bool accepts(std::string const& address, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return ok;
}

// the fixture scripts find the test tree's tools through this variable
std::string scriptEnvironment() { return "POSTVANE_BUILD_DIR='" + build + "' "; }

} // namespace

bool Stage::fail(std::string const& problem) {
    if (problem_.empty()) problem_ = problem;
    return false;
}

Stage::Stage() {
    // a network and mount namespace of the test process's own; mounts made here stay here
    if (::geteuid() != 0) {
        fail("the whole-server tests need root (network and mount namespaces)");
        return;
    }
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        fail(std::string("unshare: ") + std::strerror(errno));
        return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail(std::string("private mounts: ") + std::strerror(errno));
        return;
    }
    int status = -1;
    std::string addresses = "ip link set lo up";
    for (int n = 2; n <= 9; ++n) addresses += " && ip addr add 127.0.0." + std::to_string(n) + "/32 dev lo";
    std::string output = Testing::capture(addresses + " 2>&1", &status);
    if (status != 0) {
        fail("addresses: " + output);
        return;
    }
    // the resolver's files: the name server below, and no host names but localhost
    std::ofstream(dir_.file("resolv.conf")) << "nameserver 127.0.0.53\noptions timeout:2 attempts:2\n";
    std::ofstream(dir_.file("hosts")) << "127.0.0.1 localhost\n::1 localhost\n";
    for (char const* name : {"resolv.conf", "hosts"}) {
        if (::mount(dir_.file(name).c_str(), ("/etc/" + std::string(name)).c_str(), nullptr, MS_BIND, nullptr) != 0) {
            fail("/etc/" + std::string(name) + ": " + std::strerror(errno));
            return;
        }
    }

    output = Testing::capture(scriptEnvironment() + "bash " + source + "/tests/fixtures/acceptdns.sh start " +
                                  dir_.file("dns") + " 2>&1",
                              &status);
    dns_ = true;
    if (status != 0) {
        fail("name server: " + output);
        return;
    }

    // the STARTTLS peer's certificate (for mail.example.test) from the test CA
    output = Testing::capture("bash " + source + "/tests/fixtures/tlscerts.sh start " + dir_.file("tls") + " 2>&1",
                              &status);
    if (status != 0) {
        fail("certificates: " + output);
        return;
    }
    std::vector<std::string> args{dir_.file("peers"),           "127.0.0.10:25=accept", "127.0.0.11:25=tempfail",
                                  "127.0.0.12:25=permfail",     "127.0.0.13:25=stall",  "127.0.0.14:25=drop",
                                  "127.0.0.15:25=tls",          "127.0.0.16:25=reset",  "--cert",
                                  dir_.file("tls/server.crt"),  "--key",                dir_.file("tls/server.key"),
                                  "--max-size",                 std::to_string(50 << 20),
                                  "--silent-dns",               "127.0.0.54"};
    args.insert(args.begin(), source + "/tests/fixtures/faultpeers.py");
    peers_ = std::make_unique<ServerTest::Process>("/usr/bin/python3", args);
    if (!eventually(30, [&] { return ::access(dir_.file("peers/ready").c_str(), F_OK) == 0; })) {
        fail("the SMTP peers did not start: " + peers_->err());
        return;
    }

    output = Testing::capture(scriptEnvironment() + "bash " + source + "/tests/fixtures/rabbitmq.sh start " +
                                  dir_.file("broker") + " 2>&1",
                              &status);
    broker_ = true;
    if (status != 0) {
        fail("broker: " + output);
        return;
    }
    auto value = [&](char const* name) { return trimmed(Testing::readFile(dir_.file("broker/") + name)); };
    url_ = "amqp://" + value("user") + ":" + value("password") + "@127.0.0.1:" + value("port") + "/";
    // what the server rejects for good lands in "dead-letters", as an operator sets it up
    status = brokerScript("ctl set_policy deadletters '^outbox$' "
                          "'{\"dead-letter-exchange\": \"\", \"dead-letter-routing-key\": \"dead-letters\"}' "
                          "--apply-to queues",
                          &output);
    if (status != 0) {
        fail("dead-letter policy: " + output);
        return;
    }
    client("declare dead-letters");
}

Stage::~Stage() {
    if (server_ && server_->pid() > 0) stopServer(SIGKILL);
    server_.reset();
    if (broker_)
        Testing::capture(scriptEnvironment() + "bash " + source + "/tests/fixtures/rabbitmq.sh stop " +
                         dir_.file("broker") + " 2>&1");
    if (peers_) {
        peers_->signal(SIGTERM);
        peers_->wait(10);
    }
    peers_.reset();
    if (dns_) Testing::capture("bash " + source + "/tests/fixtures/acceptdns.sh stop " + dir_.file("dns") + " 2>&1");
    // for a look after the run: ACCEPTANCE_KEEP=folder keeps a copy of the stage's files
    if (char const* keep = std::getenv("ACCEPTANCE_KEEP"))
        Testing::capture("rm -rf '" + std::string(keep) + "' && cp -a " + dir_.path() + " '" + keep + "'");
}

bool Stage::sql(std::string const& statements) {
    std::ofstream(dir_.file("statements.sql")) << statements << "\n";
    int status = -1;
    std::string output = Testing::capture("/usr/bin/python3 -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); "
                                          "c.executescript(open(sys.argv[2]).read()); c.commit()' " +
                                              dir_.file("postvane.db") + " " + dir_.file("statements.sql") + " 2>&1",
                                          &status);
    return status == 0 || fail("sql: " + output);
}

int Stage::brokerScript(std::string const& arguments, std::string* output) {
    int status = -1;
    std::string out = Testing::capture(scriptEnvironment() + "bash " + source + "/tests/fixtures/rabbitmq.sh " +
                                           arguments.substr(0, arguments.find(' ')) + " " + dir_.file("broker") +
                                           arguments.substr(std::min(arguments.size(), arguments.find(' '))) +
                                           " 2>&1",
                                       &status);
    if (output) *output = out;
    return status;
}

std::string Stage::configure(std::string const& extra) {
    std::ofstream file(dir_.file("config.txt"));
    for (char const* name : {"send", "download", "received", "www"})
        file << name << "-bin-log: " << dir_.file(name) << ".bin\n"
             << name << "-log: " << dir_.file(name) << ".log\n";
    file << "www-dir: " << dir_.path() << "\nwww-host: accept.test\nserver-id: 1\n"
         << "application-log: " << dir_.file("app.log") << "\n"
         << "database-address: sqlite://" << dir_.file("postvane.db") << "\n"
         << "lock: " << dir_.file("postvane.pid") << "\n"
         << "smtp-ip: 127.0.0.1\nsmtp-port: 2525\n"
         << "disable-crash-post: true\n"
         << "rabbitmq-address: " << url_ << "\n"
         << "rabbitmq-results: results\nrabbitmq-success: success\nrabbitmq-failure: failure\n"
         << extra;
    return dir_.file("config.txt");
}

bool Stage::startServer(std::string const& extra) {
    if (!ready()) return false;
    std::string config = configure(extra);
    if (::access(dir_.file("postvane.db").c_str(), F_OK) != 0) {
        // the configuration database: the schema, and a host name for each sending address
        int status = -1;
        std::string output = Testing::capture(program + " --config-file " + config + " --repair-database 2>&1", &status);
        if (status != 0) return fail("database: " + output);
        std::string names;
        for (int n = 2; n <= 9; ++n)
            names += "insert into mtanames (ip, name) values ('127.0.0." + std::to_string(n) + "', 'mta" +
                     std::to_string(n) + ".accept.test');";
        if (!sql(names)) return false;
    }
    server_ = std::make_unique<ServerTest::Process>(program, std::vector<std::string>{"--config-file", config});
    return eventually(90, [&] { return accepts("127.0.0.1", 2525) || !serverRunning(); }) && serverRunning();
}

bool Stage::serverRunning() {
    return server_ && ::waitpid(server_->pid(), nullptr, WNOHANG) == 0 && ::kill(server_->pid(), 0) == 0;
}

int Stage::stopServer(int signum) {
    if (!server_) return -1;
    server_->signal(signum);
    int status = server_->wait(90);
    return status;
}

std::string Stage::serverErrors() { return server_ ? server_->err() : std::string(); }

std::string Stage::client(std::string const& arguments, int* status) {
    return Testing::capture("/usr/bin/python3 " + source + "/tests/acceptance/broker.py '" + url_ + "' " + arguments,
                            status);
}

bool Stage::publish(std::vector<std::string> const& documents) {
    std::string path = dir_.file("publish.jsonl");
    {
        std::ofstream out(path, std::ios::trunc);
        for (auto const& document : documents) out << document << "\n";
    }
    int status = -1;
    client("publish outbox " + path, &status);
    return status == 0;
}

std::vector<std::string> Stage::drain(std::string const& queue) { return lines(client("drain " + queue)); }

std::pair<long, long> Stage::state(std::string const& queue) {
    std::string text;
    if (brokerScript("ctl list_queues name messages_ready messages_unacknowledged", &text) != 0) return {-1, -1};
    for (auto const& line : lines(text)) {
        std::istringstream fields(line);
        std::string name;
        long ready = -1, unacknowledged = -1;
        if (fields >> name >> ready >> unacknowledged && name == queue) return {ready, unacknowledged};
    }
    return {-1, -1};
}

std::vector<std::string> Stage::received() const { return lines(Testing::readFile(dir_.file("peers/received.jsonl"))); }

std::vector<std::string> Stage::events() const { return lines(Testing::readFile(dir_.file("peers/events.jsonl"))); }

} // namespace Acceptance
