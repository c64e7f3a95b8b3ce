// The spam check of an incoming transaction: a daemon that went away, one that never
// answers (the time bound of the checks, a transaction that goes first), and the
// private spamd (its network namespace joined by a thread of the test).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "base/event/watchers.h"
#include "dns/resolver/resolver.h"
#include "fixture.h"
#include "incoming_session.h"
#include "mail/spamassassin.h"
#include "settings.h"

namespace {

using namespace IncomingTest;

std::string const plain =
    "From: Joe <joe@example.org>\r\nTo: ann@example.test\r\nSubject: hello\r\n\r\nHello there\r\n";

// --- the spam check

bool joinDaemon(std::uint16_t& port) {
    std::string ns = Testing::fixtureValue("spamd", "netns");
    std::string text = Testing::fixtureValue("spamd", "port");
    if (ns.empty() || text.empty()) return false;
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool joined = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    port = std::uint16_t(std::stoi(text));
    return joined;
}

std::string const gtube = "From: a@example.org\r\nTo: b@example.org\r\nSubject: test\r\n\r\n"
                          "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n";

// the "checks" of one transaction with the spam check on the given daemon
Value check(std::string const& data, std::uint16_t port, Tavolen::Event::ThreadLoop& loop,
            std::unique_ptr<Tavolen::SpamAssassin::Client> const& ready = nullptr) {
    Session session(&loop);
    Settings settings;
    auto config = settings.read({"--smtp-check=spam,dkim"});
    Tavolen::Dns::Resolver resolver(&loop, false);
    std::unique_ptr<Tavolen::SpamAssassin::Client> made;
    Tavolen::SpamAssassin::Client const* client = ready.get();
    if (!client) client = (made = std::make_unique<Tavolen::SpamAssassin::Client>(&loop, DNS::Ip("127.0.0.1"), port)).get();
    Smtp::Incoming incoming(&session, *config->smtp(), &resolver, client);
    line("MAIL FROM:<s@example.org>", [&](Smtp::Command const& c) { return incoming.mailfrom(c); });
    line("RCPT TO:<n@example.org>", [&](Smtp::Command const& c) { return incoming.recipients().add(c, false, Value()); });
    incoming.send(data);
    EXPECT_EQ(session.busy, 1);
    loop.run();
    EXPECT_EQ(session.ready, 1);
    if (session.received.size() != 1) {
        ADD_FAILURE() << "documents: " << session.received.size();
        return Value();
    }
    return session.received[0].document.get("checks");
}

TEST(IncomingSpam, DaemonGone) {
    // the client was made while the daemon listened; it is gone when the check runs
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    Tavolen::Event::ThreadLoop loop;
    auto gone = std::make_unique<Tavolen::SpamAssassin::Client>(&loop, DNS::Ip("127.0.0.1"), ntohs(address.sin_port));
    ::close(listener);
    Value all = check(plain, 0, loop, gone);
    // a message without signatures: the spam entry only
    ASSERT_EQ(all.size(), 1u) << print(all);
    EXPECT_EQ(all.get(0).get("spam").str(), "failed");
    EXPECT_FALSE(all.get(0).get("error").str().empty());
}

// A daemon that never answers: a listening socket nobody accepts from (the kernel
// completes the connections and takes what fits into their buffers).
class SilentDaemon {
public:
    SilentDaemon() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
    }
    ~SilentDaemon() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// runs the loop until it stops by itself or for at most the given seconds
class Deadline : private Tavolen::Event::TimerHandler {
public:
    Deadline(Tavolen::Event::Loop* loop, double seconds) : loop_(loop), timer_(loop, this, seconds) { loop->run(); }
    bool expired = false;

private:
    void onExpired() override {
        expired = true;
        timer_.stop();
        loop_->stop();
    }
    Tavolen::Event::Loop* loop_;
    Tavolen::Event::TimerWatcher timer_;
};

struct Transaction {
    Transaction(Tavolen::Event::ThreadLoop& loop, std::vector<std::string> args, Tavolen::SpamAssassin::Client const& spam)
        : session(&loop), config(settings.read(std::move(args))), resolver(&loop, false),
          incoming(std::make_unique<Smtp::Incoming>(&session, *config->smtp(), &resolver, &spam)) {
        line("MAIL FROM:<s@example.org>", [&](Smtp::Command const& c) { return incoming->mailfrom(c); });
        line("RCPT TO:<n@example.org>", [&](Smtp::Command const& c) { return incoming->recipients().add(c, false, Value()); });
        incoming->send(plain);
    }
    Session session;
    Settings settings;
    std::unique_ptr<Config::File> config;
    Tavolen::Dns::Resolver resolver;
    std::unique_ptr<Smtp::Incoming> incoming;
};

TEST(IncomingSpam, TimeBoundCoversTheSpamCheck) {
    // the daemon's own reply time-out is far away: the checks' bound ends the check
    SilentDaemon daemon;
    Tavolen::Event::ThreadLoop loop;
    Tavolen::SpamAssassin::Client client(&loop, DNS::Ip("127.0.0.1"), daemon.port());
    client.replyTimeout(60);
    Transaction t(loop, {"--smtp-check=spam", "--smtp-check-timeout=1"}, client);
    EXPECT_EQ(t.session.busy, 1);
    EXPECT_FALSE(Deadline(&loop, 30).expired);
    ASSERT_EQ(t.session.ready, 1);
    ASSERT_EQ(t.session.received.size(), 1u);
    Value all = t.session.received[0].document.get("checks");
    ASSERT_EQ(all.size(), 1u) << print(all);
    EXPECT_EQ(all.get(0).get("spam").str(), "failed");
    EXPECT_EQ(all.get(0).get("error").str(), "Spam check timed out after 1 s");
    // withdrawn, not left to the reply time-out
    EXPECT_EQ(client.pending(), 0u);
}

TEST(IncomingSpam, TransactionGoesFirst) {
    // the transaction (and the message the request sends from) goes while the check is
    // out; the reply time-out comes later and must reach nothing
    SilentDaemon daemon;
    Tavolen::Event::ThreadLoop loop;
    Tavolen::SpamAssassin::Client client(&loop, DNS::Ip("127.0.0.1"), daemon.port());
    client.replyTimeout(0.3);
    Transaction t(loop, {"--smtp-check=spam"}, client);
    EXPECT_TRUE(Deadline(&loop, 0.1).expired);
    EXPECT_EQ(client.pending(), 1u);
    t.incoming.reset();
    EXPECT_EQ(client.pending(), 0u);
    // past the reply time-out: nothing reports
    Deadline(&loop, 1.5);
    EXPECT_EQ(t.session.ready, 0);
}

TEST(IncomingSpam, Verdict) {
    bool joined = true;
    // a thread of its own joins the daemon's network namespace
    std::thread([&joined] {
        std::uint16_t port = 0;
        if (!(joined = joinDaemon(port))) return;
        Tavolen::Event::ThreadLoop loop;
        Value all = check(gtube, port, loop);
        ASSERT_EQ(all.size(), 1u) << print(all);
        EXPECT_TRUE(all.get(0).get("spam").boolean());
        EXPECT_GT(all.get(0).get("score").floating(), all.get(0).get("limit").floating());
        EXPECT_EQ(all.get(0).get("score").type(), fjson_type_double);
        all = check(plain, port, loop);
        ASSERT_EQ(all.size(), 1u) << print(all);
        EXPECT_FALSE(all.get(0).get("spam").boolean());
    }).join();
    if (!joined) GTEST_SKIP() << "no private spamd";
}

} // namespace
