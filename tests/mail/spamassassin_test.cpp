// The spam-filter daemon client against a scripted daemon on loopback and against a
// private spamd (in its own network namespace, which the real-daemon tests join).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include "base/event/loop.h"
#include "dns/resolver/blocking.h"
#include "fixture.h"
#include "mail/spamassassin.h"

using namespace Tavolen;
using SpamAssassin::Client;

namespace {

// What a handler heard: exactly one call is expected per request.
struct Outcome : SpamAssassin::Handler {
    // Counts callbacks of every kind. run() expects 0 before the loop turns and 1 after it, so
    // both an early and a doubled report fail the test.
    int calls = 0;
    std::string kind, error;
    bool spam = false;
    // These stay at -1 unless a checked or reported callback arrives, since the other callbacks
    // carry no numbers.
    float score = -1, threshold = -1;
    std::map<std::string, float> rules;

    void onError(Client const*, char const* message) override { note("error"), error = message; }
    void onChecked(Client const*, bool s, float sc, float th) override {
        note("checked");
        spam = s, score = sc, threshold = th;
    }
    // The rules arrive as an rvalue and are moved into the outcome, so a test can compare the
    // whole map after the request has ended.
    void onReported(Client const*, bool s, float sc, float th, std::map<std::string, float>&& r) override {
        note("reported");
        spam = s, score = sc, threshold = th, rules = std::move(r);
    }
    void onHammed(Client const*) override { note("hammed"); }
    void onSpammed(Client const*) override { note("spammed"); }
    void onRemoved(Client const*) override { note("removed"); }
    // A later callback overwrites the kind but still adds to the count, so a second report shows
    // in calls even when both are of the same kind.
    void note(char const* what) {
        ++calls;
        kind = what;
    }
};

// A scripted daemon on 127.0.0.1: for every connection it reads until the client's
// half-close (or a deadline), remembers what came, then plays its script. A
// connection that sends nothing (the constructor's test) gets no reply.
class FakeDaemon {
public:
    // Silent takes the request and keeps the connection open without a byte of reply, so the
    // client sees neither data nor an end of file and only its own time-out can finish the
    // request.
    enum Mode { Reply, Silent };

    // The thread starts in the body, not in the initializer list: mutex_ and received_ are
    // declared after thread_, and serve() may use them at once, so they have to be constructed
    // first.
    explicit FakeDaemon(std::string reply, Mode mode = Reply) : reply_(std::move(reply)), mode_(mode) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at 0, so the kernel picks a free one. Listening before the constructor
        // returns lets a client connect at once: the backlog holds it until serve() accepts.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
            throw std::runtime_error("fake daemon cannot listen");
        // Reads back the port that the kernel chose; until then address still holds 0.
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: serve() polls listener_ until it sees stop_, so the descriptor may be
    // closed only after the join. The join can take one 50 ms poll, or up to 5 seconds if a client
    // holds its connection open without sending.
    ~FakeDaemon() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    // Returns a copy made under the lock, because the daemon thread may still append while the
    // test looks at the result.
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    // Serves one connection at a time. In Silent mode the first one that sent something occupies
    // the thread until the destructor, and later ones wait in the listen backlog without being
    // read.
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The short wait bounds how long a stop goes unnoticed; a time-out or an error just
            // leads back to the check of stop_.
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string in;
            char block[65536];
            // slow reader: the client's sends must wait for room
            for (;;) {
                pollfd q{fd, POLLIN, 0};
                // The 5 seconds count from the last block read, not from the start of the request,
                // so a long message may take longer in total. What has arrived by then is treated
                // as the request.
                if (::poll(&q, 1, 5000) <= 0) break;
                ssize_t n = ::read(fd, block, sizeof block);
                if (n <= 0) break;
                in.append(block, std::size_t(n));
            }
            // The connection test made while a Client is constructed sends nothing and is not
            // recorded, which is why tests can expect exactly one entry after one request.
            if (!in.empty()) {
                {
                    // Recorded before the reply goes out, so a client that has its answer is sure
                    // to find its request in received().
                    std::lock_guard<std::mutex> lock(mutex_);
                    received_.push_back(in);
                }
                if (mode_ == Silent) {
                    // holds the connection until the test ends
                    while (!stop_) ::usleep(10000);
                } else {
                    // send() may take only part of a long reply, so the rest is offered again from
                    // the offset reached.
                    std::size_t done = 0;
                    while (done < reply_.size()) {
                        // A client may hang up in the middle of the reply, as it can after hitting
                        // its size limit. MSG_NOSIGNAL turns that into an error return, where
                        // SIGPIPE would end the whole test process.
                        ssize_t n = ::send(fd, reply_.data() + done, reply_.size() - done, MSG_NOSIGNAL);
                        if (n <= 0) break;
                        done += std::size_t(n);
                    }
                }
            }
            ::close(fd);
        }
    }

    std::string reply_;
    Mode mode_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Written by the destructor on the test's thread and read by serve() on the other, hence
    // atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> received_;
};

using Operation = void (Client::*)(char const*, std::size_t, SpamAssassin::Handler*) const;

// runs one request on a private loop to its end
Outcome run(Client& client, Operation operation, std::string const& message) {
    // The handler lives in this frame and the client is given its address, so the loop has to
    // finish the request before the function returns.
    Outcome outcome;
    (client.*operation)(message.data(), message.size(), &outcome);
    EXPECT_EQ(outcome.calls, 0) << "reported inside the call";
    client.loop()->run();
    EXPECT_EQ(outcome.calls, 1);
    return outcome;
}

// The word and the numbers disagree on purpose: True, but 3.0 is below 5.0. A client that trusted
// the word would fail the check test.
std::string const checkReply = "SPAMD/1.1 0 EX_OK\r\nSpam: True ; 3.0 / 5.0\r\n\r\n";
// The real daemon has to score this message above 100 and list a rule named GTUBE for it.
std::string const gtube = "Subject: test\r\n\r\nXJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n";

} // namespace

// The verdict is score >= threshold: 3.0 of 5.0 is not spam although the reply says True, 5.0 of
// 5.0 is spam although it says False, and a negative score is read with its sign.
TEST(SpamClient, CheckDecidesByScoreNotByWord) {
    Event::ThreadLoop loop;
    struct Case {
        std::string reply;
        bool spam;
        float score;
    } cases[] = {
        {checkReply, false, 3.0f},
        {"SPAMD/1.5 0 EX_OK\r\nSpam: False ; 5.0 / 5.0\r\n\r\n", true, 5.0f},
        {"SPAMD/1.1 0 EX_OK\r\nSpam: Yes ; -1.5 / 5.0\r\n\r\n", false, -1.5f},
    };
    for (auto const& c : cases) {
        FakeDaemon daemon(c.reply);
        Client client(&loop, DNS::Ip("127.0.0.1"), daemon.port());
        Outcome outcome = run(client, &Client::check, "Subject: x\r\n\r\nbody\r\n");
        EXPECT_EQ(outcome.kind, "checked") << outcome.error;
        EXPECT_EQ(outcome.spam, c.spam) << c.reply;
        EXPECT_FLOAT_EQ(outcome.score, c.score);
        EXPECT_FLOAT_EQ(outcome.threshold, 5.0f);
        auto received = daemon.received();
        ASSERT_EQ(received.size(), 1u);
        // The request carries no length header. The client's half-close marks the end of the
        // message, which is what the fake daemon waits for.
        EXPECT_EQ(received[0], "CHECK SPAMC/1.2\r\n\r\nSubject: x\r\n\r\nbody\r\n");
    }
}

// One error text covers a closed connection without a reply, a nonzero status, a foreign protocol
// and a missing threshold. A Content-length line between the status line and the Spam line is
// refused as well.
TEST(SpamClient, MalformedReplies) {
    Event::ThreadLoop loop;
    struct Case {
        Operation operation;
        std::string reply;
    } cases[] = {
        {&Client::check, ""},
        {&Client::check, "SPAMD/1.1 76 EX_PROTOCOL\r\n\r\n"},
        {&Client::check, "SPAMD/1.1 0 EX_OK\r\nContent-length: 5\r\nSpam: True ; 3.0 / 5.0\r\n\r\n"},
        {&Client::check, "SPAMD/1.1 0 EX_OK\r\nSpam: True ; 3.0\r\n\r\n"},
        {&Client::check, "HTTP/1.1 200 OK\r\n\r\n"},
        {&Client::report, "SPAMD/1.1 64 EX_USAGE\r\n\r\n"},
        {&Client::ham, "SPAMD/1.1 76 EX_PROTOCOL\r\n\r\n"},
        {&Client::spam, ""},
        {&Client::remove, "SPAMD/1.1 69 EX_UNAVAILABLE\r\n\r\n"},
    };
    // Each case needs a daemon of its own, because a daemon plays a single fixed reply. The loop
    // is shared and must be reusable after every run.
    for (auto const& c : cases) {
        FakeDaemon daemon(c.reply);
        Client client(&loop, DNS::Ip("127.0.0.1"), daemon.port());
        Outcome outcome = run(client, c.operation, "Subject: x\r\n\r\nbody\r\n");
        EXPECT_EQ(outcome.kind, "error") << c.reply;
        EXPECT_EQ(outcome.error, "Malformed response received from spamd") << c.reply;
    }
}

TEST(SpamClient, ReportRules) {
    Event::ThreadLoop loop;
    std::string table = "SPAMD/1.1 0 EX_OK\r\nSpam: True ; 7.5 / 5.0\r\n\r\n"
                        "Content analysis details:   (7.5 points, 5.0 required)\n\n"
                        " pts rule name              description\n"
                        "---- ---------------------- --------------------------------------------------\n"
                        " 5.0 RULE_WITH_A_VERY_LONG_NAME_X32 something\n"
                        "-1.5 SHORT                  another\n"
                        " 2.0 SHORT                  the same name again\n"
                        "                            a continuation line\n"
                        " 4.0 NOT_READ               after the first line without points\n";
    {
        FakeDaemon daemon(table);
        Client client(&loop, DNS::Ip("127.0.0.1"), daemon.port());
        Outcome outcome = run(client, &Client::report, "x");
        ASSERT_EQ(outcome.kind, "reported") << outcome.error;
        EXPECT_TRUE(outcome.spam);
        // Names are cut to the 22 characters of their column, so RULE_WITH_A_VERY_LONG_NAME_X32
        // ends after LONG_. Of two SHORT rows the first one, -1.5, stays. The continuation line
        // has no points and ends the table, so NOT_READ is absent.
        std::map<std::string, float> expected{{"RULE_WITH_A_VERY_LONG_", 5.0f}, {"SHORT", -1.5f}};
        EXPECT_EQ(outcome.rules, expected);
        EXPECT_EQ(daemon.received().at(0), "REPORT SPAMC/1.2\r\n\r\nx");
    }
    {
        // A reply that ends after its headers has no table. That is still a successful report,
        // with an empty map.
        FakeDaemon daemon(checkReply);
        Client client(&loop, DNS::Ip("127.0.0.1"), daemon.port());
        Outcome outcome = run(client, &Client::report, "x");
        EXPECT_EQ(outcome.kind, "reported");
        EXPECT_TRUE(outcome.rules.empty());
    }
}

TEST(SpamClient, TellRequestsSendTheirHeaders) {
    Event::ThreadLoop loop;
    struct Case {
        Operation operation;
        char const* kind;
        char const* header;
    } cases[] = {
        {&Client::ham, "hammed", "TELL SPAMC/1.2\r\nMessage-class: ham\r\nSet: local, remote\r\n\r\n"},
        {&Client::spam, "spammed", "TELL SPAMC/1.2\r\nMessage-class: spam\r\nSet: local, remote\r\n\r\n"},
        {&Client::remove, "removed", "TELL SPAMC/1.2\r\nRemove: local, remote\r\n\r\n"},
    };
    for (auto const& c : cases) {
        // All three operations get the same reply, which says DidSet even for a removal and names
        // only local where local and remote were asked for. Each must still end in success.
        FakeDaemon daemon("SPAMD/1.1 0 EX_OK\r\nDidSet: local\r\n\r\n");
        Client client(&loop, DNS::Ip("127.0.0.1"), daemon.port());
        Outcome outcome = run(client, c.operation, "m");
        EXPECT_EQ(outcome.kind, c.kind) << outcome.error;
        EXPECT_EQ(daemon.received().at(0), std::string(c.header) + "m");
    }
}

TEST(SpamClient, LargeAndEmptyMessages) {
    Event::ThreadLoop loop;
    // larger than any socket buffer: several writable events, header once, bytes in order
    std::string large(8 * 1024 * 1024, '\0');
    // The pattern repeats every 23 bytes, which divides no power of two, so a block that was lost,
    // repeated or swapped would break the sequence of letters.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = char('a' + i % 23);
    {
        FakeDaemon daemon(checkReply);
        Client client(&loop, DNS::Ip("127.0.0.1"), daemon.port());
        Outcome outcome = run(client, &Client::check, large);
        EXPECT_EQ(outcome.kind, "checked") << outcome.error;
        auto received = daemon.received();
        ASSERT_EQ(received.size(), 1u);
        // Compared inside EXPECT_TRUE so that a failure does not print two strings of 8 MiB.
        EXPECT_TRUE(received[0] == "CHECK SPAMC/1.2\r\n\r\n" + large);
    }
    {
        FakeDaemon daemon(checkReply);
        Client client(&loop, DNS::Ip("127.0.0.1"), daemon.port());
        // An empty message still sends the request line and the blank line, so the daemon sees a
        // real request and answers it.
        Outcome outcome = run(client, &Client::check, "");
        EXPECT_EQ(outcome.kind, "checked");
        EXPECT_EQ(daemon.received().at(0), "CHECK SPAMC/1.2\r\n\r\n");
    }
}

TEST(SpamClient, ReplyTimeOutAndSizeLimit) {
    Event::ThreadLoop loop;
    {
        FakeDaemon daemon("", FakeDaemon::Silent);
        Client client(&loop, DNS::Ip("127.0.0.1"), daemon.port());
        client.replyTimeout(0.3);
        Outcome outcome = run(client, &Client::check, "x");
        EXPECT_EQ(outcome.error, "Timeout waiting for spamd reply");
    }
    {
        // The reply is far over the limit of 4096 and has no valid status line either. The size
        // error has to win over the one for malformed replies.
        FakeDaemon daemon(std::string(100000, 'x'));
        Client client(&loop, DNS::Ip("127.0.0.1"), daemon.port());
        client.replyLimit(4096);
        Outcome outcome = run(client, &Client::check, "x");
        EXPECT_EQ(outcome.error, "Reply from spamd is too large");
    }
    // Pins the default at 1048576. Both branches have type void, as the conditional operator
    // demands here.
    Client::defaultReplyLimit == 1024 * 1024 ? void() : ADD_FAILURE();
}

TEST(SpamClient, Withdrawal) {
    Event::ThreadLoop loop;
    FakeDaemon daemon("", FakeDaemon::Silent);
    // Held in an optional so that the test can destroy the client while a request is still out.
    std::optional<Client> client(std::in_place, &loop, DNS::Ip("127.0.0.1"), daemon.port());
    client->replyTimeout(0.3);
    // of two handlers' requests one is withdrawn: it hears nothing, the other times out
    Outcome gone, kept;
    client->check("x", 1, &gone);
    client->report("y", 1, &gone);
    client->check("z", 1, &kept);
    EXPECT_EQ(client->pending(), 3u);
    // Cancelling goes by handler, not by request: both requests of gone leave at once, and
    // pending() drops from 3 to 1.
    client->cancel(&gone);
    EXPECT_EQ(client->pending(), 1u);
    loop.run();
    EXPECT_EQ(gone.calls, 0);
    EXPECT_EQ(kept.calls, 1);
    EXPECT_EQ(kept.error, "Timeout waiting for spamd reply");
    EXPECT_EQ(client->pending(), 0u);
    // a handler that withdraws its own requests while one of them reports: the
    // reporting one is no longer out, the other one goes silently
    struct Withdrawing : Outcome {
        Client const* client = nullptr;
        // The base class records the call first, then the handler withdraws itself from inside its
        // own callback, so the client must cope with its list of requests changing while it
        // reports.
        void onError(Client const* from, char const* message) override {
            Outcome::onError(from, message);
            client->cancel(this);
        }
    } withdrawing;
    withdrawing.client = &*client;
    client->check("a", 1, &withdrawing);
    // The second request starts under a much longer limit, so it is still out when the first one
    // times out and its handler cancels the rest.
    client->replyTimeout(30);
    client->check("b", 1, &withdrawing);
    loop.run();
    EXPECT_EQ(withdrawing.calls, 1);
    EXPECT_EQ(client->pending(), 0u);
    // a client destroyed with a request out drops it without a report (and without a leak)
    Outcome dropped;
    client->check("c", 1, &dropped);
    // The loop outlives the client and runs once more afterwards; dropped must stay untouched
    // although its request was never answered.
    client.reset();
    loop.run();
    EXPECT_EQ(dropped.calls, 0);
}

TEST(SpamClient, ConnectionFailures) {
    Event::ThreadLoop loop;
    std::uint16_t port;
    std::optional<Client> client;
    {
        // The client has to be built while the daemon lives, because its constructor tries the
        // connection. Leaving this block closes the listener and leaves a client whose port
        // answers no more.
        FakeDaemon daemon(checkReply);
        port = daemon.port();
        client.emplace(&loop, DNS::Ip("127.0.0.1"), port);
    }
    // the daemon went away after construction
    Outcome gone = run(*client, &Client::check, "x");
    EXPECT_EQ(gone.error, "Unable to connect to spamassassin");
    // nothing listens: construction fails
    try {
        Client refused(&loop, DNS::Ip("127.0.0.1"), port);
        ADD_FAILURE() << "a client without a daemon";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "failed to initialize spamassassin: could not connect to spamassassin daemon");
    }
    // A connection that cannot even start reports on the next pass, never inside the
    // call: a thread of its own moves to a fresh network namespace whose loopback is
    // down once its client is built, so the connect fails at once.
    FakeDaemon daemon(checkReply);
    // unshare() moves only the calling thread, so the test's own thread and the tests after it
    // keep their network. Joining at once keeps the captured references valid.
    std::thread([&] {
        Event::ThreadLoop own;
        // Built before the move, since the constructor must still reach the daemon in the old
        // namespace.
        Client local(&own, DNS::Ip("127.0.0.1"), daemon.port());
        if (::unshare(CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "no network namespace: " << errno;
            return;
        }
        Outcome outcome;
        local.check("x", 1, &outcome);
        EXPECT_EQ(outcome.calls, 0);
        own.run();
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.error, "Unable to connect to spamassassin");
    }).join();
}

TEST(SpamClient, HostNames) {
    Testing::TempDir dir;
    FILE* conf = fopen(dir.file("resolv.conf").c_str(), "w");
    // One attempt with a short time-out keeps the lookup of the missing name from holding up the
    // test.
    fputs("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", conf);
    fclose(conf);
    FILE* hosts = fopen(dir.file("hosts").c_str(), "w");
    fputs("127.0.0.1 spamd.test\n", hosts);
    fclose(hosts);
    Dns::Context context(dir.file("resolv.conf").c_str(), dir.file("hosts").c_str());
    // This address is in neither file, so the result can only come from reading the text as an
    // address.
    EXPECT_STREQ(DNS::Printable(SpamAssassin::resolve("192.0.2.7", context)).data(), "192.0.2.7");
    EXPECT_STREQ(DNS::Printable(SpamAssassin::resolve("spamd.test", context)).data(), "127.0.0.1");
    try {
        SpamAssassin::resolve("missing.invalid", context);
        ADD_FAILURE() << "resolved a name that does not exist";
    } catch (std::runtime_error const& e) {
        // rfind with position 0 tests for a prefix only. The resolver's own reason follows the
        // last colon and is left open.
        EXPECT_EQ(std::string(e.what()).rfind("failed to initialize spamassassin: could not resolve missing.invalid: ", 0), 0u)
            << e.what();
    }
    Event::ThreadLoop loop;
    FakeDaemon daemon(checkReply);
    Client client(&loop, "spamd.test", daemon.port(), context);
    EXPECT_EQ(run(client, &Client::check, "x").kind, "checked");
}

// --- against the private spamd

namespace {

// joins the daemon's network namespace on this thread; false without the fixture
bool joinDaemon(std::uint16_t& port) {
    std::string ns = Testing::fixtureValue("spamd", "netns");
    std::string text = Testing::fixtureValue("spamd", "port");
    if (ns.empty() || text.empty()) return false;
    // Named network namespaces appear as files in this directory, and an open descriptor of one is
    // what setns() takes.
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Moves only the calling thread, which stays there after the return. Without the needed
    // privilege the call fails and the test is skipped.
    bool joined = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    port = std::uint16_t(std::stoi(text));
    return joined;
}

} // namespace

TEST(SpamDaemon, ChecksReportsAndLearns) {
    std::uint16_t port = 0;
    // Has to come before the client is built, because its constructor already connects and the
    // daemon listens only inside the joined namespace.
    if (!joinDaemon(port)) GTEST_SKIP() << "no private spamd";
    Event::ThreadLoop loop;
    Client client(&loop, DNS::Ip("127.0.0.1"), port);

    Outcome spam = run(client, &Client::check, gtube);
    EXPECT_EQ(spam.kind, "checked") << spam.error;
    EXPECT_TRUE(spam.spam);
    EXPECT_GT(spam.score, 100.0f);

    std::string ham = "Subject: lunch\r\nFrom: a@example.org\r\nTo: b@example.org\r\n\r\nSee you at noon.\r\n";
    Outcome plain = run(client, &Client::check, ham);
    EXPECT_EQ(plain.kind, "checked") << plain.error;
    EXPECT_FALSE(plain.spam);

    Outcome report = run(client, &Client::report, gtube);
    ASSERT_EQ(report.kind, "reported") << report.error;
    EXPECT_EQ(report.rules.count("GTUBE"), 1u);

    EXPECT_EQ(run(client, &Client::ham, ham).kind, "hammed");
    EXPECT_EQ(run(client, &Client::spam, gtube).kind, "spammed");
    // Comes after the message was learned as spam, so the daemon has something to remove.
    EXPECT_EQ(run(client, &Client::remove, gtube).kind, "removed");
}
