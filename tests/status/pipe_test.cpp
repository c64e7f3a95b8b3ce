// Connection slots on real worker threads with the real SMTP client against scripted
// sinks (tests/status/slotsink.py, Debian's aiosmtpd) on port 25 of loopback addresses
// of their own, sending from 127.0.0.2. The test thread runs the main loop.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "../network/daemon.h"
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "base/toolbox/datetime.h"
#include "config/files/file.h"
#include "database/snapshot.h"
#include "capacity/capacities.h"
#include "database/tables.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "fixture.h"
#include "../config/settings.h"
#include "slots.h"
#include "smtp/shared/connections.h"
#include "status/core/mtainfo.h"
#include "threads/context.h"
#include "threads/pool.h"

using namespace SlotTest;
using Status::Pipe;
using Tavolen::JSON::Value;

namespace {

struct NoLimits : Smtp::Handler {
    void onOutOfConnections(Smtp::Connections*, bool, bool) override {}
    void onConnectionsAvailable(Smtp::Connections*, bool, bool) override {}
};

// slotsink.py on port 25 of one address; stopped by closing its standard input
class Sink {
public:
    Sink(std::string address, std::vector<std::string> const& options) : address_(std::move(address)) {
        log_ = dir_.file("sink.log");
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::string script = std::string(POSTVANE_SOURCE_DIR) + "/tests/status/slotsink.py";
            std::vector<char const*> argv{"python3", script.c_str(), address_.c_str(), log_.c_str()};
            for (auto const& option : options) argv.push_back(option.c_str());
            argv.push_back(nullptr);
            ::execv("/usr/bin/python3", const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        pollfd p{output_, POLLIN, 0};
        char buffer[64] = {};
        ready_ = ::poll(&p, 1, 30000) == 1 && ::read(output_, buffer, sizeof buffer - 1) > 0 &&
                 std::string(buffer).rfind("ready", 0) == 0;
    }
    ~Sink() {
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }

    // when the first connection from the peer came
    double connected(std::string const& peer) const {
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) {
            Value entry = Tavolen::JSON::Parsed(line).value();
            if (entry["event"].str() == "connect" && entry["peer"].str() == peer) return entry["time"].floating();
        }
        return 0;
    }

    // the events of one peer: "connect" and the commands, in order
    std::vector<std::string> from(std::string const& peer) const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) {
            Value entry = Tavolen::JSON::Parsed(line).value();
            if (entry["event"].str() == "auth") lines.push_back("auth " + entry["login"].str());
            if (entry["peer"].str() != peer) continue;
            if (entry["event"].str() == "connect") lines.push_back("connect");
            else lines.push_back(entry["line"].str().substr(0, entry["line"].str().find(' ')));
        }
        return lines;
    }

    // the events of one peer once they are the expected ones (the sink logs a command after
    // the client sent it, maybe after the test read its log), or what it logged in ten seconds
    std::vector<std::string> from(std::string const& peer, std::vector<std::string> const& expected) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto lines = from(peer);
        while (lines != expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            lines = from(peer);
        }
        return lines;
    }

private:
    std::string address_;
    Testing::TempDir dir_;
    std::string log_;
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    bool ready_ = false;
};

using Lines = std::vector<std::string>;

// a message's deadline an hour from now, as the "maxdelivertime" member (a message that
// waits in a slot past its deadline is taken back: the running tree hands on none older)
std::string anHourAhead() {
    return std::string(R"(,"maxdelivertime":")") + Tavolen::Toolbox::DateTime(double(std::time(nullptr)) + 3600).sql() +
           "\"";
}

class Live : public ::testing::Test, public Tavolen::Event::TimerHandler {
protected:
    void SetUp() override {
        // the sinks listen on port 25
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        config = settings.read(
            {"--smtp-ip=127.0.0.1", "--smtp-port=" + std::to_string(Daemon::freePort()), "--smtp-threads=2"});
        pool = std::make_unique<Threads::Pool>(&loop, &connections, nullptr, *config, Database::emptySnapshot());
        node.setting.connection.connection_maxidletime = 1.0;
        node.onGone = [this] {
            if (node.count == 0) loop.stop();
        };
        route.counter = &connections;
    }
    void TearDown() override {
        if (!pool) return;
        pool.reset();
        EXPECT_EQ(connections.outgoing(), 0);
        EXPECT_EQ(node.count, 0);
        EXPECT_EQ(domain.inflight(), 0u);
    }

    // a slot of the route to the sink, handed to a worker, with messages waiting
    Pipe* open(std::vector<std::shared_ptr<Email::Message>> const& waiting, bool closeFirst = false, double when = 0) {
        auto mta = std::make_shared<Status::MtaInfo>(Tavolen::Dns::IpAddress("127.0.0.2"), Tavolen::Dns::Error(0));
        Email::Smarthost smarthost = waiting.front()->smarthost();
        auto* pipe = new Pipe(&route, &node, mta, when, Tavolen::Dns::Hostname("localhost", false), smarthost,
                              Status::Tags::of(waiting.front()->document()));
        route.pipes.add(pipe);
        for (auto const& message : waiting) pipe->add(Email::Deliverable(message, &domain));
        if (closeFirst) pipe->close();
        worker = pool->get();
        worker->transfer(pipe);
        return pipe;
    }
    // runs the main loop until the node has no slot left
    void run(double seconds = 60) {
        Tavolen::Event::TimerWatcher watchdog(&loop, this, seconds);
        loop.run();
        EXPECT_FALSE(hung) << "the slots did not end";
    }
    void onExpired() override {
        hung = true;
        loop.stop();
    }
    static Value result(std::shared_ptr<Email::Message> const& message, int index = 0) {
        return message->results().value().get(index);
    }

    Tavolen::Event::ThreadLoop loop;
    NoLimits limits;
    Smtp::Connections connections{&loop, 1000, 1000, 1000, &limits};
    Settings settings;
    std::unique_ptr<Config::File> config;
    std::unique_ptr<Threads::Pool> pool;
    Messages messages;
    Domain domain{"localhost"};
    Node node;
    bool hung = false;
    Route route{"127.0.68.1"};
    // the worker of the last slot opened
    Threads::Context* worker = nullptr;
};

} // namespace

TEST_F(Live, ConnectsFromTheSendingAddressDeliversReusesAndClosesWhenIdle) {
    Sink sink("127.0.68.1", {});
    ASSERT_TRUE(sink.ready());
    auto first = messages.make(), second = messages.make();
    open({first, second});
    run();
    EXPECT_EQ(route.events, (Lines{"connected", "idle", "delivered 1", "idle", "delivered 1", "idle", "lost"}));
    Lines expected{"connect", "EHLO", "MAIL", "RCPT", "DATA", "MAIL", "RCPT", "DATA", "QUIT"};
    EXPECT_EQ(sink.from("127.0.0.2", expected), expected);
    for (auto const& message : {first, second}) {
        Value success = result(message);
        EXPECT_EQ(success["code"].numeric(), 250);
        EXPECT_EQ(success["result"].str(), "accepted");
        EXPECT_EQ(success["from"].str(), "127.0.0.2");
        EXPECT_EQ(success["to"].str(), "127.0.68.1");
        EXPECT_TRUE(success.contains("dsn"));
    }
    EXPECT_EQ(result(second)["messages"].numeric(), 2);
    EXPECT_TRUE(domain.requeued.empty());
}

TEST_F(Live, ClosedBeforeItsWorkerWokeItNeverConnects) {
    Sink sink("127.0.68.2", {});
    ASSERT_TRUE(sink.ready());
    route.to("127.0.68.2");
    auto message = messages.make();
    open({message}, true);
    run();
    EXPECT_TRUE(route.events.empty());
    // the sink's own start-up probe is the only connection it saw
    EXPECT_TRUE(sink.from("127.0.0.2").empty());
    ASSERT_EQ(domain.requeued.size(), 1u);
    EXPECT_TRUE(domain.requeued[0].second);
}

TEST_F(Live, RefusedRecipientFailsWithItsStatus) {
    Sink sink("127.0.68.3", {"--rcpt", "550 5.1.1 No such user"});
    ASSERT_TRUE(sink.ready());
    route.to("127.0.68.3");
    auto message = messages.make();
    open({message});
    run();
    EXPECT_EQ(route.events, (Lines{"connected", "idle", "error rcptto", "idle", "lost"}));
    Value failure = result(message);
    EXPECT_EQ(failure["state"].str(), "rcptto");
    EXPECT_EQ(failure["code"].numeric(), 550);
    EXPECT_EQ(failure["status"].str(), "5.1.1");
    EXPECT_EQ(failure["patterns-triggered"].str(), "[ ]");
    // failed for good: nothing goes back to the domain
    EXPECT_TRUE(domain.requeued.empty());
    ASSERT_EQ(route.failures.size(), 1u);
    EXPECT_EQ(route.failures[0]->get("code").numeric(), 550);
    Lines expected{"connect", "EHLO", "MAIL", "RCPT", "RSET", "QUIT"};
    EXPECT_EQ(sink.from("127.0.0.2", expected), expected);
}

TEST_F(Live, StartTlsGivesCipherAndCertificate) {
    std::string dir = Testing::fixtureDir("tlscerts");
    if (dir.empty()) GTEST_SKIP() << "needs the tlscerts fixture";
    Sink sink("127.0.68.4", {"--tls", dir + "/server.crt", dir + "/server.key"});
    ASSERT_TRUE(sink.ready());
    route.to("127.0.68.4");
    auto message = messages.make();
    std::vector<bool> usable;
    auto required = Email::Deliverable(messages.make(R"(,"security":"required")"), &domain);
    route.idle = [&](Pipe* pipe) {
        Capacity::Connection never(node.setting.connection);
        never.security = Capacity::Security(Capacity::Security::NEVER);
        usable = {pipe->usable(required, node.setting.connection, false), pipe->usable(required, never, false)};
        if (auto next = pipe->take()) pipe->send(next, pipe->tags(), 0);
    };
    open({message});
    run();
    required = Email::Deliverable();
    EXPECT_EQ(route.events.at(0), "connected starttls certificate cipher");
    EXPECT_EQ(usable, (std::vector<bool>{true, false}));
    EXPECT_EQ(route.seconds, 600);
    ASSERT_TRUE(route.certificate && route.cipher);

    std::string file = dir + "/server.crt";
    auto openssl = [&file](char const* what) {
        return Testing::capture(std::string("openssl x509 -noout ") + what + " -in " + file);
    };
    auto sql = [](std::string text) {
        text = text.substr(text.find('=') + 1);
        std::tm fields{};
        strptime(text.c_str(), "%b %d %H:%M:%S %Y", &fields);
        Tavolen::Toolbox::DateTime date{double(timegm(&fields))};
        return std::string(date.sql());
    };
    Value certificate = route.certificate->json();
    EXPECT_EQ(certificate["notbefore"].str(), sql(openssl("-startdate")));
    EXPECT_EQ(certificate["notafter"].str(), sql(openssl("-enddate")));
    EXPECT_EQ(certificate["subject"]["common"].str(), "localhost");
    EXPECT_NE(openssl("-subject").find("CN = localhost"), std::string::npos);
    EXPECT_EQ(certificate["issuer"]["common"].str(), "Postvane Test CA");
    EXPECT_NE(openssl("-issuer").find("CN = Postvane Test CA"), std::string::npos);
    EXPECT_EQ(certificate["version"].numeric(), 3);
    Lines names;
    for (std::size_t i = 0; i < certificate["altnames"].size(); ++i) names.push_back(certificate["altnames"].get(int(i)).str());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Lines{"localhost", "mail.example.test"}));
    std::string listed = openssl("-ext subjectAltName");
    for (auto const& name : names) EXPECT_NE(listed.find("DNS:" + name), std::string::npos) << name;
    // the test CA is nobody's: the chain does not verify
    EXPECT_FALSE(certificate["verified"].boolean());
    EXPECT_FALSE(certificate["secure"].boolean());

    Value cipher = route.cipher->json();
    EXPECT_NE(cipher["name"].c_str(), nullptr);
    EXPECT_GT(cipher["bits"].numeric(), 0);
    EXPECT_EQ(cipher["version"].str().rfind("TLSv1", 0), 0u);
    EXPECT_TRUE(cipher["secure"].boolean());
    // the delivery carries them
    Value success = result(message);
    EXPECT_EQ(success["cipher"].str(), cipher.str());
    EXPECT_EQ(success["certificate"]["notafter"].str(), certificate["notafter"].str());
}

TEST_F(Live, ReuseLimitStartsANewSession) {
    Sink sink("127.0.68.5", {});
    ASSERT_TRUE(sink.ready());
    route.to("127.0.68.5");
    node.setting.connection.connection_maxmessages = 3;
    std::vector<std::shared_ptr<Email::Message>> all{messages.make(), messages.make(), messages.make(), messages.make()};
    // the message left over goes back to the domain, which opens the next slot for it
    domain.onRequeue = [this](std::shared_ptr<Email::Message> const& message, bool) { open({message}); };
    open(all);
    run();
    EXPECT_EQ(route.events, (Lines{"connected", "idle", "delivered 1", "idle", "delivered 1", "idle", "delivered 1",
                                   "lost", "connected", "idle", "delivered 1", "idle", "lost"}));
    Lines seen = sink.from("127.0.0.2");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "connect"), 2);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "MAIL"), 4);
    auto second = std::find(seen.begin() + 1, seen.end(), "connect");
    EXPECT_EQ(std::count(seen.begin(), second, "MAIL"), 3);
    for (auto const& message : all) EXPECT_EQ(result(message)["code"].numeric(), 250);
    EXPECT_EQ(result(all[3])["messages"].numeric(), 1);
}

TEST_F(Live, AuthenticationKeepsNoSecret) {
    Sink sink("127.0.68.6", {"--auth"});
    ASSERT_TRUE(sink.ready());
    route.to("127.0.68.6");
    auto message = messages.make(R"(,"smarthost":{"hostname":"localhost","port":25,"username":"user","password":"secret"})");
    open({message});
    run();
    Value success = result(message);
    EXPECT_EQ(success["code"].numeric(), 250);
    EXPECT_EQ(success["authentication"]["mechanism"].str(), "login");
    EXPECT_EQ(success["authentication"]["username"].str(), "user");
    EXPECT_EQ(message->results().value().str().find("secret"), std::string::npos);
    Lines seen = sink.from("127.0.0.2");
    EXPECT_NE(std::find(seen.begin(), seen.end(), "auth user"), seen.end());
}

TEST_F(Live, LostConnectionCrossingACloseIsReportedOnce) {
    Sink sink("127.0.68.7", {"--drop-mail"});
    ASSERT_TRUE(sink.ready());
    route.to("127.0.68.7");
    auto message = messages.make();
    route.idle = [](Pipe* pipe) {
        auto next = pipe->take();
        if (!next) return;
        pipe->send(next, pipe->tags(), 0);
        // the worker loses the connection meanwhile; the route closes the slot before
        // the main loop hears of it
        std::this_thread::sleep_for(std::chrono::seconds(2));
        pipe->close();
    };
    open({message});
    run();
    EXPECT_EQ(route.events, (Lines{"connected", "idle"}));
    // the attempt is recorded as lost and the message retried, not handed back twice
    EXPECT_EQ(result(message)["state"].str(), "mailfrom");
    EXPECT_TRUE(domain.requeued.empty());
}

// the reports without the slot's "busy" ones, deliveries told apart summed
Lines told(Lines const& events) {
    Lines out;
    for (auto const& event : events) {
        if (event == "busy") continue;
        if (event.rfind("delivered ", 0) == 0 && !out.empty() && out.back().rfind("delivered ", 0) == 0) {
            out.back() = "delivered " + std::to_string(std::stol(out.back().substr(10)) + std::stol(event.substr(10)));
            continue;
        }
        out.push_back(event);
    }
    return out;
}

TEST_F(Live, MessagesAheadFollowEachOtherBehindTheContents) {
    // each message promised behind a content frees the place ahead, and the route
    // gives the next: six messages over one connection, each delivered once
    Sink sink("127.0.68.18", {"--pipelining"});
    ASSERT_TRUE(sink.ready());
    route.to("127.0.68.18");
    std::vector<std::shared_ptr<Email::Message>> all;
    for (int i = 0; i < 6; ++i) all.push_back(messages.make(anHourAhead()));
    auto give = [](Pipe* pipe) {
        if (!pipe->takesAhead()) return;
        if (auto more = pipe->take()) {
            EXPECT_TRUE(pipe->ahead(more, pipe->tags(), 0));
        }
    };
    route.idle = [&](Pipe* pipe) {
        auto next = pipe->take();
        if (!next) return;
        ASSERT_TRUE(pipe->send(next, pipe->tags(), 0));
        give(pipe);
    };
    route.busy = give;
    open(all);
    run();
    // the slot may go idle between two of them when the next one is not given in time (a
    // slow main loop): it is then sent from there, over the same connection
    Lines events = told(route.events);
    long delivered = 0;
    for (auto const& event : events)
        if (event.rfind("delivered ", 0) == 0) delivered += std::stol(event.substr(10));
    EXPECT_EQ(delivered, 6) << ::testing::PrintToString(route.events);
    ASSERT_GE(events.size(), 3u) << ::testing::PrintToString(route.events);
    EXPECT_EQ(Lines(events.begin(), events.begin() + 2), (Lines{"connected", "idle"}));
    EXPECT_EQ(events.back(), "lost");
    EXPECT_EQ(std::count(events.begin(), events.end(), "connected"), 1);
    Lines seen = sink.from("127.0.0.2");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "connect"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "MAIL"), 6);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "CONTENT"), 6);
    for (auto const& message : all) {
        ASSERT_EQ(message->results().value().size(), 1u);
        EXPECT_EQ(result(message)["code"].numeric(), 250);
    }
    EXPECT_TRUE(domain.requeued.empty());
}

TEST_F(Live, MessageAheadGoesOnWithoutTheMainLoop) {
    // the first message is sent and the second given ahead: the worker goes on with it
    // while the main loop is held; one beyond the connection's message limit is refused
    // (it waits in the slot and goes back with it), one released (a pause) never goes,
    // one behind a failed delivery goes back to its domain. To a server with PIPELINING
    // (and no SIZE) its commands go behind the first content: after a refused content
    // the connection ends there, without RSET, and it goes back to its domain unsent.
    struct Case {
        char const* name;
        char const* address;
        std::vector<std::string> options;
        int maxmessages;
        bool release;
        bool taken;
        Lines events;
        long mails;  // -1: the sink may not get to read the commands behind the content
        std::vector<bool> requeued;
        Lines commands;  // what the sink heard, when checked
    } cases[] = {
        // (the sink holds its 354 back, so that the message is ahead before the first
        // delivery can end, however late this loop gets to hand it over)
        {"goes on", "127.0.68.12", {"--wait-data", "0.5"}, 0, false, true,
         {"connected", "idle", "delivered 2", "idle", "lost"}, 2, {}, {}},
        {"message limit", "127.0.68.13", {}, 1, false, false, {"connected", "idle", "delivered 1", "lost"}, 1, {true}, {}},
        {"released", "127.0.68.14", {}, 0, true, true, {"connected", "idle", "delivered 1", "idle", "lost"}, 1, {}, {}},
        {"after a failure", "127.0.68.15", {"--rcpt", "550 5.1.1 No such user"}, 0, false, true,
         {"connected", "idle", "error rcptto", "idle", "lost"}, 1, {false}, {}},
        {"goes on, pipelined", "127.0.68.16", {"--pipelining", "--wait-data", "0.5"}, 0, false, true,
         {"connected", "idle", "delivered 2", "idle", "lost"}, 2, {},
         {"connect", "EHLO", "MAIL", "RCPT", "DATA", "CONTENT", "MAIL", "RCPT", "DATA", "CONTENT", "QUIT"}},
        // (the sink holds its 354 back, so the message is ahead when the content goes)
        {"behind a refused content", "127.0.68.17",
         {"--pipelining", "--wait-data", "0.5", "--data", "554 5.7.1 Rejected"}, 0, false, true,
         {"connected", "idle", "error message", "lost"}, -1, {true}, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Sink sink(c.address, c.options);
        ASSERT_TRUE(sink.ready());
        route.to(c.address);
        route.events.clear();
        domain.requeued.clear();
        node.setting.connection.connection_maxmessages = c.maxmessages;
        // the spare outlives the slot: the recording source hears its end on this thread
        auto first = messages.make(anHourAhead()), second = messages.make(anHourAhead()),
             spare = messages.make(anHourAhead());
        route.idle = [&](Pipe* pipe) {
            auto next = pipe->take();
            if (!next) return;
            ASSERT_TRUE(pipe->send(next, pipe->tags(), 0));
            auto more = pipe->take();
            EXPECT_EQ(pipe->ahead(more, pipe->tags(), 0), c.taken);
            // one at a time
            EXPECT_FALSE(pipe->ahead(Email::Deliverable(spare, &domain), pipe->tags(), 0));
            if (!c.taken) pipe->add(more);
            if (c.release) pipe->release();
            if (std::string(c.name) != "goes on") return;
            Lines expected{"connect", "EHLO", "MAIL", "RCPT", "DATA", "MAIL", "RCPT", "DATA"};
            EXPECT_EQ(sink.from("127.0.0.2", expected), expected);
        };
        open({first, second});
        run();
        // the main loop may hear of the second delivery apart, after the slot went on
        // (or promised the message ahead): only what happened counts, not how it was told
        EXPECT_EQ(told(route.events), c.events);
        Lines seen = c.commands.empty() ? sink.from("127.0.0.2") : sink.from("127.0.0.2", c.commands);
        if (c.mails >= 0) {
            EXPECT_EQ(std::count(seen.begin(), seen.end(), "MAIL"), c.mails);
        } else {
            // the connection ends right after the refusal: the server may drop what it
            // had not read yet, but never gets a second content, an RSET or a QUIT
            EXPECT_EQ(std::count(seen.begin(), seen.end(), "CONTENT"), 1) << ::testing::PrintToString(seen);
            EXPECT_EQ(std::count(seen.begin(), seen.end(), "RSET"), 0);
            EXPECT_EQ(std::count(seen.begin(), seen.end(), "QUIT"), 0);
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "connect"), 1);
        if (!c.commands.empty()) {
            EXPECT_EQ(seen, c.commands);
        }
        ASSERT_EQ(domain.requeued.size(), c.requeued.size());
        for (std::size_t i = 0; i < c.requeued.size(); ++i) {
            EXPECT_EQ(domain.requeued[i].first, second);
            EXPECT_EQ(domain.requeued[i].second, c.requeued[i]);
        }
        EXPECT_EQ(second->results().value().size(), std::size_t(c.events[2] == "delivered 2" ? 1 : 0));
        EXPECT_EQ(domain.inflight(), 0u);
    }
}

TEST_F(Live, IdleReportHeardAfterTheNextHandOverLeavesThatMessageWithTheWorker) {
    // The worker tells of the end of a delivery twice in a row when it went on with the
    // message ahead and ended that one too before this loop read the first report: the
    // first report then already finds it idle, and this loop hands it the next message.
    // The second report comes after that hand-over. It must not take the message back to
    // its domain while the worker delivers it (it went twice, once with the result of
    // another message, which was acknowledged unsent). Here the second report is queued
    // on the worker before the hand-over, as the crossing leaves it.
    Sink sink("127.0.68.19", {});
    ASSERT_TRUE(sink.ready());
    route.to("127.0.68.19");
    auto first = messages.make(), second = messages.make();
    int idles = 0;
    route.idle = [&](Pipe* pipe) {
        auto next = pipe->take();
        if (!next) return;
        if (++idles == 2) {
            Smtp::Sender* side = pipe;
            worker->transfer(new Threads::Function([side] { side->onReusable(nullptr); }));
        }
        ASSERT_TRUE(pipe->send(next, pipe->tags(), 0));
    };
    open({first, second});
    run();
    EXPECT_TRUE(domain.requeued.empty()) << ::testing::PrintToString(route.events);
    Lines expected{"connect", "EHLO", "MAIL", "RCPT", "DATA", "MAIL", "RCPT", "DATA", "QUIT"};
    EXPECT_EQ(sink.from("127.0.0.2", expected), expected);
    for (auto const& message : {first, second}) {
        ASSERT_EQ(message->results().value().size(), 1u);
        EXPECT_EQ(result(message)["code"].numeric(), 250);
    }
}

TEST_F(Live, ConnectsNoEarlierThanItsTime) {
    Sink sink("127.0.68.8", {});
    ASSERT_TRUE(sink.ready());
    route.to("127.0.68.8");
    auto message = messages.make();
    double start = loop.now();
    open({message}, false, start + 1.5);
    run();
    EXPECT_GE(sink.connected("127.0.0.2") - start, 1.4);
    EXPECT_EQ(result(message)["code"].numeric(), 250);
}

// Nothing is begun for a message once its deadline has passed while it waited in a slot:
// handed to the idle connection for a later time, it goes back to its domain at its
// deadline instead of going out then; waiting for a connection that begins later, no
// connection is opened for it.
TEST_F(Live, NothingBegunForAMessagePastItsDeadline) {
    Sink sink("127.0.68.12", {});
    ASSERT_TRUE(sink.ready());
    route.to("127.0.68.12");
    struct Case {
        char const* name;
        double connectIn, sendIn;  // seconds from now (0: at once)
        Lines commands;            // what the sink hears
    } const cases[] = {
        {"waiting for a later connection", 2.5, 0, {}},
        {"handed over for a later time", 0, 30, {"connect", "EHLO", "QUIT"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        route.events.clear();
        domain.requeued.clear();
        // its deadline within the next second or two (dates have whole seconds)
        auto message = messages.make(std::string(R"(,"maxdelivertime":")") +
                                     Tavolen::Toolbox::DateTime(double(std::time(nullptr)) + 1).sql() + "\"");
        route.idle = [&c](Pipe* pipe) {
            if (auto next = pipe->take()) pipe->send(next, pipe->tags(), Status::Clock::steady() + c.sendIn);
        };
        auto start = std::chrono::steady_clock::now();
        open({message}, false, c.connectIn > 0 ? Status::Clock::steady() + c.connectIn : 0);
        run(40);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
        ASSERT_EQ(domain.requeued.size(), 1u);
        EXPECT_EQ(domain.requeued[0].first, message);
        EXPECT_EQ(message->results().value().size(), 0u);
        EXPECT_EQ(sink.from("127.0.0.2", c.commands), c.commands);
    }
}

TEST_F(Live, RefusalAtTheReuseLimitClosesInsteadOfResetting) {
    Sink sink("127.0.68.9", {"--rcpt", "550 5.1.1 No such user"});
    ASSERT_TRUE(sink.ready());
    route.to("127.0.68.9");
    node.setting.connection.connection_maxmessages = 1;
    auto message = messages.make();
    open({message});
    run();
    EXPECT_EQ(route.events, (Lines{"connected", "idle", "error rcptto", "lost"}));
    Lines expected{"connect", "EHLO", "MAIL", "RCPT", "QUIT"};
    EXPECT_EQ(sink.from("127.0.0.2", expected), expected);
}

TEST_F(Live, RefusedConnectionFailsTheFirstWaitingMessage) {
    // nothing listens there
    route.to("127.0.68.10");
    // before their deadline (after it, a failure no longer moves on: see below)
    std::string later = std::string(R"(,"maxdelivertime":")") +
                        Tavolen::Toolbox::DateTime(double(std::time(nullptr)) + 3600).sql() + "\"";
    auto first = messages.make(later), second = messages.make(later);
    open({first, second});
    run();
    EXPECT_EQ(route.events, (Lines{"error connect", "lost"}));
    Value failure = result(first);
    EXPECT_EQ(failure["state"].str(), "connect");
    EXPECT_EQ(failure["from"].str(), "127.0.0.2");
    // a refused connection moves on to the next server: both go back to their domain,
    // the first with the attempt recorded
    EXPECT_EQ(second->results().value().size(), 0u);
    ASSERT_EQ(domain.requeued.size(), 2u);
    EXPECT_EQ(domain.requeued[0].first, first);
    EXPECT_EQ(domain.requeued[1].first, second);
    EXPECT_TRUE(domain.requeued[0].second && domain.requeued[1].second);
}

// Past its deadline a failure that would move on to the next server ends the attempt: the
// message goes to the retry decision (and so to its final result) instead of the next
// sending address or exchanger, each of which would hold it a little longer.
TEST_F(Live, RefusedConnectionAfterTheDeadlineMovesOnToNoOtherServer) {
    route.to("127.0.68.10");
    // the second's later deadline has the slot connect at all
    auto first = messages.make(R"(,"maxdelivertime":"2023-11-14 22:13:20")"), second = messages.make(anHourAhead());
    ASSERT_LT(first->deadline(), double(std::time(nullptr)));
    open({first, second});
    run();
    EXPECT_EQ(route.events, (Lines{"error connect", "lost"}));
    EXPECT_EQ(result(first)["state"].str(), "connect");
    // handed on, not back to its domain; the second goes back untouched
    ASSERT_EQ(domain.requeued.size(), 1u);
    EXPECT_EQ(domain.requeued[0].first, second);
    EXPECT_FALSE(messages.handler.calls.empty());
}

namespace {

// a snapshot whose capacity part knows one flood response: "slow down" as a substring
std::shared_ptr<Database::Snapshot> floodSnapshot(Testing::TempDir const& dir) {
    std::string dsn = "sqlite://" + dir.path() + "/flood.db";
    {
        Database::Tables schema{Tavolen::Sql::Dsn(dsn)};
        using Action = Database::Tables::Action;
        EXPECT_TRUE(schema.processCapacity(Action::create) && schema.processCapacityRules(Action::create) &&
                    schema.processCapacitySchedules(Action::create) && schema.processCapacitySchedulesRules(Action::create) &&
                    schema.processCapacitySchedulesSteps(Action::create) &&
                    schema.processCapacitySchedulesStates(Action::create) && schema.processFloodResponses(Action::create));
    }
    Tavolen::Sql::Connection connection{Tavolen::Sql::Dsn(dsn)};
    connection.query("insert into flood_responses (type, pattern, name) values ('substr', 'slow down', 'slow')");
    Database::Holder<Local::Addresses> a;
    Database::Holder<DKIM::Settings> b;
    Database::Holder<Local::DNS> c;
    Database::Holder<Capacity::Settings> d(std::make_shared<Capacity::Settings const>(&connection));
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

} // namespace

TEST_F(Live, FloodReplyReachesTheNode) {
    Sink sink("127.0.68.11", {"--mail", "421 4.7.0 slow down please"});
    ASSERT_TRUE(sink.ready());
    route.to("127.0.68.11");
    Testing::TempDir dir;
    pool->assign(floodSnapshot(dir));
    auto message = messages.make();
    open({message});
    run();
    EXPECT_EQ(node.reductions, (Lines{"1 421 4.7.0 slow down please"}));
    ASSERT_FALSE(route.events.empty());
    EXPECT_NE(std::find(route.events.begin(), route.events.end(), "error mailfrom"), route.events.end());
    EXPECT_EQ(result(message)["code"].numeric(), 421);
}
