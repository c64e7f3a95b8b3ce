// One incoming transaction from MAIL FROM to the per-recipient documents: publication
// order and positions, refusals, the success notification, x-pv- lines and foreign
// Authentication-Results, and the checks against the dkimdns fixture's name server
// (DKIM and ARC inputs signed by the distribution's Perl modules), a spam daemon and
// a name server that does not answer.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "base/json/value.h"
#include "dns/resolver/resolver.h"
#include "mail/spamassassin.h"
#include "incoming_session.h"
#include "settings.h"
#include "smtp/transaction/command.h"
#include "smtp/transaction/incoming.h"
#include "status/core/mtainfo.h"

namespace {

using namespace IncomingTest;

class IncomingTransaction : public ::testing::Test {
protected:
    // reads the settings and makes the transaction on the given resolver settings (no
    // name server without a file)
    void make(std::vector<std::string> args, char const* resolvconf = nullptr,
              Tavolen::SpamAssassin::Client const* spam = nullptr) {
        // the transaction withdraws its lookups from its resolver: it goes first
        incoming.reset();
        config = settings.read(std::move(args));
        resolver = resolvconf ? std::make_unique<Tavolen::Dns::Resolver>(&loop, resolvconf, nullptr)
                              : std::make_unique<Tavolen::Dns::Resolver>(&loop, false);
        incoming = std::make_unique<Smtp::Incoming>(&session, *config->smtp(), resolver.get(), spam);
        incoming->address(std::make_shared<Status::MtaInfo>(Tavolen::Dns::IpAddress("127.0.0.1"),
                                                            "mx.example.test", true));
        incoming->helo("client.example.org");
    }
    void mailfrom(std::string const& text) {
        EXPECT_TRUE(line(text, [this](Smtp::Command const& c) { return incoming->mailfrom(c); })) << text;
    }
    void rcpt(std::string const& text, bool local) {
        line(text, [this, local](Smtp::Command const& c) {
            return incoming->recipients().add(c, local, local ? Value("local-queue") : Value());
        });
    }
    // hands the data over and runs the loop until the checks are done
    void send(std::string data) {
        incoming->send(std::move(data));
        if (session.busy > session.ready) loop.run();
    }
    // the "checks" of the first document
    Value checks() {
        EXPECT_FALSE(session.received.empty());
        return session.received.empty() ? Value() : session.received[0].document.get("checks");
    }
    Value entry(std::string const& key) {
        Value all = checks();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all.get(int(i)).contains(key.c_str())) return all.get(int(i));
        return Value();
    }

    Tavolen::Event::ThreadLoop loop;
    Session session{&loop};
    Settings settings;
    std::unique_ptr<Config::File> config;
    std::unique_ptr<Tavolen::Dns::Resolver> resolver;
    std::unique_ptr<Smtp::Incoming> incoming;
};

std::string const plain =
    "From: Joe <joe@example.org>\r\nTo: ann@example.test\r\nSubject: hello\r\n\r\nHello there\r\n";

TEST_F(IncomingTransaction, PublishesLocalGroupFirstWithPositions) {
    make({"--smtp-auth-results=yes"});
    mailfrom("MAIL FROM:<s@example.org> RET=HDRS ENVID=abc+2Bdef BODY=8bitmime");
    EXPECT_TRUE(incoming->eightbit());
    rcpt("RCPT TO:<n1@example.org>", false);
    rcpt("RCPT TO:<l@example.test> NOTIFY=SUCCESS ORCPT=rfc822;\"o;x+2B1\"@example.test", true);
    rcpt("RCPT TO:<n2@example.org>", false);
    rcpt("RCPT TO:<l2@example.test> NOTIFY=SUCCESS,FAILURE", true);
    send(plain);

    // no checks configured: published at once, never detached, no "checks", no header
    EXPECT_EQ(session.busy, 0);
    ASSERT_EQ(session.received.size(), 4u);
    std::vector<unsigned long> order;
    for (auto const& handed : session.received) order.push_back(handed.index);
    EXPECT_EQ(order, (std::vector<unsigned long>{1, 3, 0, 2}));
    for (auto const& handed : session.received) {
        Value const& document = handed.document;
        EXPECT_FALSE(document.contains("checks"));
        EXPECT_FALSE(handed.flag);
        EXPECT_EQ(mime(document), plain);
        EXPECT_EQ(document.get("envelope").str(), "s@example.org");
        EXPECT_EQ(document.get("mta").str(), "mx.example.test");
        EXPECT_TRUE(document.get("connection").equals(session.json()));
        EXPECT_TRUE(document.get("ips").equals(json(R"(["127.0.0.1"])"))) << print(document.get("ips"));
        EXPECT_TRUE(document.contains("received"));
    }
    EXPECT_TRUE(session.received[0].document.get("dsn").equals(
        json(R"({"notify":"SUCCESS","orcpt":"rfc822;\"o;x+2B1\"@example.test","ret":"HDRS","envid":"abc+def"})")))
        << print(session.received[0].document.get("dsn"));
    // two local recipients asked for it: one notification for the transaction
    ASSERT_EQ(session.confirmed.size(), 1u);
    EXPECT_EQ(session.confirmed[0].get("recipient").str(), "s@example.org");
    // with the original recipient the client named, decoded
    std::string const notification = session.confirmed[0].get("mime").str();
    EXPECT_NE(notification.find("Original-Recipient: rfc822;\"o;x+1\"@example.test\r\n"), std::string::npos)
        << notification;

    // the transaction is reset; the HELO name stays
    EXPECT_FALSE(incoming->envelope().given());
    EXPECT_EQ(incoming->recipients().size(), 0u);
    EXPECT_EQ(incoming->ret().type(), fjson_type_null);
    EXPECT_EQ(incoming->envid().type(), fjson_type_null);
    EXPECT_EQ(incoming->helo(), "client.example.org");
    incoming->clear(true);
    EXPECT_EQ(incoming->helo(), "");

    // the null sender: no notification, "envelope" null
    session.received.clear();
    mailfrom("MAIL FROM:<>");
    rcpt("RCPT TO:<l@example.test> NOTIFY=SUCCESS", true);
    send(plain);
    ASSERT_EQ(session.received.size(), 1u);
    EXPECT_EQ(session.received[0].document.get("envelope").type(), fjson_type_null);
    // RET and ENVID went with the reset
    EXPECT_TRUE(session.received[0].document.get("dsn").equals(json(R"({"notify":"SUCCESS"})")))
        << print(session.received[0].document.get("dsn"));
    EXPECT_EQ(session.confirmed.size(), 1u);
}

TEST_F(IncomingTransaction, MailFromParameters) {
    make({});
    EXPECT_FALSE(line("MAIL FROM:<bad address@>", [this](Smtp::Command const& c) { return incoming->mailfrom(c); }));
    EXPECT_FALSE(incoming->envelope().given());
    struct Row {
        char const* command;
        char const* text;  // null: the null sender
        bool eightbit;
        char const* ret;
        char const* envid;
    } const rows[] = {
        {"MAIL FROM:<a@example.org>", "a@example.org", false, nullptr, nullptr},
        {"MAIL FROM:<> BODY=8BITMIME RET=full", nullptr, true, "FULL", nullptr},
        {"MAIL FROM:<a@example.org> BODY=7BIT ENVID=x+2By+41", "a@example.org", false, nullptr, "x+yA"},
        // ENVID stays from the earlier MAIL FROM of the transaction; RET does not
        {"MAIL FROM:<b@example.org>", "b@example.org", false, nullptr, "x+yA"},
        // the names in any case
        {"MAIL FROM:<c@example.org> body=8bitmime ret=hdrs envid=e+41", "c@example.org", true, "HDRS", "eA"},
        {"MAIL FROM:<c@example.org> Body=8BITMIME Ret=Full EnvId=f", "c@example.org", true, "FULL", "f"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.command);
        mailfrom(row.command);
        EXPECT_TRUE(incoming->envelope().given());
        if (row.text) EXPECT_STREQ(incoming->envelope().email(), row.text);
        else EXPECT_EQ(incoming->envelope().email(), nullptr);
        EXPECT_FALSE(incoming->envelope().local());
        EXPECT_EQ(incoming->eightbit(), row.eightbit);
        EXPECT_EQ(incoming->ret().type() == fjson_type_null ? std::string("(null)") : incoming->ret().str(),
                  row.ret ? row.ret : "(null)");
        EXPECT_EQ(incoming->envid().type() == fjson_type_null ? std::string("(null)") : incoming->envid().str(),
                  row.envid ? row.envid : "(null)");
    }
}

TEST_F(IncomingTransaction, ChoosesIps) {
    struct Row {
        char const* defaults;
        char const* client;
        char const* ips;
    } const rows[] = {
        {"", "127.0.0.1", R"(["127.0.0.1"])"},
        {"", "203.0.113.5", R"(["127.0.0.1"])"},
        // unmappable first, then mappable, otherwise the default
        {"192.0.2.9", "127.0.0.1", R"(["192.0.2.9"])"},
        {"192.0.2.9", "192.168.1.1", R"(["192.0.2.9"])"},
        {"192.0.2.9", "203.0.113.5", R"(["127.0.0.1"])"},
        // no IPv6 range matches an IPv6 client
        {"192.0.2.9", "2001:db8::1", R"(["192.0.2.9"])"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.defaults) + " " + row.client);
        make({std::string("--smtp-default-ips=") + row.defaults});
        session.client = Tavolen::Dns::IpAddress(row.client);
        EXPECT_TRUE(incoming->ips().equals(json(row.ips))) << print(incoming->ips());
    }
}

TEST_F(IncomingTransaction, StripsInternalLinesAndOurOwnResults) {
    make({});
    std::string const data =
        "Authentication-Results: mx.example.test; spf=pass smtp.mailfrom=x@example.org\r\n"
        "Authentication-Results: MX.Example.Test (forged) ; dkim=pass\r\n"
        "Authentication-Results: mx.example.test. ; dmarc=pass\r\n"
        "Authentication-Results: mx.example.test\r\n"
        "Authentication-Results: other.example.org; spf=fail\r\n"
        "X-PV-Envelope: boss@example.net\r\n"
        "x-pv-queue: elsewhere\r\n" +
        plain;
    // an untrusted client: the lines go unapplied
    mailfrom("MAIL FROM:<s@example.org>");
    rcpt("RCPT TO:<n@example.org>", false);
    send(data);
    ASSERT_EQ(session.received.size(), 1u);
    Value document = session.received[0].document;
    EXPECT_EQ(document.get("envelope").str(), "s@example.org");
    EXPECT_EQ(mime(document), "Authentication-Results: other.example.org; spf=fail\r\n" + plain);

    // a trusted one: applied (the header's envelope wins over MAIL FROM), then removed
    session.trust = true;
    session.received.clear();
    mailfrom("MAIL FROM:<s@example.org>");
    rcpt("RCPT TO:<n@example.org>", false);
    send(data);
    ASSERT_EQ(session.received.size(), 1u);
    document = session.received[0].document;
    EXPECT_EQ(document.get("envelope").str(), "boss@example.net");
    EXPECT_EQ(mime(document).find("x-pv-"), std::string::npos);
    EXPECT_EQ(mime(document).find("X-PV-"), std::string::npos);
    EXPECT_EQ(mime(document).find("mx.example.test"), std::string::npos);
}

TEST_F(IncomingTransaction, Refusals) {
    make({"--smtp-check=spf"});
    // data that is no message: the reduced document, both groups refused, no check
    mailfrom("MAIL FROM:<s@example.org>");
    rcpt("RCPT TO:<n@example.org>", false);
    rcpt("RCPT TO:<l@example.test>", true);
    send("");
    EXPECT_EQ(session.busy, 0);
    EXPECT_TRUE(session.received.empty());
    ASSERT_EQ(session.rejected.size(), 2u);
    EXPECT_EQ(session.rejected[0].index, 1u);
    EXPECT_EQ(session.rejected[1].index, 0u);
    for (auto const& handed : session.rejected) {
        EXPECT_FALSE(handed.flag);
        std::vector<std::string> keys;
        handed.document.members([&keys](char const* name, Value const&) { keys.push_back(name); });
        EXPECT_EQ(keys, (std::vector<std::string>{"mime", "received", "envelope", "connection", "mta", "ips",
                                                  "recipient"}));
    }
    EXPECT_EQ(incoming->recipients().size(), 0u);

    // a recipient accepted only for the refused queue: everybody is refused after the
    // checks, with complete documents
    make({});
    session.rejected.clear();
    mailfrom("MAIL FROM:<s@example.org>");
    rcpt("RCPT TO:<n@example.org>", false);
    incoming->recipients().setAccepting(false);
    send(plain);
    ASSERT_EQ(session.rejected.size(), 1u);
    EXPECT_TRUE(session.rejected[0].flag);
    EXPECT_EQ(mime(session.rejected[0].document), plain);
    EXPECT_TRUE(incoming->recipients().accepting());
}

TEST_F(IncomingTransaction, HeaderOnlyForTheGroupsNamed) {
    // DKIM on, no signatures: nothing to look up, "checks" empty, published at once
    struct Row {
        char const* results;
        bool local;
        bool header;
    } const rows[] = {
        {"local", false, false},
        {"local", true, true},
        {"nonlocal", true, false},
        {"yes", false, true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.results) + (row.local ? " local" : " non-local"));
        make({"--smtp-check=dkim", std::string("--smtp-auth-results=") + row.results});
        session.received.clear();
        mailfrom("MAIL FROM:<s@example.org>");
        rcpt("RCPT TO:<r@example.test>", row.local);
        send(plain);
        EXPECT_EQ(session.busy, session.ready);
        ASSERT_EQ(session.received.size(), 1u);
        Value const& document = session.received[0].document;
        EXPECT_TRUE(document.get("checks").equals(json("[]"))) << print(document);
        if (row.header) EXPECT_EQ(mime(document), "Authentication-Results: mx.example.test; none\r\n" + plain);
        else EXPECT_EQ(mime(document), plain);
    }
}

TEST_F(IncomingTransaction, MarksReportsOnlyWhenTheyHaveAQueue) {
    std::string const bounce =
        "From: MAILER-DAEMON@mx.example.org\r\nSubject: Undelivered\r\n"
        "Content-Type: multipart/report; report-type=delivery-status; boundary=\"r\"\r\n\r\n"
        "--r\r\nContent-Type: text/plain\r\n\r\nCould not deliver.\r\n"
        "--r\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx.example.org\r\n\r\n"
        "Final-Recipient: rfc822; user@example.net\r\nAction: failed\r\nStatus: 5.1.1\r\n\r\n"
        "--r\r\nContent-Type: message/rfc822\r\n\r\nFrom: s@example.org\r\nSubject: Hello\r\n\r\nbody\r\n--r--\r\n";
    struct Row {
        std::vector<std::string> args;
        std::string data;
        bool report;
    } const rows[] = {
        {{"--rabbitmq-reports=reports"}, bounce, true},
        {{"--rabbitmq-reports=reports"}, plain, false},
        {{}, bounce, false},
    };
    for (auto const& row : rows) {
        make(row.args);
        session.received.clear();
        mailfrom("MAIL FROM:<>");
        rcpt("RCPT TO:<l@example.test>", true);
        send(row.data);
        ASSERT_EQ(session.received.size(), 1u);
        EXPECT_EQ(session.received[0].flag, row.report) << row.data.substr(0, 40);
    }
}

// --- checks against the name server of the dkimdns fixture

std::string fixture() { return Testing::fixtureDir("dkimdns"); }

// A name server that never answers: a UDP socket bound to port 53 of the address
// that nothing reads (root needed, as in CI).
class SilentServer {
public:
    explicit SilentServer(char const* address) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(53);
        ::inet_pton(AF_INET, address, &where.sin_addr);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    SilentServer(SilentServer const&) = delete;
    SilentServer& operator=(SilentServer const&) = delete;
    ~SilentServer() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// stops the loop after the limit, or earlier once the resolver has nothing in flight
class Guard : public Tavolen::Event::TimerHandler {
public:
    Guard(Tavolen::Event::ThreadLoop* loop, double limit, Tavolen::Dns::Resolver* drained = nullptr)
        : loop_(loop), drained_(drained), limit_(loop, this, limit), poll_(loop, this, 0.05, 0.05) {}
    void onExpired() override {
        if (!limit_.active() || (drained_ && drained_->inflight() == 0)) loop_->stop();
    }

private:
    Tavolen::Event::ThreadLoop* loop_;
    Tavolen::Dns::Resolver* drained_;
    Tavolen::Event::TimerWatcher limit_;
    Tavolen::Event::TimerWatcher poll_;
};

// signatures of two key pairs, an ARC set whose keys are looked up, and two author
// domains: every kind of DNS check has lookups out
std::string const everyCheck =
    "ARC-Seal: i=1; a=rsa-sha256; cv=none; d=example.test; s=arc; t=1; b=AAAA\r\n"
    "ARC-Message-Signature: i=1; a=rsa-sha256; c=relaxed/relaxed; d=example.test; s=arc; h=from; bh=AAAA; "
    "b=AAAA\r\n"
    "ARC-Authentication-Results: i=1; relay.example.test; spf=pass\r\n"
    "DKIM-Signature: v=1; a=rsa-sha256; d=example.test; s=one; h=from; bh=AAAA; b=AAAA\r\n"
    "DKIM-Signature: v=1; a=rsa-sha256; d=example.net; s=two; h=from; bh=AAAA; b=AAAA\r\n"
    "From: joe@example.net, ann@example.org\r\nSubject: x\r\n\r\nbody\r\n";

// A name server that never answers, behind a resolver time-out of 10 s: the DNS checks
// of a message end together at their bound (smtp-check-timeout) as temporary errors
// and the message goes on. Message after message, nothing of the withdrawn lookups
// stays but the one query of each SPF walk, until its own time-out.
TEST_F(IncomingTransaction, ChecksEndTogetherAtTheirBound) {
    SilentServer server("127.53.14.8");
    if (!server.bound()) GTEST_SKIP() << "cannot bind 127.53.14.8:53 (needs root)";
    Testing::TempDir dir;
    std::ofstream(dir.file("silent.conf")) << "nameserver 127.53.14.8\noptions timeout:10 attempts:1\n";
    make({"--smtp-check=spf,dkim,dmarc,arc", "--smtp-check-timeout=1", "--smtp-auth-results=yes"},
         dir.file("silent.conf").c_str());
    std::string const reason = "DNS checks timed out after 1 s";
    for (std::size_t round = 1; round <= 3; ++round) {
        session.received.clear();
        mailfrom("MAIL FROM:<s@example.org>");
        rcpt("RCPT TO:<n@example.org>", false);
        // by the loop's own clock, which the bound's timer keeps: between rounds the loop
        // does not run, so its time stands still from the end of the last run and the
        // timer starts from there, earlier than any clock read here
        double const start = loop.now();
        incoming->send(everyCheck);
        {
            Guard guard(&loop, 30.0);
            loop.run();
        }
        double const elapsed = loop.now() - start;
        EXPECT_GE(elapsed, 0.9);
        // well below the resolver's own time-out
        EXPECT_LT(elapsed, 8.0);
        EXPECT_EQ(session.ready, int(round));
        Value all = checks();
        ASSERT_EQ(all.size(), 5u) << print(all);
        EXPECT_EQ(entry("spf").get("spf").str(), "temperror") << print(all);
        std::size_t dkims = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            Value one = all.get(int(i));
            if (!one.contains("dkim")) continue;
            ++dkims;
            EXPECT_EQ(one.get("dkim").str(), "temperror") << print(one);
            EXPECT_EQ(one.get("reason").str(), reason) << print(one);
        }
        EXPECT_EQ(dkims, 2u);
        EXPECT_EQ(entry("dmarc").get("dmarc").str(), "temperror") << print(all);
        EXPECT_EQ(entry("dmarc").get("reason").str(), reason) << print(all);
        // ARC has no temporary result: a chain whose keys did not come is a failed one
        EXPECT_EQ(entry("arc").get("arc").str(), "fail") << print(all);
        EXPECT_NE(entry("arc").get("reason").str().find(reason), std::string::npos) << print(all);
        std::string const text = mime(session.received[0].document);
        EXPECT_NE(text.find("spf=temperror"), std::string::npos) << text.substr(0, 600);
        EXPECT_NE(text.find("dmarc=temperror"), std::string::npos) << text.substr(0, 600);
        // every lookup of the message withdrawn; its SPF walk stopped at the query it had out
        EXPECT_EQ(resolver->jobs(), 0u);
        EXPECT_EQ(resolver->callers(), 0u);
        EXPECT_EQ(resolver->inflight(), round);
    }
    // the walks end on their own time-outs and free themselves (the leak checker sees
    // anything left)
    {
        Guard guard(&loop, 30.0, resolver.get());
        loop.run();
    }
    EXPECT_EQ(resolver->inflight(), 0u);
}

// A transaction that goes while its checks are out (its session closed): nothing of
// it is touched afterwards, neither by the time-outs of its queries nor by the
// reports of names that cannot be asked (the sanitizer sees any touch).
TEST_F(IncomingTransaction, GoingFirstWithdrawsItsLookups) {
    SilentServer server("127.53.14.9");
    if (!server.bound()) GTEST_SKIP() << "cannot bind 127.53.14.9:53 (needs root)";
    Testing::TempDir dir;
    std::ofstream(dir.file("silent.conf")) << "nameserver 127.53.14.9\noptions timeout:1 attempts:1\n";
    make({"--smtp-check=spf,dkim,dmarc,arc"}, dir.file("silent.conf").c_str());
    mailfrom("MAIL FROM:<s@example.org>");
    rcpt("RCPT TO:<n@example.org>", false);
    std::string const unaskable = "DKIM-Signature: v=1; a=rsa-sha256; d=" + std::string(64, 'a') +
                                  ".example; s=one; h=from; bh=AAAA; b=AAAA\r\n";
    incoming->send(unaskable + everyCheck);
    EXPECT_EQ(session.busy, 1);
    EXPECT_GT(resolver->callers(), 5u);
    incoming.reset();
    EXPECT_EQ(resolver->callers(), 0u);
    {
        Guard guard(&loop, 10.0, resolver.get());
        loop.run();
    }
    EXPECT_EQ(resolver->inflight(), 0u);
    EXPECT_EQ(session.ready, 0);
}

class IncomingChecks : public IncomingTransaction {
protected:
    void SetUp() override {
        if (fixture().empty()) GTEST_SKIP() << "needs the dkimdns fixture";
        std::string address = Testing::readFile(fixture() + "/address");
        while (!address.empty() && (address.back() == '\n' || address.back() == ' ')) address.pop_back();
        std::ofstream(dir.file("resolv.conf")) << "nameserver " << address << "\noptions timeout:2 attempts:1\n";
        // nothing answers there
        std::ofstream(dir.file("dead.conf")) << "nameserver 127.53.14.3\noptions timeout:1 attempts:1\n";
    }
    std::string perl(std::string const& script, std::string const& args, std::string const& text) {
        std::string file = dir.file("in.eml");
        std::ofstream(file, std::ios::binary) << text;
        int status = -1;
        std::string out = Testing::capture("perl " + std::string(POSTVANE_SOURCE_DIR) + "/tests/mail/" + script +
                                               " " + args + " < " + file,
                                           &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
    std::string key() const { return fixture() + "/k2048.pem"; }

    Testing::TempDir dir;
};

TEST_F(IncomingChecks, RecordsEveryResultWithDmarcLast) {
    make({"--smtp-check=spf,dkim,dmarc,arc", "--smtp-auth-results=local"}, dir.file("resolv.conf").c_str());
    std::string message = "From: Joe <joe@sub.example.net>\r\nTo: ann@example.test\r\nSubject: hello\r\n"
                          "Date: Tue, 1 Dec 2026 10:00:00 +0000\r\n\r\nHello there\r\n";
    message = perl("dkim_sign.pl", key() + " k2048 relaxed/relaxed '' 0", message);
    // the relay that seals records what it saw
    message = "Authentication-Results: relay.example.test; dkim=pass header.d=example.test\r\n" + message;
    message = perl("arc_sign.pl", key() + " example.test k2048 relay.example.test none", message);
    mailfrom("MAIL FROM:<s@example.org>");
    rcpt("RCPT TO:<l@example.test>", true);
    rcpt("RCPT TO:<n@example.org>", false);
    send(message);

    EXPECT_EQ(session.busy, 1);
    EXPECT_EQ(session.ready, 1);
    ASSERT_EQ(session.received.size(), 2u);
    // the group without the header goes first
    EXPECT_FALSE(session.received[0].local);
    EXPECT_TRUE(session.received[1].local);
    Value all = checks();
    ASSERT_EQ(all.size(), 4u) << print(all);
    EXPECT_TRUE(session.received[1].document.get("checks").equals(all));
    // the organisation's policy applies (no record of its own), the signature is not aligned
    EXPECT_EQ(all.get(3).get("dmarc").str(), "fail") << print(all.get(3));
    EXPECT_EQ(all.get(3).get("header.from").str(), "sub.example.net");
    EXPECT_EQ(all.get(3).get("policy").str(), "quarantine");
    EXPECT_FALSE(all.get(3).get("reason").str().empty());

    Value dkim = entry("dkim");
    EXPECT_EQ(dkim.get("dkim").str(), "pass") << print(dkim);
    EXPECT_EQ(dkim.get("domain").str(), "example.test");
    EXPECT_EQ(dkim.get("selector").str(), "k2048");
    EXPECT_FALSE(dkim.contains("reason"));
    // the signing domain, and the first characters of the signature (not the body hash)
    EXPECT_EQ(dkim.get("header.d").str(), "example.test");
    EXPECT_EQ(dkim.get("header.b").str().size(), 8u);
    EXPECT_NE(message.find("b=" + dkim.get("header.b").str()), std::string::npos) << print(dkim);
    EXPECT_TRUE(entry("arc").equals(json(R"({"arc":"pass","i":1})"))) << print(entry("arc"));
    Value spf = entry("spf");
    EXPECT_EQ(spf.get("smtp.mailfrom").str(), "s@example.org") << print(spf);

    std::string const local = mime(session.received[1].document);
    EXPECT_EQ(local.rfind("Authentication-Results: mx.example.test;", 0), 0u) << local.substr(0, 300);
    EXPECT_NE(local.find("dkim=pass"), std::string::npos);
    EXPECT_NE(local.find("arc=pass"), std::string::npos);
    EXPECT_NE(local.find("dmarc=fail"), std::string::npos);
    EXPECT_NE(local.find("policy.dmarc=quarantine"), std::string::npos) << local.substr(0, 600);
    EXPECT_EQ(mime(session.received[0].document), message);

    // the next transaction starts with empty checks
    session.received.clear();
    make({"--smtp-check=dmarc"}, dir.file("resolv.conf").c_str());
    mailfrom("MAIL FROM:<s@example.org>");
    rcpt("RCPT TO:<n@example.org>", false);
    send("From: joe@mail.example.org\r\nSubject: x\r\n\r\nbody\r\n");
    ASSERT_EQ(session.received.size(), 1u);
    // no record, and none at the organisational domain: none, not an error
    all = checks();
    ASSERT_EQ(all.size(), 1u) << print(all);
    EXPECT_EQ(all.get(0).get("dmarc").str(), "none");
    EXPECT_EQ(all.get(0).get("header.from").str(), "mail.example.org");
}

TEST_F(IncomingChecks, FailuresAreRecorded) {
    // a name server that never answers: DMARC temperror with the From domain
    make({"--smtp-check=dmarc"}, dir.file("dead.conf").c_str());
    mailfrom("MAIL FROM:<s@example.org>");
    rcpt("RCPT TO:<n@example.org>", false);
    send("From: joe@example.net\r\nSubject: x\r\n\r\nbody\r\n");
    Value all = checks();
    ASSERT_EQ(all.size(), 1u) << print(all);
    EXPECT_EQ(all.get(0).get("dmarc").str(), "temperror");
    EXPECT_EQ(all.get(0).get("header.from").str(), "example.net");
    EXPECT_FALSE(all.get(0).get("reason").str().empty());

    // without a From header there is no domain to look up: a permerror, recorded at once
    session.received.clear();
    mailfrom("MAIL FROM:<s@example.org>");
    rcpt("RCPT TO:<n@example.org>", false);
    send("Subject: x\r\n\r\nbody\r\n");
    all = checks();
    ASSERT_EQ(all.size(), 1u) << print(all);
    EXPECT_EQ(all.get(0).get("dmarc").str(), "permerror");
    EXPECT_EQ(all.get(0).get("reason").str(), "No From field");

    // malformed ARC lines: one entry at once, no lookup
    make({"--smtp-check=arc"}, dir.file("resolv.conf").c_str());
    session.received.clear();
    mailfrom("MAIL FROM:<s@example.org>");
    rcpt("RCPT TO:<n@example.org>", false);
    incoming->send("ARC-Seal: i=1; garbage\r\n" + plain);
    EXPECT_EQ(resolver->jobs(), 0u);
    all = checks();
    ASSERT_EQ(all.size(), 1u) << print(all);
    EXPECT_EQ(all.get(0).get("arc").str(), "fail");
    EXPECT_EQ(all.get(0).get("i").numeric(), 0);
    EXPECT_FALSE(all.get(0).get("reason").str().empty());
}

// Every author domain of the From field is judged: a second mailbox or a group does not
// take the message out of DMARC, and a From without any domain is a permerror.
TEST_F(IncomingChecks, DmarcOverEveryAuthorDomain) {
    make({"--smtp-check=dmarc", "--smtp-auth-results=local"}, dir.file("resolv.conf").c_str());
    // sixteen domains without a policy, more than are looked up with one beside them
    std::string others;
    for (int i = 0; i < 16; ++i) others += "a@n" + std::to_string(i) + ".example.org, ";
    std::string const after = others + "boss@example.net";
    std::string const before = "boss@example.net, " + others.substr(0, others.size() - 2);
    std::string const group = "Staff: " + others + "boss@example.net;";
    struct {
        char const* from;
        char const* result;
        char const* domain;
        char const* policy;
    } cases[] = {
        {"joe@mail.example.org, boss@example.net", "fail", "example.net", "reject"},
        {"undisclosed-recipients:;, Boss <boss@example.net>", "fail", "example.net", "reject"},
        {"Team: a@mail.example.org, b@sub.example.net;", "fail", "sub.example.net", "quarantine"},
        {"joe@mail.example.org, ann@mail.example.org", "none", "mail.example.org", nullptr},
        {"undisclosed-recipients:;", "permerror", nullptr, nullptr},
        // fields that do not parse: the domains readers show are judged
        {"undisclosed:; , b@example.net", "fail", "example.net", "reject"},
        {"<@relay.example:b@example.net>", "fail", "example.net", "reject"},
        {"Bank <b@example.net> <x@mail.example.org>", "fail", "example.net", "reject"},
        // past the bound of author domains it fails closed: the strictest policy of those
        // checked, reject when none of them has one
        {after.c_str(), "fail", "n0.example.org", "reject"},
        {before.c_str(), "fail", "example.net", "reject"},
        {group.c_str(), "fail", "n0.example.org", "reject"},
        // no From field at all (also when a first line without a colon ends the header)
        {nullptr, "permerror", nullptr, nullptr},
        {"", "permerror", nullptr, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.from ? c.from : "(no From)");
        session.received.clear();
        mailfrom("MAIL FROM:<s@example.org>");
        rcpt("RCPT TO:<l@example.test>", true);
        if (!c.from) send("Subject: x\r\n\r\nbody\r\n");
        else if (!*c.from) send("no colon\r\nFrom: b@example.net\r\n\r\nbody\r\n");
        else send(std::string("From: ") + c.from + "\r\nSubject: x\r\n\r\nbody\r\n");
        Value all = checks();
        ASSERT_EQ(all.size(), 1u) << print(all);
        EXPECT_EQ(all.get(0).get("dmarc").str(), c.result) << print(all);
        if (c.domain) {
            EXPECT_EQ(all.get(0).get("header.from").str(), c.domain);
        }
        if (c.policy) {
            EXPECT_EQ(all.get(0).get("policy").str(), c.policy);
        } else {
            EXPECT_FALSE(all.get(0).contains("policy"));
        }
        ASSERT_EQ(session.received.size(), 1u);
        std::string const text = mime(session.received[0].document);
        EXPECT_NE(text.find(std::string("dmarc=") + c.result), std::string::npos) << text.substr(0, 300);
        if (c.policy) {
            EXPECT_NE(text.find(std::string("policy.dmarc=") + c.policy), std::string::npos);
        }
    }
}

// The DMARC records are asked for together with the other checks, not before them: a
// silent name server costs one time-out, not one per check in a row.
TEST_F(IncomingChecks, LookupsStartTogether) {
    make({"--smtp-check=dkim,dmarc"}, dir.file("dead.conf").c_str());
    mailfrom("MAIL FROM:<s@example.org>");
    rcpt("RCPT TO:<n@example.org>", false);
    incoming->send("DKIM-Signature: v=1; a=rsa-sha256; d=example.test; s=k2048; h=from; bh=AAAA; b=AAAA\r\n"
                   "From: joe@example.net\r\nSubject: x\r\n\r\nbody\r\n");
    EXPECT_EQ(resolver->jobs(), 2u);
    loop.run();
    Value all = checks();
    ASSERT_EQ(all.size(), 2u) << print(all);
    EXPECT_EQ(entry("dkim").get("dkim").str(), "temperror");
    EXPECT_EQ(entry("dmarc").get("dmarc").str(), "temperror");
}

TEST_F(IncomingChecks, BoundsSignatureLookups) {
    make({"--smtp-check=dkim"}, dir.file("resolv.conf").c_str());
    std::string data;
    for (int i = 0; i < 50; ++i)
        data += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.test; s=s" + std::to_string(i) +
                "; h=from:to; bh=AAAA; b=AAAA\r\n";
    // and one pair twice: looked up once
    data += "DKIM-Signature: v=1; a=rsa-sha256; d=example.test; s=s0; h=from; bh=BBBB; b=AAAA\r\n";
    mailfrom("MAIL FROM:<s@example.org>");
    rcpt("RCPT TO:<n@example.org>", false);
    incoming->send(data + plain);
    EXPECT_EQ(resolver->jobs(), Smtp::Incoming::maximumSignatures);
    loop.run();
    Value all = checks();
    // the ten verified, and one entry for the 41 others
    ASSERT_EQ(all.size(), 11u) << print(all);
    std::size_t bounded = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all.get(int(i)).get("dkim").str(), "permerror");
        if (all.get(int(i)).get("reason").str() == "Too many signatures: 41 not verified") ++bounded;
    }
    EXPECT_EQ(bounded, 1u) << print(all);
}

// 9,000 signature fields: one entry for those past the bound, and an
// Authentication-Results field of a few entries, not of 9,000
TEST_F(IncomingChecks, ManySignaturesMakeOneEntry) {
    make({"--smtp-check=dkim", "--smtp-auth-results=yes"}, dir.file("resolv.conf").c_str());
    std::string data;
    for (int i = 0; i < 9000; ++i)
        data += "DKIM-Signature: v=1; a=rsa-sha256; d=example.test; s=s" + std::to_string(i) +
                "; h=from; bh=AAAA; b=AAAA\r\n";
    mailfrom("MAIL FROM:<s@example.org>");
    rcpt("RCPT TO:<n@example.org>", false);
    incoming->send(data + plain);
    loop.run();
    Value all = checks();
    ASSERT_EQ(all.size(), 11u) << print(all);
    std::size_t bounded = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all.get(int(i)).get("reason").str() == "Too many signatures: 8990 not verified") ++bounded;
    EXPECT_EQ(bounded, 1u) << print(all);
    ASSERT_FALSE(session.received.empty());
    std::string const mime = session.received[0].document.get("mime").str();
    std::size_t const field = mime.find("Authentication-Results:");
    ASSERT_NE(field, std::string::npos);
    // the field ends at the first line end not followed by white space
    std::size_t end = field;
    while ((end = mime.find("\r\n", end)) != std::string::npos && end + 2 < mime.size() &&
           (mime[end + 2] == ' ' || mime[end + 2] == '\t'))
        end += 2;
    EXPECT_LT(end - field, 4096u) << mime.substr(field, 400);
}

} // namespace
