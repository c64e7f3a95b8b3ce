// The built program as users meet it: command mode's outputs and statuses, start-up
// failures ("\n" message "\n\n", status 255) and a whole server run against the private
// broker, stopped by SIGTERM.
#include <gtest/gtest.h>
#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "fixture.h"
#include "process.h"

using ServerTest::Process;

namespace {

std::string const program = BUILD_DIR "/src/application/postvane";
std::string const queues = RABBIT_TESTS "/queues.py";

bool exists(std::string const& path) { return ::access(path.c_str(), F_OK) == 0; }

// how many times the text occurs
std::size_t count(std::string const& text, std::string const& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string freePort() {
    std::string port = Testing::capture(BUILD_DIR "/tests/support/pv-freeport");
    while (!port.empty() && port.back() == '\n') port.pop_back();
    return port;
}

bool accepts(std::string const& port, char const* ip = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(std::stoi(port)));
    ::inet_pton(AF_INET, ip, &address.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// A port that another program listens on (127.0.0.1), for as long as it lives; a free
// port reserved against the other tests first.
class HeldPort {
public:
    HeldPort() {
        std::string free = freePort();
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(std::stoi(free)));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0)
            port = free;
    }
    HeldPort(HeldPort const&) = delete;
    HeldPort& operator=(HeldPort const&) = delete;
    ~HeldPort() { ::close(fd_); }
    std::string port;

private:
    int fd_;
};

// A configuration file in a directory of its own: logs, database, lock file and the
// application log all live there.
class Settings {
public:
    Settings() : port(freePort()) {}

    // the file with the base lines and the extra ones; its path
    // (a base line whose name the extra lines set is left out: a name set twice is a warning)
    std::string write(std::string const& extra = std::string()) {
        std::ostringstream base;
        for (char const* name : {"send", "download", "received", "www"})
            base << name << "-bin-log: " << dir.file(name) << ".bin\n" << name << "-log: " << dir.file(name) << ".log\n";
        base << "www-dir: " << dir.path() << "\nwww-host: testhost\nserver-id: 7\n"
             << "application-log: " << log() << "\n"
             << "database-address: sqlite://" << database() << "\n"
             << "lock: " << lock() << "\n"
             << "smtp-ip: 127.0.0.1\nsmtp-port: " << port << "\n"
             << "www-ip: 127.0.0.1\nwww-port: " << freePort() << "\n"
             << "disable-crash-post: true\n";
        std::ofstream file(dir.file("config.txt"));
        std::istringstream lines(base.str());
        for (std::string line; std::getline(lines, line);)
            if (("\n" + extra).find("\n" + line.substr(0, line.find(':') + 1)) == std::string::npos) file << line << "\n";
        file << extra;
        file.close();
        // as the documentation says: passwords in it are for the server's group only
        ::chmod(dir.file("config.txt").c_str(), 0640);
        return dir.file("config.txt");
    }

    std::vector<std::string> args(std::vector<std::string> more = {}) {
        more.insert(more.begin(), {"--config-file", dir.file("config.txt")});
        return more;
    }

    // Makes the database of a server that runs beforehand, with a host name for every
    // address of the host, so that the server's delivery side looks none of them up; the
    // statements given are run on it as well.
    void prepare(std::string const& statements = std::string()) {
        int status = -1;
        std::string call = program + " --config-file " + dir.file("config.txt");
        Testing::capture(call + " --repair-database", &status);
        ASSERT_EQ(status, 0);
        // (with loopback, --list-ips names 127.0.0.1 and ::1 itself: one name each)
        std::istringstream addresses(Testing::capture(call + " --list-ips") + "127.0.0.1\n::1\n");
        std::ofstream sql(dir.file("names.sql"));
        int n = 0;
        std::set<std::string> named;
        for (std::string address; std::getline(addresses, address);)
            if (!address.empty() && named.insert(address).second)
                sql << "insert into mtanames (ip, name) values ('" << address << "', 'host" << ++n << ".test');\n";
        sql << statements;
        sql.close();
        Testing::capture("/usr/bin/python3 -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); "
                         "c.executescript(open(sys.argv[2]).read()); c.commit()' " +
                             database() + " " + dir.file("names.sql") + " 2>&1",
                         &status);
        ASSERT_EQ(status, 0);
    }

    std::string log() const { return dir.file("app.log"); }
    std::string database() const { return dir.file("postvane.db"); }
    std::string lock() const { return dir.file("postvane.pid"); }

    Testing::TempDir dir;
    std::string port;
};

std::string broker() {
    auto dir = Testing::fixtureDir("rabbitmq");
    if (dir.empty()) return std::string();
    return "amqp://" + Testing::fixtureValue("rabbitmq", "user") + ":" + Testing::fixtureValue("rabbitmq", "password") +
           "@" + Testing::fixtureValue("rabbitmq", "host") + ":" + Testing::fixtureValue("rabbitmq", "port") + "/";
}

// the queue and exchange names of one run, so that concurrent tests on the broker never
// meet (the cluster exchange too: servers on one cluster exchange answer each other)
std::string queueLines(std::string const& prefix) {
    std::string lines = "rabbitmq-exchange: " + prefix + "-exchange\ncluster-exchange: " + prefix + "-cluster\n";
    for (char const* queue :
         {"outbox", "results", "dsn", "reports", "refused", "success", "failure", "retry", "inbox", "local", "unroutable"})
        lines += std::string("rabbitmq-") + queue + ": " + prefix + "-" + queue + "\n";
    return lines;
}

} // namespace

TEST(Commands, OutputsAndStatuses) {
    Settings settings;
    settings.write();
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    };
    std::vector<Case> cases{
        {{"--version"}, "Postvane " POSTVANE_VERSION "\n", "", 0},
        // recipients do not change the command
        {{"--version", "someone@example.org"}, "Postvane " POSTVANE_VERSION "\n", "", 0},
        {{"--version", "--list-ips"}, "",
         "\nPostvane is not configured to run more than one cli command at a time\n\n", 255},
        {{"--repair-database", "--extract-recipients"}, "",
         "\nPostvane is not configured to run more than one cli command at a time\n\n", 255},
        {{"--repair-database"},
         "The database structure has successfully been upgraded. It is now compatible with Postvane " POSTVANE_VERSION ".\n", "", 0},
        // a bad command line is named in one line, not answered with the usage text
        {{"--no-such-option"}, "", "\nUnknown option --no-such-option (postvane --help lists every option)\n\n", 255},
        // no cluster broker answers (the settings name none: the local default)
        {{"--notify-cluster"}, "", "\nCould not connect to cluster\n\n", 255},
    };
    for (auto const& c : cases) {
        Process process(program, settings.args(c.args));
        int status = process.wait();
        std::string what = c.args.front();
        EXPECT_EQ(status, c.status) << what;
        EXPECT_EQ(process.out(), c.out) << what;
        EXPECT_EQ(process.err(), c.err) << what;
    }
    // none of the commands ran the server: no lock file, no application log
    EXPECT_FALSE(exists(settings.lock()));
    EXPECT_FALSE(exists(settings.log()));
}

// The one-shot answers a newcomer tries first: they need no settings file, nor the log
// folders of the defaults (an empty settings file leaves every log at /var/log/postvane).
TEST(Commands, VersionAndHelpNeedNoSettings) {
    bool defaults = exists("/etc/postvane/config.txt");
    std::string usage = Testing::readFile(POSTVANE_SOURCE_DIR "/tests/config/usage.txt") + "\n";
    ASSERT_GT(usage.size(), 100u);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    std::vector<Case> cases{
        {{"--config-file", "/dev/null", "--version"}, "Postvane " POSTVANE_VERSION "\n"},
        {{"--config-file", "/dev/null", "--help"}, usage},
        {{"--help", "--version"}, usage},
    };
    if (!defaults) {
        cases.push_back({{"--version"}, "Postvane " POSTVANE_VERSION "\n"});
        cases.push_back({{"--help"}, usage});
        cases.push_back({{"-h"}, usage});
    }
    for (auto const& c : cases) {
        Process process(program, c.args);
        EXPECT_EQ(process.wait(), 0) << c.args.back();
        EXPECT_EQ(process.out(), c.out) << c.args.back();
        EXPECT_EQ(process.err(), "") << c.args.back();
    }
    if (defaults) return;
    // with no command and no default file: which file, that it is missing, and how to
    // name another one, on one line
    Process process(program, {});
    EXPECT_EQ(process.wait(), 255);
    EXPECT_EQ(process.out(), "");
    EXPECT_EQ(process.err(), "\nFailed to parse /etc/postvane/config.txt: the file does not exist (name another one "
                             "with --config-file FILE)\n\n");
}

// --list-ips lists the addresses a start sends from: 127.0.0.1 and ::1 only with
// "loopback" (with it, a loopback-only host listed nothing and then sent from ::1), never
// an IPv6 link-local address (it was listed, and a start never sends from one).
TEST(Commands, ListIpsListsTheAddressesAStartSendsFrom) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    Settings settings;
    settings.write();
    std::string call = program + " --config-file " + settings.dir.file("config.txt") + " --list-ips";
    std::string const more = "ip addr add 192.0.2.7/32 dev lo && ip addr add 127.0.0.2/32 dev lo && "
                             "ip addr add 2001:db8::7/128 dev lo nodad && ip addr add 10.0.0.1/32 dev lo && "
                             "ip addr add fe80::7/64 dev lo nodad && ";
    struct Case {
        std::string script;
        std::string listed;
    } const cases[] = {
        // a host with loopback only
        {call, ""},
        {"ip link set lo up && " + call, ""},
        {"ip link set lo up && " + call + " --loopback", "127.0.0.1\n::1\n"},
        {"ip link set lo up && " + more + call, "10.0.0.1\n127.0.0.2\n192.0.2.7\n2001:db8::7\n"},
        {"ip link set lo up && " + more + call + " --loopback",
         "10.0.0.1\n127.0.0.1\n127.0.0.2\n192.0.2.7\n::1\n2001:db8::7\n"},
    };
    for (auto const& c : cases) {
        int status = -1;
        EXPECT_EQ(Testing::capture("unshare --net sh -c '" + c.script + "'", &status), c.listed) << c.script;
        EXPECT_EQ(status, 0) << c.script;
    }
}

// Without server-id the server's number is made from the host's outgoing IPv4 address:
// on a host with no route out, the start asks for server-id (it ended with a bare
// "Network is unreachable").
TEST(Commands, WithoutARouteOutServerIdIsAskedFor) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    Settings settings;
    settings.write("server-id:\n");
    int status = -1;
    std::string err = Testing::capture("unshare --net sh -c 'ip link set lo up && " + program + " --config-file " +
                                           settings.dir.file("config.txt") + " --list-ips' 2>&1",
                                       &status);
    EXPECT_EQ(status, 255);
    EXPECT_EQ(err, "\nError with config file option 'server-id': without it the server's number is made from the "
                   "host's outgoing IPv4 address, and there is none (Network is unreachable): set server-id to a "
                   "number from 1 to 4294967295\n\n");
}

// the message docs/settings.md quotes for a www-port that cannot be opened, for this port
// in use on 127.0.0.1
std::string documentedWebPortMessage(std::string const& port) {
    std::string page = Testing::readFile(POSTVANE_SOURCE_DIR "/docs/settings.md");
    auto row = page.find("| `www-port` |");
    auto start = page.find("ends the start with \"", row);
    if (row == std::string::npos || start == std::string::npos) return "(not quoted in docs/settings.md)";
    start += std::strlen("ends the start with \"");
    std::string text = page.substr(start, page.find('"', start) - start);
    for (auto [from, to] : {std::pair<std::string, std::string>{"ADDRESS", "127.0.0.1"}, {"PORT", port},
                            {"REASON", "Address already in use"}})
        if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(Startup, FailuresPrintTheirMessageAndEndWith255) {
    std::string const secret = "s3cr3tword";
    struct Case {
        char const* name;
        std::string extra;
        std::string message;  // the whole standard error, or its start when it ends with "…"
        std::string log;      // a line the application log holds
    };
    // each port in use is named with its address, its setting and the reason, before the
    // broker is tried (there is none at this address)
    HeldPort held;
    ASSERT_FALSE(held.port.empty());
    std::string const nobroker = "rabbitmq-address: amqp://127.0.0.1:1/\n";
    std::vector<Case> cases{
        {"smtp port in use", nobroker + "smtp-port: " + held.port + "\n",
         "Could not listen on 127.0.0.1:" + held.port + " (smtp-port): Address already in use", ""},
        // as docs/settings.md quotes it (it quoted "Port N for the internal webserver could
        // not be opened")
        {"web port in use", nobroker + "www-port: " + held.port + "\n", documentedWebPortMessage(held.port), ""},
        {"unknown user", "user: pv-no-such-user\n", "pv-no-such-user: user does not exist", ""},
        // a database that a newer version wrote last is named at the start
        {"newer database", nobroker, "No AMQP server is accessible",
         "The configuration database was last written by Postvane 99.1.0, newer than this program (" POSTVANE_VERSION
         ")"},
        // a smarthost whose certificate is not checked is a warning at the start, before
        // the broker is tried
        {"unverified smarthost",
         nobroker + "smarthost: relay.test\nsmarthost-username: u\nsmarthost-password: " + secret +
             "\nsmarthost-unverified-tls: yes\n",
         "No AMQP server is accessible",
         "The smarthost relay.test is not verified: its login goes over TLS whatever its certificate"},
        {"no broker", "rabbitmq-address: amqp://guest:" + secret + "@127.0.0.1:1/\n", "No AMQP server is accessible",
         ""},
        {"failing probe", "storage-address: dir://" + std::string("/proc/version/store") + "\n",
         "Error with \"storage-address\" value \"dir:///proc/version/store\": …", ""},
        {"invalid database", "", "Database validation failed",
         "The following tables are missing, broken or do not have the right structure:"},
    };
    for (auto const& c : cases) {
        Settings settings;
        settings.write(c.extra);
        if (std::string(c.name) == "newer database") {
            settings.prepare("insert into program (id, version, written) values (1, '99.1.0', 0);");
        }
        if (std::string(c.name) == "invalid database") {
            // a table of the schema with the wrong structure, which creation cannot mend
            int status = -1;
            Testing::capture("/usr/bin/python3 -c \"import sqlite3; c = sqlite3.connect('" + settings.database() +
                                 "'); c.execute('create table capacity (x integer)'); c.commit()\"",
                             &status);
            ASSERT_EQ(status, 0);
        }
        Process process(program, settings.args());
        EXPECT_EQ(process.wait(), 255) << c.name;
        std::string err = process.err();
        auto ellipsis = c.message.rfind("…");
        if (ellipsis != std::string::npos && ellipsis + 3 == c.message.size()) {
            std::string start = "\n" + c.message.substr(0, ellipsis);
            EXPECT_EQ(err.substr(0, start.size()), start) << c.name;
            EXPECT_EQ(err.substr(err.size() - 2), "\n\n") << c.name;
        } else {
            EXPECT_EQ(err, "\n" + c.message + "\n\n") << c.name;
        }
        EXPECT_EQ(process.out(), "") << c.name;
        std::string log = Testing::readFile(settings.log());
        if (!c.log.empty()) {
            EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ": " << log;
            if (std::string(c.name) == "invalid database") {
                EXPECT_NE(log.find(" - capacity"), std::string::npos) << log;
            }
        }
        // passwords of addresses never show
        EXPECT_EQ(err.find(secret), std::string::npos) << c.name;
        EXPECT_EQ(log.find(secret), std::string::npos) << c.name << ": " << log;
        // the lock file is taken only after every check
        EXPECT_FALSE(exists(settings.lock())) << c.name;
        if (std::string(c.name) == "newer database") {
            // the start records its own version instead
            std::string stored = Testing::capture("/usr/bin/python3 -c \"import sqlite3; print(sqlite3.connect('" +
                                                  settings.database() +
                                                  "').execute('select version from program').fetchone()[0])\"");
            EXPECT_EQ(stored, POSTVANE_VERSION "\n");
        }
    }
}

// Settings-file lines, environment variables and command lines against what the program
// then does: a start that passes every check ends at the broker ("No AMQP server is
// accessible", there is none); a command answers; a mistake stops with its own line.
TEST(Startup, SettingsAreReadAsTheOperatorMeantThem) {
    struct Case {
        std::string lines;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string out;                 // the whole standard output
        std::vector<std::string> err;    // parts of standard error, in order
        std::string absent = {};         // a part standard error does not hold
        bool marked = false;             // the file begins with a UTF-8 byte-order mark
    };
    std::string const started = "No AMQP server is accessible";
    std::string const version = "Postvane " POSTVANE_VERSION "\n";
    std::string const refused = " is no value for it: it takes ";
    std::vector<Case> cases{
        // a flag in the file: the one list of words, and nothing else
        {"version: no\n", {}, {}, 255, "", {started}},
        {"version: off\n", {}, {}, 255, "", {started}},
        {"version: false\n", {}, {}, 255, "", {started}},
        {"version: 0\n", {}, {}, 255, "", {started}},
        {"version: yes\n", {}, {}, 0, version, {}},
        {"version: on\n", {}, {}, 0, version, {}},
        {"version: TRUE\n", {}, {}, 0, version, {}},
        {"version: 1\n", {}, {}, 0, version, {}},
        {"version: disabled\n", {}, {}, 255, "", {"the setting 'version' cannot be \"disabled\": it takes true, yes, on"}},
        {"version:\n", {}, {}, 255, "", {"the setting 'version' cannot be \"\""}},
        // every flag off in the file: none of them is on
        {"daemon: no\ndisable-crash-post: no\ndisable-crash-report: off\nrepair-database: no\nlist-ips: off\n"
         "version: no\nlist-cluster: no\nnotify-cluster: false\nextract-recipients: 0\nignore-dot: no\npaused: no\n"
         "loopback: no\n",
         {}, {}, 255, "", {started}},
        // the environment is read with the same words
        {"", {}, {{"POSTVANE_VERSION", "no"}}, 255, "", {started}},
        {"", {}, {{"POSTVANE_VERSION", "on"}}, 0, version, {}},
        {"", {}, {{"POSTVANE_DAEMON", "maybe"}}, 255, "", {"The environment variable POSTVANE_DAEMON cannot be \"maybe\""}},
        // the command that drops every table, only from the command line
        {"purge-database: no\n", {}, {}, 255, "", {"'purge-database' is taken from the command line only"}},
        {"", {}, {{"POSTVANE_PURGE_DATABASE", "no"}}, 255, "",
         {"The environment variable POSTVANE_PURGE_DATABASE is not taken"}},
        // comments, and lines that are no setting, are not read
        {"  # version: yes\n", {}, {}, 255, "", {started}},
        {"was version: yes\n", {}, {}, 255, "", {"this line is no setting (name: value), it is ignored", started}},
        // a name set twice: both lines named
        {"smtp-threads: 1\nsmtp-threads: 2\n", {}, {}, 255, "",
         {"'smtp-threads' is set again (first on line ", started}},
        // empty values that meant nothing said
        {"smtp-port:\n", {}, {}, 255, "", {"'smtp-port': \"\"" + refused + "<ports>"}},
        {"max-attempts:\n", {}, {}, 255, "", {"'max-attempts': \"\"" + refused}},
        {"rabbitmq-inbox:\n", {}, {}, 255, "", {"'rabbitmq-inbox': \"\"" + refused + "<queue>"}},
        {"rabbitmq-local:\n", {}, {}, 255, "", {"'rabbitmq-local': \"\"" + refused + "<queue>"}},
        {"lock:\n", {}, {}, 255, "", {"'lock': \"\"" + refused + "<file>"}},
        // words read as written, in any case, with blanks or commas; others named
        {"smtp-check: SPF dkim\ndsn-ret: hdrs\n", {}, {}, 255, "", {started}},
        {"smtp-check: spf,dkm\n", {}, {}, 255, "", {"\"dkm\" is no word of it: it takes spf, dkim, dmarc, arc or spam"}},
        {"dsn-ret: headers\n", {}, {}, 255, "", {"\"headers\" is no word of it: it takes FULL or HDRS"}},
        {"server-id: web1\n", {}, {}, 255, "", {"'server-id': \"web1\"" + refused + "a whole number from 0 to 4294967295"}},
        // numbers within what their setting holds
        {"max-delivertime: 3000000000\n", {}, {}, 255, "", {"'max-delivertime': \"3000000000\"" + refused}},
        {"max-attempts: 99999999999999999999\n", {}, {}, 255, "", {"'max-attempts': \"99999999999999999999\""}},
        {"smtp-threads: 5000\n", {}, {}, 255, "", {"a whole number from 0 to 1024"}},
        // the smarthost with its port is taken: its login's rule is said at the start
        {"smarthost: relay.test:2525\nsmarthost-username: u\nsmarthost-password: p\n", {}, {}, 255, "", {started}},
        // the command line
        {"", {"--smtp-port", "--smtp-threads", "2"}, {}, 255, "",
         {"The option --smtp-port needs a value: <ports>, and --smtp-threads is the next option"}},
        {"", {"-smtp-port", "3"}, {}, 255, "", {"Unknown option -smtp-port: options begin with two dashes (--smtp-port)"}},
        {"", {"--www-port", "-80"}, {}, 255, "", {"invalid port \"-80\": a port is a number from 1 to 65535"}},
        {"version: yes\n", {"--version", "no"}, {}, 255, "", {started}},
        {"", {"--version", "yes", "--daemon=no"}, {}, 0, version, {}},
        {"", {"--daemon=maybe"}, {}, 255, "", {"The option --daemon cannot be \"maybe\""}},
        // the check before a start names every mistake a start stops on, and fails; each
        // listening address that is none is named
        {"smtp-ip: [::]\nwww-ip: 127.0.0.300\nsmtp-sink-address: no such host\nsend-log: /nonexistent/send.log\n"
         "max-attempts: many\n",
         {"--list-ips"}, {}, 255, "",
         {"'max-attempts': \"many\"", "'send-log': the folder /nonexistent", "'smtp-ip': \"[::]\" is no IP address: ",
          "'smtp-sink-address': ", "'www-ip': \"127.0.0.300\" is no IP address: "}},
        // a byte-order mark before the first line: the line is read (it was an unknown
        // setting, and the start stopped on the setting it left unset)
        {"", {}, {}, 255, "", {started}, "Warning", true},
        // a number past its bounds is refused, not cut or taken
        {"rabbitmq-qos: 70000\n", {}, {}, 255, "", {"'rabbitmq-qos': \"70000\"" + refused + "a whole number from 1 to 65535"}},
        {"cluster-timeout: 61\n", {}, {}, 255, "", {"'cluster-timeout': \"61\"" + refused + "a whole number from 0 to 60"}},
        {"retry-interval: -1\n", {}, {}, 255, "",
         {"'retry-interval': \"-1\" is no interval: it takes whole seconds above 0, separated by commas"}},
        // the other forms of a setting line are read, without a word
        {"smtp-threads=2\nsmtp-timeout : 30\nsmtp-data-timeout\t=\t60\n", {}, {}, 255, "", {started}, "Warning"},
        // a password's blanks at its end are not read, and said
        {"www-password: s3cret \n", {}, {}, 255, "",
         {"the blanks after the value of 'www-password' are not part of it", started}},
        // a misspelt name is said with the mistakes that stop the start
        {"smpt-port: 2525\nmax-attempts: many\n", {}, {}, 255, "",
         {"unknown setting 'smpt-port' is ignored; did you mean 'smtp-port'?", "'max-attempts': \"many\""}},
        // a comment after a value stops the start (it was part of the value: a queue of
        // that whole name, a password of the whole text)
        {"rabbitmq-results: tc8r # the results queue\nwww-password: pw8 # the page's\n", {}, {}, 255, "",
         {": the value of 'rabbitmq-results' begins with \"#\" or holds one after a blank",
          ": the value of 'www-password' begins with \"#\"", "put the comment on a line of its own"},
         started},
        // a byte-order mark before a later line is said as what it is
        {"\xEF\xBB\xBFsmtp-threads: 2\n", {}, {}, 255, "",
         {": the line begins with a byte-order mark (the bytes EF BB BF, which editors do not show)", started},
         "did you mean"},
        // 0 is no size (EHLO said "SIZE 0", no limit, and every message got 552)
        {"smtp-maxsize: 0\n", {}, {}, 255, "",
         {"'smtp-maxsize': \"0\"" + refused + "a size of 1 byte or more"}, started},
        // smarthost-port's documented default (it stopped the start: "port 0 out of range")
        {"smarthost: relay.test\nsmarthost-port: 0\n", {}, {}, 255, "", {started}},
        // a value of the environment or the command line is named there
        {"", {}, {{"POSTVANE_MAX_ATTEMPTS", "many"}}, 255, "",
         {"\nError with environment variable POSTVANE_MAX_ATTEMPTS: \"many\"" + refused}, "config file option"},
        {"", {"--max-attempts", "many", "--smtp-timeout", "1x"}, {}, 255, "",
         {"\nError with command-line option --max-attempts: \"many\"" + refused,
          "\nError with command-line option --smtp-timeout: \"1x\""},
         "config file option"},
        // an IPv6 smarthost, with a port, on loopback, bare
        {"smarthost: [2001:db8::1]:2525\n", {}, {}, 255, "", {started}},
        {"smarthost: [::1]:2525\n", {}, {}, 255, "", {started}},
        {"smarthost: 2001:db8::1\n", {}, {}, 255, "", {started}},
        // the command line: a flag's word that is none, a second settings file
        {"", {"--loopback", "maybe"}, {}, 255, "", {"The option --loopback cannot be \"maybe\": it takes true"}},
        {"", {"--purge-database", ""}, {}, 255, "", {"The option --purge-database cannot be \"\": it takes true"}},
        {"", {"--version", "maybe"}, {}, 255, "", {"The option --version cannot be \"maybe\": it takes true"}},
        {"", {"--config-file", "/dev/null"}, {}, 255, "",
         {"The option --config-file is given 2 times ("}},
    };
    // one database for every case, made beforehand
    Settings settings;
    settings.write("rabbitmq-address: amqp://127.0.0.1:1/\n");
    settings.prepare();
    for (auto const& c : cases) {
        std::string path = settings.write("rabbitmq-address: amqp://127.0.0.1:1/\n" + c.lines);
        if (c.marked) {
            std::string text = Testing::readFile(path);
            std::ofstream(path) << "\xEF\xBB\xBF" << text;
        }
        std::string what = c.lines + ::testing::PrintToString(c.args) + ::testing::PrintToString(c.env);
        Process process(program, settings.args(c.args), c.env);
        EXPECT_EQ(process.wait(), c.status) << what << process.err();
        EXPECT_EQ(process.out(), c.out) << what;
        std::string err = process.err();
        std::size_t at = 0;
        for (auto const& part : c.err) {
            auto found = err.find(part, at);
            EXPECT_NE(found, std::string::npos) << what << ": " << part << " in\n" << err;
            if (found != std::string::npos) at = found + part.size();
        }
        if (c.err.empty()) {
            EXPECT_EQ(err, "") << what;
        }
        if (!c.absent.empty()) {
            EXPECT_EQ(err.find(c.absent), std::string::npos) << what << ": " << err;
        }
        // no table dropped, no database repaired behind the operator's back
        EXPECT_EQ(Testing::capture("/usr/bin/python3 -c \"import sqlite3; print(sqlite3.connect('" + settings.database() +
                                   "').execute('select count(*) from mtanames').fetchone()[0] > 0)\""),
                  "True\n")
            << what;
        if (c.lines.find("smarthost:") != std::string::npos) {
            EXPECT_NE(Testing::readFile(settings.log()).find("The smarthost relay.test gets its login only over TLS"),
                      std::string::npos);
        }
    }
}

// A settings file that holds a password and that every user may read is named at the
// start, with what to do; the password itself is not shown.
TEST(Startup, ASettingsFileWithAPasswordThatEveryoneMayReadIsAWarning) {
    Settings settings;
    std::string path = settings.write("rabbitmq-address: amqp://127.0.0.1:1/\nwww-password: s3cr3tword\n");
    for (mode_t mode : {mode_t(0644), mode_t(0640)}) {
        ::chmod(path.c_str(), mode);
        Process process(program, settings.args());
        EXPECT_EQ(process.wait(), 255);
        std::string warning = "Warning: " + path +
                              ": holds a password (www-password) and every user of this host may read it (mode 0644): "
                              "make it readable by the server's group only (chown root:postvane " +
                              path + "; chmod 0640 " + path + ")\n";
        EXPECT_EQ(process.err(), (mode == 0644 ? warning : std::string()) + "\nNo AMQP server is accessible\n\n");
        EXPECT_EQ(process.err().find("s3cr3tword"), std::string::npos);
    }
}

TEST(Startup, SqliteFilesGoToTheRunAsUserAfterTheirCreation) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    struct Case {
        mode_t mode;  // of the database's directory (root's)
        std::string message;
    };
    for (auto const& c : std::vector<Case>{
             {0755, ""},  // filled in below: the directory's path
             {0777, "No AMQP server is accessible"},
         }) {
        Settings settings;
        ::chmod(settings.dir.path().c_str(), 0755);
        std::string directory = settings.dir.file("db");
        ASSERT_EQ(::mkdir(directory.c_str(), c.mode), 0);
        ::chmod(directory.c_str(), c.mode);
        settings.write("user: nobody\ndatabase-address: sqlite://" + directory +
                       "/postvane.db\nrabbitmq-address: amqp://127.0.0.1:1/\n");
        Process process(program, settings.args());
        EXPECT_EQ(process.wait(), 255);
        std::string message = c.message.empty()
                                  ? "The directory " + directory + " of the database is not writable by user nobody"
                                  : c.message;
        EXPECT_EQ(process.err(), "\n" + message + "\n\n");
        // the validation made the files as root; then they went to nobody, group-readable
        for (std::string file : {directory + "/postvane.db", directory + "/postvane.db-journal"}) {
            struct stat info;
            ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
            if (c.message.empty()) {
                EXPECT_EQ(info.st_uid, 0u) << file;
            } else {
                EXPECT_EQ(info.st_uid, 65534u) << file;
                EXPECT_EQ(info.st_mode & 0777, 0640u) << file;
            }
        }
    }
}

TEST(Startup, WebPushKeyIsStoredOnceAndKept) {
    Settings settings;
    settings.write("rabbitmq-address: amqp://127.0.0.1:1/\n");
    // each row: the lengths of the texts, the first byte of the decoded public point and
    // the subject
    std::string read = "/usr/bin/python3 -c \"import base64, sqlite3\n"
                       "for p, k, s in sqlite3.connect('" +
                       settings.database() +
                       "').execute('select public, private, subject from vapid'):\n"
                       "    d = base64.urlsafe_b64decode(p + '=')\n"
                       "    print(len(p), len(k), len(d), d[0], repr(s), p)\"";
    std::string first;
    for (int run = 0; run < 2; ++run) {
        Process process(program, settings.args());
        EXPECT_EQ(process.wait(), 255);
        EXPECT_EQ(process.err(), "\nNo AMQP server is accessible\n\n");
        std::string rows = Testing::capture(read);
        EXPECT_EQ(rows.substr(0, 14), "87 43 65 4 '' ") << rows;
        EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 1) << rows;
        if (run == 0) first = rows;
        else EXPECT_EQ(rows, first);
    }
}

TEST(Server, DeliversToTheSinkAndStopsInOrderOnSigterm) {
    std::string url = broker();
    if (url.empty()) GTEST_SKIP() << "no broker fixture";
    std::string prefix = "pvapp" + std::to_string(::getpid());
    // every outgoing message goes to a local sink; the recipient domain is overridden to
    // loopback, so nothing is looked up
    std::string sinkPort = freePort();
    Process sink("/usr/bin/python3", {"-m", "aiosmtpd", "-n", "-c", "aiosmtpd.handlers.Debugging", "-l",
                                      "127.0.0.1:" + sinkPort});
    Settings settings;
    settings.write(queueLines(prefix) + "rabbitmq-address: " + url + "\nloopback: true\n" +
                   "smtp-sink-address: 127.0.0.1\nsmtp-sink-port: " + sinkPort + "\n");
    settings.prepare("insert into dns (hostname, ip) values ('example.org', '127.0.0.1');\n");
    Process process(program, settings.args());

    // the application is built once the SMTP workers listen
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(accepts(settings.port) && accepts(sinkPort)) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(::waitpid(process.pid(), nullptr, WNOHANG), 0) << process.err() << Testing::readFile(settings.log());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(accepts(settings.port)) << Testing::readFile(settings.log());
    EXPECT_EQ(Testing::readFile(settings.lock()), std::to_string(process.pid()) + "\n");

    // a message taken from the outbox is delivered, and its result published
    std::string outbox = prefix + "-outbox";
    std::string document = R"({"envelope": "sender@example.org", "recipient": "rcpt@example.org", )"
                           R"("ips": ["127.0.0.1"], "mime": "Subject: t\r\n\r\nbody\r\n"})";
    int status = -1;
    Testing::capture("/usr/bin/python3 " + queues + " '" + url + "' put " + outbox + " '" + document + "'", &status);
    ASSERT_EQ(status, 0);
    std::string state;
    auto taken = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (state != "1 0" && std::chrono::steady_clock::now() < taken) {
        state = Testing::capture("/usr/bin/python3 " + queues + " '" + url + "' state " + prefix + "-results");
        while (!state.empty() && state.back() == '\n') state.pop_back();
        if (state != "1 0") std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(state, "1 0") << Testing::readFile(settings.log());
    std::string result = Testing::capture("/usr/bin/python3 " + queues + " '" + url + "' get " + prefix + "-results");
    EXPECT_NE(result.find(R"(\"result\": \"accepted\")"), std::string::npos) << result;
    EXPECT_NE(result.find(R"(\"code\": 250)"), std::string::npos) << result;

    process.signal(SIGTERM);
    EXPECT_EQ(process.wait(60), 0) << process.err();
    EXPECT_EQ(process.err(), "");
    // nothing of the server is left: no process in its group, no lock file
    EXPECT_NE(::kill(-process.pid(), 0), 0);
    EXPECT_FALSE(exists(settings.lock()));
    std::string log = Testing::readFile(settings.log());
    EXPECT_EQ(count(log, "SIGTERM signal caught"), 1u) << log;
    EXPECT_EQ(log.find("[Critical]"), std::string::npos) << log;
    // the process log names the broker it uses, without its password
    std::string user = Testing::fixtureValue("rabbitmq", "user");
    EXPECT_NE(log.find("Connected to the broker at amqp://" + user + ":****@"), std::string::npos) << log;
    EXPECT_EQ(log.find(Testing::fixtureValue("rabbitmq", "password")), std::string::npos) << log;
    EXPECT_EQ(Testing::capture("/usr/bin/python3 " + queues + " '" + url + "' state " + outbox), "0 0\n");

    // the sink saw the message from the one sending address
    sink.signal(SIGTERM);
    sink.wait(10);
    EXPECT_NE(sink.out().find("Subject: t"), std::string::npos) << sink.out();
    EXPECT_NE(sink.out().find("X-Peer: ('127.0.0.1', "), std::string::npos) << sink.out();

    // recipients on the command line inject standard input into the inbox
    Process inject(program, settings.args({"rcpt@example.org"}), {}, "Subject: injected\r\n\r\nbody\r\n.\r\n");
    EXPECT_EQ(inject.wait(), 0) << inject.err();
    state = Testing::capture("/usr/bin/python3 " + queues + " '" + url + "' state " + prefix + "-inbox");
    EXPECT_EQ(state, "1 0\n");
}

TEST(Server, PickupDirectoryFilesReachTheInbox) {
    std::string url = broker();
    if (url.empty()) GTEST_SKIP() << "no broker fixture";
    std::string prefix = "pvpickup" + std::to_string(::getpid());
    Settings settings;
    Testing::TempDir pickup;
    settings.write(queueLines(prefix) + "rabbitmq-address: " + url + "\nspool-directory: " + pickup.path() +
                   "\nspool-delay: 0\n");
    settings.prepare();
    Process process(program, settings.args());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!accepts(settings.port) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(::waitpid(process.pid(), nullptr, WNOHANG), 0) << process.err() << Testing::readFile(settings.log());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(accepts(settings.port)) << Testing::readFile(settings.log());
    std::ofstream(pickup.file("dropped.eml")) << "To: a@example.org, b@example.org\r\nSubject: s\r\n\r\nbody\r\n";
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (exists(pickup.file("dropped.eml")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(exists(pickup.file("dropped.eml"))) << Testing::readFile(settings.log());
    std::string state = Testing::capture("/usr/bin/python3 " + queues + " '" + url + "' state " + prefix + "-inbox");
    EXPECT_EQ(state, "2 0\n");
    process.signal(SIGTERM);
    EXPECT_EQ(process.wait(60), 0) << process.err();
    EXPECT_EQ(Testing::readFile(settings.log()).find("[Critical]"), std::string::npos);
}

TEST(Server, BackgroundModeReportsItsStartUp) {
    std::string url = broker();
    if (url.empty()) GTEST_SKIP() << "no broker fixture";
    std::string prefix = "pvdaemon" + std::to_string(::getpid());
    Settings settings;
    settings.write(queueLines(prefix) + "rabbitmq-address: " + url + "\ndaemon: true\n");
    settings.prepare();

    // another instance holds the lock: the starter prints nothing and ends with 255, the
    // reason is in the log between two empty critical lines
    std::ofstream(settings.lock()) << ::getpid() << "\n";
    {
        Process process(program, settings.args());
        EXPECT_EQ(process.wait(), 255);
        EXPECT_EQ(process.out(), "");
        EXPECT_EQ(process.err(), "");
        std::string log = Testing::readFile(settings.log());
        EXPECT_NE(log.find("Already running with pid " + std::to_string(::getpid())), std::string::npos) << log;
    }
    EXPECT_EQ(Testing::readFile(settings.lock()), std::to_string(::getpid()) + "\n");
    ::unlink(settings.lock().c_str());

    // a server that starts: the starter reports its pid and leaves; SIGTERM ends it
    Process process(program, settings.args());
    EXPECT_EQ(process.wait(), 0) << process.err();
    std::string pid = Testing::readFile(settings.lock());
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(process.out(), "\nRunning in the background with pid " + pid.substr(0, pid.size() - 1) + "\n\n");
    ::kill(std::stoi(pid), SIGTERM);
    bool gone = false;
    for (int i = 0; i < 600 && !gone; ++i) {
        gone = ::kill(std::stoi(pid), 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone);
    EXPECT_FALSE(exists(settings.lock()));
}

TEST(Server, BrokerFailureEndsTheServerWithStatus1) {
    std::string url = broker();
    if (url.empty()) GTEST_SKIP() << "no broker fixture";
    std::string prefix = "pvfail" + std::to_string(::getpid());
    Settings settings;
    settings.write(queueLines(prefix) + "rabbitmq-address: " + url + "\n");
    settings.prepare();
    Process process(program, settings.args());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!accepts(settings.port) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(::waitpid(process.pid(), nullptr, WNOHANG), 0) << Testing::readFile(settings.log());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(accepts(settings.port));

    // the broker closes the server's connections: each of them, since not every one ends
    // the server (the configuration's reload notices come on a connection of their own,
    // which is opened again) and the listing's order is not the order they were opened in
    std::string brokerPort = Testing::fixtureValue("rabbitmq", "port");
    std::string pattern = "pid=" + std::to_string(process.pid()) + ",";
    std::vector<std::string> locals;
    std::istringstream lines(Testing::capture("ss -tnp"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string state, recv, send, from, to;
        fields >> state >> recv >> send >> from >> to;
        if (line.find(pattern) != std::string::npos && to == "127.0.0.1:" + brokerPort)
            locals.push_back(from.substr(from.rfind(':') + 1));
    }
    ASSERT_FALSE(locals.empty());
    int closed = 0;
    for (auto const& local : locals) {
        // a connection that went with an earlier one is no longer the broker's to close
        int status = -1;
        Testing::capture("bash " + Testing::fixtureValue("rabbitmq", "script") + " close " +
                             Testing::fixtureDir("rabbitmq") + " " + local + " 'closed by the test'",
                         &status);
        if (status == 0) ++closed;
    }
    ASSERT_GT(closed, 0);

    // the loop ends without the orderly stop, the teardown still ends everything
    EXPECT_EQ(process.wait(60), 1) << process.err();
    EXPECT_EQ(process.err(), "");
    std::string log = Testing::readFile(settings.log());
    EXPECT_NE(log.find("RabbitMQ error: "), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to shut down"), std::string::npos) << log;
    EXPECT_FALSE(exists(settings.lock()));
    EXPECT_NE(::kill(-process.pid(), 0), 0);
}

TEST(Startup, RefusedDeclarationsStopTheStartUp) {
    std::string url = broker();
    if (url.empty()) GTEST_SKIP() << "no broker fixture";
    std::string prefix = "pvdecl" + std::to_string(::getpid());
    // a queue of the server's that already exists with other arguments
    int status = -1;
    Testing::capture("/usr/bin/python3 " + queues + " '" + url + "' declare " + prefix +
                         "-results '{\"x-message-ttl\": 1000}'",
                     &status);
    ASSERT_EQ(status, 0);
    Settings settings;
    settings.write(queueLines(prefix) + "rabbitmq-address: " + url + "\n");
    Process process(program, settings.args());
    EXPECT_EQ(process.wait(), 255);
    EXPECT_EQ(process.err(), "\nFailed to initialize one or more RabbitMQ queues\n\n");
    EXPECT_FALSE(exists(settings.lock()));
    Testing::capture("/usr/bin/python3 " + queues + " '" + url + "' delete " + prefix + "-results");
}

// Injection from standard input fails visibly: a broker that does not answer and input
// without its end line both end with the message and status 255, and publish nothing.
TEST(Injection, FailuresEndWithTheirMessageAndStatus255) {
    std::string prefix = "pvinject" + std::to_string(::getpid());
    Settings settings;
    settings.write(queueLines(prefix) + "rabbitmq-address: amqp://guest:s3cret@127.0.0.1:" + freePort() + "/\n");
    Process unreachable(program, settings.args({"rcpt@example.org"}), {}, "Subject: x\r\n\r\nbody\r\n.\r\n");
    EXPECT_EQ(unreachable.wait(60), 255);
    EXPECT_EQ(unreachable.err().rfind("\n", 0), 0u) << unreachable.err();
    EXPECT_GT(unreachable.err().size(), 3u);
    EXPECT_EQ(unreachable.err().find("s3cret"), std::string::npos) << unreachable.err();

    std::string url = broker();
    if (url.empty()) GTEST_SKIP() << "no broker fixture";
    settings.write(queueLines(prefix) + "rabbitmq-address: " + url + "\n");
    Process unterminated(program, settings.args({"rcpt@example.org"}), {}, "Subject: x\r\n\r\nbody\r\n");
    EXPECT_EQ(unterminated.wait(60), 255);
    EXPECT_NE(unterminated.err().find("input ended before the end line"), std::string::npos) << unterminated.err();
    std::string state = Testing::capture("/usr/bin/python3 " + queues + " '" + url + "' state " + prefix + "-inbox");
    EXPECT_NE(state, "1 0\n");
}

TEST(Server, FatalSignalIsReportedUnlessDisabled) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the crash report is written inside the signal handler, where ThreadSanitizer holds the "
                    "signal back and reports every allocation";
#endif
    std::string url = broker();
    if (url.empty()) GTEST_SKIP() << "no broker fixture";
    for (bool disabled : {false, true}) {
        SCOPED_TRACE(disabled ? "disable-crash-report" : "reported");
        std::string prefix = "pvcrash" + std::to_string(::getpid());
        Settings settings;
        settings.write(queueLines(prefix) + "rabbitmq-address: " + url + "\n" +
                       (disabled ? "disable-crash-report: true\n" : ""));
        settings.prepare();
        // the sanitizers' own fatal-signal handlers off, as in a normal build
        Process process(program, settings.args(), {{"ASAN_OPTIONS", "handle_segv=0:detect_leaks=0"}});
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!accepts(settings.port) && std::chrono::steady_clock::now() < deadline) {
            ASSERT_EQ(::waitpid(process.pid(), nullptr, WNOHANG), 0) << process.err() << Testing::readFile(settings.log());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(accepts(settings.port)) << Testing::readFile(settings.log());
        // the report is written inside the signal handler: a signal that lands on a thread
        // while it holds the log's lock waits out the handler's 60-second bound and leaves
        // no report, so the crash comes once the start-up has stopped logging (the process
        // log unchanged for a second, 30 s at most)
        size_t logged = Testing::readFile(settings.log()).size();
        for (int quiet = 0, waited = 0; quiet < 10 && waited < 300; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            size_t now = Testing::readFile(settings.log()).size();
            quiet = now == logged ? quiet + 1 : 0;
            logged = now;
        }
        process.signal(SIGSEGV);
        // past the handler's bound, so that a report cut off there shows as its own failure
        EXPECT_EQ(process.wait(75), 1000 + SIGSEGV) << process.err();
        std::string log = Testing::readFile(settings.log());
        EXPECT_EQ(count(log, "Postvane was killed by signal 11 in '"), disabled ? 0u : 1u) << log;
        EXPECT_EQ(count(log, "automatic crash report"), 0u) << log;
    }
}

// The state folder of the run command (scripts/run-state.sh): its settings file, made
// from an empty folder, holds a random www-password, only its owner may read it, and a
// second run keeps it; the program started with it listens for the management interface
// on 127.0.0.1 only, where that password logs on and an empty one does not, and serves
// the operator's page at the root.
namespace {

std::string const runState = "bash " POSTVANE_SOURCE_DIR "/scripts/run-state.sh ";

// a setting's value in a settings file (the last line that names it)
std::string settingOf(std::string const& text, std::string const& name) {
    std::string value;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(name + ": ", 0) == 0) value = line.substr(name.size() + 2);
    return value;
}

// the status code of the answer to a login form, as text
std::string login(std::string const& port, std::string const& form) {
    return Testing::capture("curl -s -o /dev/null -w '%{http_code}' --max-time 20 -d '" + form +
                            "' http://127.0.0.1:" + port + "/login 2>&1");
}

} // namespace

TEST(RunCommand, FirstRunMakesAPasswordAndTheInterfaceStaysOnLoopback) {
    std::string url = broker();
    if (url.empty()) GTEST_SKIP() << "no broker fixture";
    Testing::TempDir dir;
    std::string state = dir.file("state");
    std::string file = state + "/postvane.conf";
    // the port keepers that the ports cause are recorded where the caller asks (run.sh
    // ends them at its end; they stayed a minute after Ctrl-C)
    std::string keepers = dir.file("keepers");
    std::string call = "PV_FREEPORT_KEEPERS=" + keepers + " " + runState + state + " " BUILD_DIR
                       "/tests/support/pv-freeport 2>&1";
    int status = -1;
    std::string first = Testing::capture(call, &status);
    ASSERT_EQ(status, 0) << first;
    {
        std::istringstream ids(Testing::readFile(keepers));
        int n = 0;
        for (std::string id; std::getline(ids, id); ++n) {
            std::string command = Testing::readFile("/proc/" + id + "/cmdline");
            EXPECT_NE(command.find("pv-freeport"), std::string::npos) << id;
            ::kill(std::stoi(id), SIGTERM);
        }
        // www-port, smtp-port and smtp-sink-port
        EXPECT_EQ(n, 3);
    }
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0) << first;
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string text = Testing::readFile(file);
    std::string password = settingOf(text, "www-password");
    ASSERT_EQ(password.size(), 24u) << text;
    EXPECT_EQ(password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(settingOf(text, "www-ip"), "127.0.0.1");
    // shown once: on the first run, not on the second, which keeps the file
    EXPECT_EQ(count(first, password), 1u) << first;
    std::string second = Testing::capture(call, &status);
    EXPECT_EQ(status, 0) << second;
    EXPECT_EQ(second.find(password), std::string::npos) << second;
    EXPECT_EQ(Testing::readFile(file), text);
    // another state folder gets another password
    Testing::TempDir other;
    Testing::capture(runState + other.file("state") + " " BUILD_DIR "/tests/support/pv-freeport 2>&1");
    EXPECT_NE(settingOf(Testing::readFile(other.file("state/postvane.conf")), "www-password"), password);

    // the program on these settings, with queue names of its own on the shared broker
    std::string prefix = "pvrun" + std::to_string(::getpid());
    std::vector<std::string> args{"--config-file", file, "--rabbitmq-address", url};
    std::istringstream lines(queueLines(prefix));
    for (std::string line; std::getline(lines, line);) {
        auto colon = line.find(": ");
        args.push_back("--" + line.substr(0, colon));
        args.push_back(line.substr(colon + 2));
    }
    Process process(program, args);
    std::string port = settingOf(text, "www-port");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!accepts(port) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(::waitpid(process.pid(), nullptr, WNOHANG), 0) << process.err() << process.out();
        process.out();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(accepts(port)) << process.out();
    {
        // README.md's line that publishes a message from standard input, as printed (its
        // folders this state folder and this build's program), against this server: run.sh
        // writes the broker's address beside the settings file. Its queue is this run's.
        std::ofstream(state + "/broker-address") << url << "\n";
        std::istringstream readme(Testing::readFile(POSTVANE_SOURCE_DIR "/README.md"));
        std::string command;
        for (std::string line; std::getline(readme, line);) {
            if (command.empty() && line.rfind("    printf '", 0) != 0) continue;
            command += line.substr(4);
            if (command.back() != '\\') break;
            command += "\n";
        }
        ASSERT_NE(command.find(" you@sample.test"), std::string::npos) << command;
        for (auto [from, to] : {std::pair<std::string, std::string>{"build/release/src/application/postvane", program},
                                {"build/run", state}})
            for (auto at = command.find(from); at != std::string::npos; at = command.find(from, at + to.size()))
                command.replace(at, from.size(), to);
        std::ofstream(dir.file("inject.sh")) << command << " --rabbitmq-inbox " << prefix << "-inbox\n";
        int injected = -1;
        std::string said = Testing::capture("bash " + dir.file("inject.sh") + " 2>&1", &injected);
        EXPECT_EQ(injected, 0) << command << "\n" << said;
    }
    // another loopback address finds nobody listening: the listener is 127.0.0.1's only
    EXPECT_FALSE(accepts(port, "127.0.0.2"));
    EXPECT_EQ(login(port, "username=postvane&password="), "401");
    EXPECT_EQ(login(port, "username=postvane&password=" + password), "200");
    // the operator's page (the project's www/) answers at the root
    std::string page = Testing::capture("curl -s --max-time 20 http://127.0.0.1:" + port + "/ 2>&1");
    EXPECT_NE(page.find("<script src=\"app.js\""), std::string::npos) << page;
    process.signal(SIGTERM);
    EXPECT_EQ(process.wait(60), 0) << process.err();
    // the process log does not show the password
    EXPECT_EQ(process.out().find(password), std::string::npos);
    EXPECT_EQ(Testing::readFile(state + "/logs/www.log").find(password), std::string::npos);
}

// A settings file of an earlier run command had no login: it gets a password (and
// www-ip 127.0.0.1 when it names no listening address); one with a login of its own, or
// with its own listening address, keeps it.
TEST(RunCommand, EarlierSettingsFilesGetAPasswordOnlyWithoutALogin) {
    struct Case {
        std::string lines;
        bool added;
        std::string ip;  // www-ip afterwards
    };
    for (auto const& c : std::vector<Case>{
             {"smtp-port: 2525\n", true, "127.0.0.1"},
             {"www-ip: 0.0.0.0\n", true, "0.0.0.0"},
             {"www-auth: hardcoded://admin:kept\n", false, ""},
             {"www-password: kept-password\n", false, ""},
         }) {
        Testing::TempDir dir;
        std::string file = dir.file("postvane.conf");
        {
            std::ofstream out(file);
            out << c.lines;
        }
        ::chmod(file.c_str(), 0644);
        int status = -1;
        std::string output =
            Testing::capture(runState + dir.path() + " " BUILD_DIR "/tests/support/pv-freeport 2>&1", &status);
        EXPECT_EQ(status, 0) << output;
        std::string text = Testing::readFile(file);
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(text.rfind(c.lines, 0), 0u) << text;
        if (c.added) {
            std::string password = settingOf(text, "www-password");
            EXPECT_EQ(password.size(), 24u) << text;
            EXPECT_EQ(count(output, password), 1u) << output;
            EXPECT_EQ(info.st_mode & 0777, 0600u) << c.lines;
        } else {
            EXPECT_EQ(text, c.lines);
            EXPECT_EQ(info.st_mode & 0777, 0644u) << c.lines;
        }
        EXPECT_EQ(settingOf(text, "www-ip"), c.ip) << text;
    }
}
