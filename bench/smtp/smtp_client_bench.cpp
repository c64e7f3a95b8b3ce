// Messages per second delivered by outgoing connections on worker loops into the sink
// tool (2 KB and 100 KB messages, with and without pipelining), next to the sink
// tool's own source client sending the same number and size against the same sink.
// Needs /usr/sbin/smtp-sink and /usr/sbin/smtp-source; runs as root with -u nobody.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "base/toolbox/options.h"
#include "capacity/settings.h"
#include "config/files/file.h"
#include "config/sections/identifier.h"
#include "config/sections/log.h"
#include "config/values/proxy.h"
#include "config/sections/rabbit.h"
#include "config/sections/sections.h"
#include "config/files/sources.h"
#include "database/snapshot.h"
#include "dns/resolver/ipaddress.h"
#include "email/message/message.h"
#include "smtp/client/client.h"
#include "status/core/mtainfo.h"
#include "threads/context.h"
#include "threads/pool.h"
#include "threads/worker.h"

namespace {

// Measures how fast SMTP messages reach a child smtp-sink process, first through Smtp::Client and
// then through smtp-source. BM_Client starts one Owner per connection on the pool, and from there
// the client's callbacks drive it: a ready connection asks for the next message until the Owner's
// share is used up and it closes. The last connection to end wakes the benchmark thread, which
// then adds up the counts. BM_Source has a child process send the same number of messages over as
// many sessions.
constexpr int clients = 4;
constexpr int perClient = 100;

// Binding with port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning, so that the sink can bind the port itself.
unsigned short freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Starts a program by its full path, as execv doesn't search PATH, with its output discarded. The
// caller has to reap the returned process. If the program can't be started the child leaves with
// status 127 through _exit, which skips the exit handlers inherited from the benchmark.
pid_t spawn(std::vector<std::string> args) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        // The pointers refer to the strings in args, which therefore must not change until execv.
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::freopen("/dev/null", "w", stdout);
        ::freopen("/dev/null", "w", stderr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// the sink on a free port, running until the object goes
class Sink {
public:
    explicit Sink(bool pipelining) : port_(freePort()) {
        std::vector<std::string> args{"/usr/sbin/smtp-sink"};
        // Switching to another user takes root, so the option is left out for everyone else.
        if (::geteuid() == 0) args.insert(args.end(), {"-u", "nobody"});
        // The flag stops the sink from announcing PIPELINING, so a client has to wait for the
        // reply to each command.
        if (!pipelining) args.push_back("-p");
        args.push_back("127.0.0.1:" + std::to_string(port_));
        args.push_back("256");
        pid_ = spawn(args);
        // Returns as soon as a connection is accepted, which keeps the sink's start-up out of the
        // timed loop. With 20 ms after each refusal, 200 tries last about four seconds.
        for (int i = 0; i < 200; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port_);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            if (up) break;
            ::usleep(20000);
        }
    }
    // Waiting after the signal reaps the child, so the process is gone before the next benchmark
    // starts its own sink.
    ~Sink() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    unsigned short port() const { return port_; }

private:
    unsigned short port_;
    pid_t pid_;
};

// Sixteen default-constructed holders stand for settings without any database behind them. They
// have to be passed in the order and with the types that the Snapshot constructor expects.
std::shared_ptr<Database::Snapshot> snapshot() {
    Database::Holder<Local::Addresses> a;
    Database::Holder<DKIM::Settings> b;
    Database::Holder<Local::DNS> c;
    Database::Holder<Capacity::Settings> d;
    Database::Holder<Local::Pools> e;
    Database::Holder<Responses::Settings> f;
    Database::Holder<Rewrites::Settings> g;
    Database::Holder<Local::Names> h;
    Database::Holder<Local::ExternalMtas> i;
    Database::Holder<Local::MxPatternGroups> j;
    Database::Holder<Local::IpRangeGroups> k;
    Database::Holder<Local::Pauses> l;
    Database::Holder<Local::Errors> m;
    Database::Holder<Local::Tokens> n;
    Database::Holder<Local::Suppressions> o;
    Database::Holder<Notifications::Settings> p;
    return std::make_shared<Database::Snapshot>(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p);
}

std::unique_ptr<Config::File> smtpConfig() {
    std::string dir = "/tmp/postvane-smtp-client-bench";
    std::filesystem::create_directories(dir);
    {
        // The file goes where Config::Sources looks for this directory, and origin.directory below
        // names the same one. The block closes the stream, so the text is on disk before
        // Config::File is constructed.
        std::ofstream file(Config::Sources::defaultPath("postvane", dir));
        for (char const* name : {"send", "download", "received", "www"})
            file << name << "-bin-log: " << dir << "/" << name << ".bin\n" << name << "-log: " << dir << "/" << name << ".log\n";
        file << "www-dir: " << dir << "\nwww-host: benchhost\n";
    }
    std::vector<std::string> args{"postvane", "--smtp-ip=127.0.0.1", "--smtp-port=0",
                                  "--smtp-threads=" + std::to_string(clients)};
    std::vector<char const*> argv;
    for (auto const& arg : args) argv.push_back(arg.c_str());
    // The closing null follows the convention for argv and isn't part of the count, which comes
    // from args.
    argv.push_back(nullptr);
    Config::Log::release();
    Config::Origin origin;
    origin.directory = dir;
    origin.probe = "127.0.0.2";
    return std::make_unique<Config::File>(int(args.size()), argv.data(), origin);
}

class Mta : public Status::MtaInfo {
public:
    explicit Mta(unsigned short port)
        : MtaInfo(Tavolen::Dns::IpAddress("127.0.0.1"), static_cast<Tavolen::Dns::Error>(0)), port_(port) {}
    // Ignores the port asked for and returns the sink's, which leads the connection to the child
    // process.
    unsigned short port(unsigned short) const override { return port_; }

private:
    unsigned short port_;
};

// The outbox side of one connection: a fixed number of messages, then close.
class Owner : public Smtp::Sender {
public:
    // Keeps references to the document and both configurations, and pointers to the counter, mutex
    // and condition. All of them must outlive the Owner, so BM_Client declares them before its
    // vector of owners.
    Owner(unsigned short port, std::string const& document, Config::Rabbit const& rabbit, Config::Email const& email,
          std::atomic<int>* running, std::mutex* mutex, std::condition_variable* done)
        : mta_(port), ip_("127.0.0.1"), document_(document), rabbit_(rabbit), email_(email), running_(running),
          mutex_(mutex), done_(done) {}

    // The count is set before the transfer, so it is in place when the function runs. The client
    // is created inside that function and not by the caller. config is captured by reference and
    // must still exist by then.
    void start(Threads::Context* context, Config::SMTP const& config) {
        left_ = perClient;
        context->transfer(new Threads::Function([this, context, &config] { client_ = new Smtp::Client(context, config, this); }));
    }
    // Plain integers are enough: the callbacks write them, and BM_Client reads them after it has
    // seen, under the mutex, that no connection is left.
    int delivered = 0, failed = 0;

    Status::MtaInfo const& mta() const override { return mta_; }
    Tavolen::Dns::IpAddress const& localIp() const override { return ip_; }
    Tavolen::Dns::IpAddress const& remoteIp() const override { return ip_; }
    char const* serverName() const override { return nullptr; }
    Email::Smarthost const* smarthost() const override { return nullptr; }
    // Declines STARTTLS, so encryption adds nothing to the time and the secured callbacks have
    // nothing to do.
    bool nostarttls() const override { return true; }
    Capacity::Setting const& capacity() const override { return setting_; }

private:
    // Called whenever the connection can take a message. left_ starts at 100, so the first 100
    // calls send and the next finds 0 and closes. Parsing the document is repeated for each
    // message and belongs to the measured time.
    void next() {
        if (left_-- <= 0) return client_->close();
        // a fresh message each time: loaded from its document like an outbox message
        client_->send(std::make_shared<Email::Message>(nullptr, rabbit_, email_, 1700000000.0,
                                                       Tavolen::JSON::Parsed(document_).value(), 1, 0));
    }
    void onConnected(Smtp::Client const*, Smtp::Features const&) override { next(); }
    void onSecured(Smtp::Client const*, Tavolen::Network::TcpSocket const*) override {}
    void onSecureFailed(Smtp::Client const*, Tavolen::Network::TcpSocket const*) override {}
    // The result callbacks only count. The next message starts from onReset or onReusable, when
    // the connection is ready again; sending from here as well would use up the share twice as
    // fast.
    void onConfirmedDelivery(Smtp::Client const*, Smtp::Multiline const&) override { ++delivered; }
    void onUnconfirmedDelivery(Smtp::Client const*) override { ++failed; }
    void onReset(Smtp::Client const*) override { next(); }
    void onError(Smtp::Client const*, Result::State, Result::Internal) override { ++failed; }
    void onError(Smtp::Client const*, Result::State, Result::Type, Smtp::Multiline const&) override { ++failed; }
    void onError(Smtp::Client const*, Result::State, Result::Type, char const*, std::size_t) override { ++failed; }
    void onReschedule(Smtp::Client const*, long) override { ++failed; }
    void onReusable(Smtp::Client const*) override { next(); }
    // Asks for a reset instead of sending at once; onReset then goes on with the next message.
    void onInvalid(Smtp::Client const*) override { client_->reset(); }
    void onPatterns(Smtp::Client const*, Smtp::Answer const&, std::shared_ptr<Responses::Matches const> const&) override {}
    void onCapacity(Smtp::Client const*, Smtp::Answer const&, Capacity::Reduced const*) override {}
    void onClosed(Smtp::Client* client) override { end(client); }
    // A lost connection ends like a closed one, so the benchmark doesn't wait for messages that
    // can no longer be sent. They are missing from delivered and aren't added to failed.
    void onLost(Smtp::Client* client) override { end(client); }
    // Deletes the client from within its own callback, so neither client nor client_ may be used
    // afterwards. This comes before the count goes down, because BM_Client may destroy the Owner
    // once the count is 0.
    void end(Smtp::Client* client) {
        delete client;
        std::lock_guard<std::mutex> lock(*mutex_);
        // Notifying under the lock matters: the waiting thread can't return, and so can't destroy
        // the condition variable, until this call is over and the lock is released.
        if (--*running_ == 0) done_->notify_all();
    }

    Mta mta_;
    Tavolen::Dns::IpAddress ip_;
    std::string const& document_;
    Config::Rabbit const& rabbit_;
    Config::Email const& email_;
    Capacity::Setting setting_;
    std::atomic<int>* running_;
    std::mutex* mutex_;
    std::condition_variable* done_;
    Smtp::Client* client_ = nullptr;
    int left_ = 0;
};

std::string document(std::size_t size) {
    // The headers and a body line are 66 bytes each. For a size of 2048 the loop stops at 32 * 66
    // = 2112 bytes, since 31 * 66 = 2046 is still too short.
    std::string body = "From: sender@example.com\r\nTo: rcpt@example.org\r\nSubject: bench\r\n\r\n";
    while (body.size() < size) body += "A line of plain message text, long enough to look like a letter.\r\n";
    // The library writes the text as a quoted JSON string with its line ends escaped, so it can be
    // joined into the document as it is. The size applies to the text before escaping.
    Tavolen::JSON::Value text(body);
    return std::string(R"({"envelope":"sender@example.com","recipient":"rcpt@example.org","mime":)") +
           fjson_object_to_json_string_ext(text.object(), FJSON_TO_STRING_PLAIN) + "}";
}

// args: message size, pipelining
void BM_Client(benchmark::State& state) {
    std::size_t size = std::size_t(state.range(0));
    Sink sink(state.range(1) != 0);
    static char const* values[] = {"max-delivertime", nullptr};
    static char const* flags[] = {nullptr};
    Tavolen::Toolbox::Options options(values, flags);
    char const* argv[] = {"postvane", nullptr};
    // A count of 1 covers just the program name, so no option is set from a command line.
    options.parse(1, argv);
    Config::Proxy proxy(&options);
    Config::Identifier identifier(1);
    Config::Dsn dsn(proxy);
    Config::Email email(proxy, identifier, &dsn);
    Config::Rabbit rabbit(std::map<std::string, std::string>{});
    auto config = smtpConfig();
    // Declared before the pool, as config is, because the pool is given both; destruction in
    // reverse order takes the pool down first.
    Tavolen::Event::ThreadLoop loop;
    Threads::Pool pool(&loop, nullptr, nullptr, *config, snapshot());
    std::string json = document(size);
    int delivered = 0, failed = 0;
    for (auto _ : state) {
        // Holds the full number before the first connection starts. Counting up as they start
        // could let an early finisher reach 0 while others are still to come.
        std::atomic<int> running{clients};
        std::mutex mutex;
        std::condition_variable done;
        std::vector<std::unique_ptr<Owner>> owners;
        for (int i = 0; i < clients; ++i) {
            owners.push_back(std::make_unique<Owner>(sink.port(), json, rabbit, email, &running, &mutex, &done));
            owners.back()->start(pool.get(), *config->smtp());
        }
        std::unique_lock<std::mutex> lock(mutex);
        // If the connections have ended before this point, the condition is already true and wait
        // returns at once, so an early notification isn't missed.
        done.wait(lock, [&] { return running.load() == 0; });
        for (auto const& owner : owners) delivered += owner->delivered, failed += owner->failed;
    }
    // Divides the confirmed deliveries of all iterations by the elapsed real time. Connecting and
    // closing are included, starting the sink and the pool is not.
    state.counters["msgs/s"] = benchmark::Counter(double(delivered), benchmark::Counter::kIsRate);
    state.counters["failed"] = failed;
}
BENCHMARK(BM_Client)->Args({2048, 1})->Args({2048, 0})->Args({102400, 1})->Args({102400, 0})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// smtp-source -s K -d -m N -l L (each session keeps its connection, as the clients
// do) against the same kind of sink
void BM_Source(benchmark::State& state) {
    Sink sink(state.range(1) != 0);
    // 4 * 100 = 400 messages, the number BM_Client's owners share in one iteration.
    int total = clients * perClient;
    for (auto _ : state) {
        std::vector<std::string> args{"/usr/sbin/smtp-source", "-s", std::to_string(clients), "-d", "-m",
                                      std::to_string(total), "-l", std::to_string(state.range(0)),
                                      "-f", "sender@example.com", "-t", "rcpt@example.org",
                                      "127.0.0.1:" + std::to_string(sink.port())};
        pid_t pid = spawn(args);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The exit code is meaningful only after a normal exit, so that is checked first. A death
        // by signal counts as a failure, and so does the 127 that spawn's child returns when the
        // program can't be started.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("smtp-source failed");
    }
    // The source's messages aren't counted one by one; the rate takes the full number for each
    // iteration, process start included in the time.
    state.counters["msgs/s"] = benchmark::Counter(double(total) * double(state.iterations()), benchmark::Counter::kIsRate);
}
// The same sizes, pipelining choices and iterations as BM_Client, so the results pair up line by
// line.
BENCHMARK(BM_Source)->Args({2048, 1})->Args({2048, 0})->Args({102400, 1})->Args({102400, 0})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
