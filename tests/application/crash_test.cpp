// The crash reporter in child processes that crash for real (pv-crash-child): the nine
// log messages read back from the child's log file, the signal that ends the child, and
// posting to an HTTPS collector on 127.0.0.1 (Debian's python3 with the certificates of
// the tlscerts fixture).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include "base/json/value.h"
#include "fixture.h"

namespace {

using namespace std::chrono_literals;

// Starts a helper program that crashes on purpose and checks what its crash reporter leaves
// behind. Each test calls run(), which forks and executes the child with a log file in a temporary
// directory, waits for it and parses that log into messages. report() then picks the crash report
// out of them, and logged() looks for a single line about posting. Tests of posting also need a
// server to talk to: Collector runs a small Python one, while others use a bare socket that
// refuses or stays silent. The child is a separate process, so its signal and its log file are the
// evidence the checks rest on.
struct Message {
    std::string tag;
    std::string text;
};

// the messages of a log file; a line without a level tag continues the message before
std::vector<Message> messages(std::string const& path) {
    std::string content = Testing::readFile(path);
    std::vector<Message> result;
    size_t start = 0;
    std::vector<std::string> lines;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        // A last line without a newline still counts: the end becomes the content's size, and the
        // next start lies past it, which ends the loop.
        if (end == std::string::npos) end = content.size();
        lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    for (auto const& line : lines) {
        // The tag field has a fixed width, so the second bracket stands at column 11 whatever the
        // level, and the text starts at column 33. The length check comes first because it keeps
        // the indexing and substr(33) in range; a line of exactly 33 characters is a message with
        // empty text.
        bool tagged = line.size() >= 33 && line[0] == '[' && line[11] == '[' &&
                      (line.compare(0, 9, "[Critical") == 0 || line.compare(0, 5, "[Info") == 0 ||
                       line.compare(0, 8, "[Warning") == 0);
        if (tagged) {
            result.push_back({line.substr(1, line.find(']') - 1), line.substr(33)});
        } else if (!result.empty()) {
            // Newlines inside a message survive this way: text ending in "smtp:2\n" is followed in
            // the file by an empty line, which adds the final "\n" back. Untagged lines before the
            // first message are dropped, as there is nothing to continue.
            result.back().text += "\n" + line;
        }
    }
    return result;
}

// What run() learned about one child. An exit leaves signal at 0 whatever the exit status, so a
// failed exec (127) shows only as signal 0.
struct Outcome {
    // the signal that ended the child, 0 when it exited, -1 when it had to be killed
    int signal = 0;
    double seconds = 0;
    std::vector<Message> log;
};

// runs the child with the sanitizers' own fatal-signal handlers off, so that the
// reporter sees the process's default actions as a normal build does
Outcome run(std::vector<std::string> const& args, std::string const& log, std::string const& path = "",
            std::string const& marker = "") {
    // everything the child needs is made before the fork: only exec follows it
    std::vector<std::string> words = {CRASH_CHILD};
    words.insert(words.end(), args.begin(), args.end());
    // The log path goes between the scenario and the rest, as the child expects: {"segv", "0"}
    // becomes child, "segv", log, "0". The args must therefore hold at least the scenario.
    words.insert(words.begin() + 2, log);
    std::vector<std::string> environment = {"ASAN_OPTIONS=handle_segv=0:handle_abort=0:handle_sigill=0:detect_leaks=0"};
    for (char** variable = environ; *variable; ++variable) {
        std::string text = *variable;
        // Inherited values of the variables set here are left out, so that the child cannot find
        // an older one first. PATH is dropped only when the caller gives another.
        if (text.rfind("ASAN_OPTIONS=", 0) == 0 || text.rfind("CRASH_MARKER=", 0) == 0) continue;
        if (!path.empty() && text.rfind("PATH=", 0) == 0) continue;
        environment.push_back(text);
    }
    if (!path.empty()) environment.push_back("PATH=" + path);
    if (!marker.empty()) environment.push_back("CRASH_MARKER=" + marker);
    // These arrays hold pointers into the strings of words and environment, so both vectors must
    // be complete before this point and stay unchanged until the exec.
    std::vector<char*> argv, envp;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    auto begin = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails. _exit keeps the forked copy from running the test
        // program's exit handlers and flushing its buffers a second time.
        _exit(127);
    }
    Outcome outcome;
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the child still runs, which lets the loop watch the clock; a
        // plain wait could hang the whole test on a stuck child.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() - begin > 60s) {
            kill(pid, SIGKILL);
            // After the kill the child must still be collected, or it would remain as a zombie.
            waitpid(pid, &status, 0);
            outcome.signal = -1;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // The -1 of a timed-out child is kept: its status says SIGKILL, which came from this function
    // and not from the crash.
    if (outcome.signal == 0 && WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    outcome.log = messages(log);
    return outcome;
}

// the nine critical messages of a report, from the first line of the report on
std::vector<std::string> report(Outcome const& outcome) {
    std::vector<std::string> result;
    for (auto const& message : outcome.log) {
        if (result.empty() && message.text.rfind("Postvane was killed by signal ", 0) != 0) continue;
        if (result.size() == 9) break;
        EXPECT_EQ(message.tag, "Critical");
        result.push_back(message.text);
    }
    return result;
}

// Tag and text must match exactly; a message that merely contains the text does not count.
bool logged(Outcome const& outcome, std::string const& tag, std::string const& text) {
    for (auto const& message : outcome.log)
        if (message.tag == tag && message.text == text) return true;
    return false;
}

// the fake command that the crashed child left behind
void stopSleeper(Testing::TempDir const& dir) {
    std::string pid = Testing::readFile(dir.file("sleeper"));
    // The script writes its shell's pid and then replaces itself by sleep with exec, so the pid is
    // that of the sleep. Values up to 1 are refused because kill() takes 0 and negative numbers as
    // process groups or all processes, and 1 is init.
    if (!pid.empty() && std::stoi(pid) > 1) kill(std::stoi(pid), SIGKILL);
}

std::string const certificates = Testing::fixtureDir("tlscerts");

// An HTTPS collector on 127.0.0.1 that answers every POST with the given status and
// keeps the last request (request line, headers, "--body--" line, body) in a file.
class Collector {
public:
    Collector(Testing::TempDir const& dir, int status) : request_(dir.file("request")) {
        std::string script = dir.file("collector.py");
        // The stream is a temporary, closed at the end of this statement, so the script is
        // complete on disk before the fork. Port and request files are written under another name
        // and then renamed, so a reader never sees half of one.
        std::ofstream(script) << R"(import http.server, os, ssl, sys
certs, status, portfile, out = sys.argv[1:5]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        with open(out + '.tmp', 'wb') as f:
            f.write(self.requestline.encode() + b'\n' + str(self.headers).encode() + b'--body--\n' + body)
        os.rename(out + '.tmp', out)
        self.send_response(int(status))
        self.send_header('Content-Length', '2')
        self.end_headers()
        self.wfile.write(b'ok')
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certs + '/server.crt', certs + '/server.key')
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(portfile + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + '.tmp', portfile)
server.serve_forever()
)";
        std::string portfile = dir.file("port");
        std::string code = std::to_string(status);
        pid_ = fork();
        if (pid_ == 0) {
            execl("/usr/bin/python3", "python3", script.c_str(), certificates.c_str(), code.c_str(), portfile.c_str(),
                  request_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // The port file appears once the server is bound to a port of the kernel's choice. The
        // wait lasts up to about 20 s (1000 times 20 ms); after that port_ stays empty and ready()
        // is false.
        for (int i = 0; i < 1000 && Testing::readFile(portfile).empty(); ++i) std::this_thread::sleep_for(20ms);
        port_ = Testing::readFile(portfile);
    }
    ~Collector() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::string url() const { return "https://127.0.0.1:" + port_ + "/"; }
    // The server stores the request before it answers, so a client that has its answer leaves a
    // complete file here.
    std::string request() const { return Testing::readFile(request_); }
    bool ready() const { return !port_.empty(); }

private:
    std::string request_;
    std::string port_;
    pid_t pid_ = -1;
};

} // namespace

// The third thread of the scenario faults while two others sleep, so the report must name the
// faulting thread and not the main one.
TEST(CrashReporter, SegmentationFaultOnAThreadWithoutPosting) {
    Testing::TempDir dir;
    auto outcome = run({"segv", "0"}, dir.file("log"));
    EXPECT_EQ(outcome.signal, SIGSEGV);
    auto nine = report(outcome);
    ASSERT_EQ(nine.size(), 9u);
    EXPECT_EQ(nine[0], "Postvane was killed by signal 11 in 'consumer' thread.");
    EXPECT_EQ(nine[1], "Exception: ");
    EXPECT_EQ(nine[2], "Backtrace: ");
    EXPECT_NE(nine[3].find("pv-crash-child"), std::string::npos);
    EXPECT_EQ(nine[3].back(), '\n');
    EXPECT_EQ(nine[4], "Threads: ");
    EXPECT_EQ(nine[5], "consumer:1\nlog:1\nmain:1\nsmtp:2\n");
    // Threads are counted by name and sorted: the two sleeping workers share one name and give
    // "smtp:2".
    EXPECT_EQ(nine[6], "Libraries: ");
    // Only executable mappings belong in the list, so a writable data mapping must not appear.
    EXPECT_NE(nine[7].find(" r-xp "), std::string::npos);
    EXPECT_EQ(nine[7].find(" rw-p "), std::string::npos);
    EXPECT_EQ(nine[8], "");
    // no word about posting
    EXPECT_EQ(outcome.log.size(), 9u);
}

// An exception nobody catches ends in std::terminate and abort(), hence SIGABRT. A std::exception
// is reported with its type and text; the thrown 42 has no text, so its type is followed by
// "other".
TEST(CrashReporter, UncaughtExceptionsAbort) {
    struct {
        char const* scenario;
        char const* exception;
    } const cases[] = {
        {"runtime", "Exception: std::runtime_error:message"},
        {"int", "Exception: int:other"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.scenario);
        Testing::TempDir dir;
        auto outcome = run({c.scenario, "0"}, dir.file("log"));
        EXPECT_EQ(outcome.signal, SIGABRT);
        auto nine = report(outcome);
        ASSERT_EQ(nine.size(), 9u);
        // the main thread's name comes from the process's own comm file
        EXPECT_EQ(nine[0], "Postvane was killed by signal 6 in 'main' thread.");
        EXPECT_EQ(nine[1], c.exception);
    }
}

// Posting is asked for with "1", yet the log must stay entirely empty, even of the line about a
// missing collector. The signal still ends the child as usual.
TEST(CrashReporter, NothingReportedWhenDisabledOrGone) {
    for (char const* scenario : {"disabled", "destroyed"}) {
        SCOPED_TRACE(scenario);
        Testing::TempDir dir;
        auto outcome = run({scenario, "1"}, dir.file("log"));
        EXPECT_EQ(outcome.signal, SIGSEGV);
        EXPECT_TRUE(outcome.log.empty());
    }
}

TEST(CrashReporter, SecondSignalDuringCollectionEndsAtOnce) {
    Testing::TempDir dir;
    // platform detection runs this and stays in it while the other thread aborts
    std::string bin = dir.file("bin");
    mkdir(bin.c_str(), 0755);
    std::string fake = bin + "/systemd-detect-virt";
    // The pid is written before the marker is touched: the marker releases the aborting thread,
    // and by then stopSleeper() must be able to find the pid.
    std::ofstream(fake) << "#!/bin/sh\necho $$ >'" << dir.file("sleeper") << "'\ntouch '" << dir.file("marker")
                      << "'\nexec sleep 20 </dev/null >/dev/null 2>&1\n";
    chmod(fake.c_str(), 0755);
    // The fake's directory comes first in PATH so that it hides a real command of that name; the
    // other two still provide touch and sleep.
    auto outcome = run({"second", "0"}, dir.file("log"), bin + ":/usr/bin:/bin", dir.file("marker"));
    stopSleeper(dir);
    EXPECT_EQ(outcome.signal, SIGABRT);
    EXPECT_TRUE(report(outcome).empty());
}

TEST(CrashReporter, PostingWithoutCollectorOnlyLogs) {
    Testing::TempDir dir;
    auto outcome = run({"segv", "1"}, dir.file("log"));
    EXPECT_EQ(outcome.signal, SIGSEGV);
    EXPECT_EQ(report(outcome).size(), 9u);
    EXPECT_TRUE(logged(outcome, "Info", "Automatic crash report not posted: no collector configured"));
}

TEST(CrashReporter, PostsTheReportToTheCollector) {
    if (certificates.empty()) GTEST_SKIP() << "needs the tlscerts fixture";
    // Both statuses lead to the same log line: an answer from the collector counts as filed, even
    // an error 500.
    for (int status : {200, 500}) {
        SCOPED_TRACE(status);
        Testing::TempDir dir;
        Collector collector(dir, status);
        ASSERT_TRUE(collector.ready());
        // The bound of 50 s stays below the 60 s after which run() kills the child, so a slow post
        // ends by the reporter's own limit.
        auto outcome = run({"segv", "1", collector.url(), certificates + "/ca.crt", "50"}, dir.file("log"));
        EXPECT_EQ(outcome.signal, SIGSEGV);
        auto nine = report(outcome);
        ASSERT_EQ(nine.size(), 9u);
        EXPECT_TRUE(logged(outcome, "Info", "Succesfully filed automatic crash report"));

        std::string request = collector.request();
        auto split = request.find("--body--\n");
        ASSERT_NE(split, std::string::npos) << request;
        std::string head = request.substr(0, split);
        // The marker line is 9 characters long with its newline; the body starts right after it.
        std::string body = request.substr(split + 9);
        EXPECT_EQ(head.rfind("POST /crashreport HTTP/1.1\n", 0), 0u) << head;
        EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\n"), std::string::npos) << head;
        EXPECT_NE(head.find("Content-Type: application/json\n"), std::string::npos) << head;
        EXPECT_NE(head.find("Host: 127.0.0.1"), std::string::npos) << head;

        EXPECT_EQ(body.rfind("{ \"version\": \"" POSTVANE_VERSION "\", \"platform\": ", 0), 0u) << body;
        Tavolen::JSON::Parsed parsed(body);
        auto const& document = parsed.value();
        std::vector<std::string> keys;
        document.members([&](char const* name, Tavolen::JSON::Value const&) { keys.push_back(name); });
        std::vector<std::string> const order = {"version", "platform", "virtual", "container", "native",
                                                "hostname", "os", "exception", "signal", "thread",
                                                "stack", "libraries", "threads"};
        // Members are visited in document order, so this checks the order of the keys as well as
        // their presence.
        EXPECT_EQ(keys, order);
        auto text = [&](char const* name) { return std::string(document.get(name).c_str()); };
        EXPECT_EQ(document.get("signal").type(), fjson_type_int);
        EXPECT_EQ(document.get("signal").numeric(), 11);
        EXPECT_EQ(text("exception"), "");
        EXPECT_EQ(text("thread"), "consumer");
        EXPECT_EQ(text("threads"), "consumer:1\nlog:1\nmain:1\nsmtp:2\n");
        EXPECT_EQ(text("stack"), nine[3]);
        EXPECT_EQ(text("libraries"), nine[7]);
        // "native" is "1" only when both others are "0"; virtual "1" with container "0" must give
        // "0".
        EXPECT_EQ(text("native"), text("virtual") == "0" && text("container") == "0" ? "1" : "0");
        for (char const* flag : {"virtual", "container", "native"}) EXPECT_TRUE(text(flag) == "0" || text(flag) == "1");
        EXPECT_EQ(text("hostname").empty(), false);
    }
}

TEST(CrashReporter, FailedPostsAreLogged) {
    // a loopback port that refuses connections
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 lets the kernel choose a free one, which getsockname reads back. The socket is bound
    // but never listens, so connections are refused, and keeping it open until the end stops
    // another process from taking the port.
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    std::string refused = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

    struct {
        std::string url;
        char const* prefix;
    } const cases[] = {
        {"ftp://127.0.0.1/", "Failed to send automatic crash report: Protocol not supported"},
        {refused, "Failed to send automatic crash report: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        Testing::TempDir dir;
        auto outcome = run({"segv", "1", c.url, "", "50"}, dir.file("log"));
        EXPECT_EQ(outcome.signal, SIGSEGV);
        EXPECT_EQ(report(outcome).size(), 9u);
        ASSERT_FALSE(outcome.log.empty());
        auto const& last = outcome.log.back();
        EXPECT_EQ(last.tag, "Warning");
        EXPECT_EQ(last.text.rfind(c.prefix, 0), 0u) << last.text;
    }
    close(probe);
}

TEST(CrashReporter, BoundEndsAHangingPost) {
    // a collector that takes the connection and never says a word
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes connections into the backlog without an accept(), so the client
    // connects and then waits for a TLS answer that never comes.
    ASSERT_EQ(listen(silent, 8), 0);
    getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

    Testing::TempDir dir;
    // the bound (2 s) runs out long before the client's own time-out (10 s)
    auto outcome = run({"segv", "1", url, "", "2"}, dir.file("log"));
    close(silent);
    EXPECT_EQ(outcome.signal, SIGSEGV);
    // Staying under 9 s shows that the bound ended the post and not the client's 10 s time-out.
    EXPECT_LT(outcome.seconds, 9.0);
    EXPECT_EQ(report(outcome).size(), 9u);
    for (auto const& message : outcome.log) EXPECT_EQ(message.text.find("automatic crash report"), std::string::npos);
}

TEST(CrashReporter, BoundEndsAHangingCollection) {
    // platform detection hangs in the command, as it would on a lock the crashed thread holds
    Testing::TempDir dir;
    std::string bin = dir.file("bin");
    mkdir(bin.c_str(), 0755);
    std::string fake = bin + "/systemd-detect-virt";
    std::ofstream(fake) << "#!/bin/sh\necho $$ >'" << dir.file("sleeper")
                        << "'\nexec sleep 20 </dev/null >/dev/null 2>&1\n";
    chmod(fake.c_str(), 0755);
    auto outcome = run({"segv", "0", "", "", "2"}, dir.file("log"), bin + ":/usr/bin:/bin");
    stopSleeper(dir);
    EXPECT_EQ(outcome.signal, SIGSEGV);
    // The limit lies below the 20 s sleep, so the child cannot pass by waiting for the command to
    // finish. The report is empty because it is logged only after collection.
    EXPECT_LT(outcome.seconds, 15.0);
    EXPECT_TRUE(report(outcome).empty());
}
