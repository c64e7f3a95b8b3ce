// The resolver core with remote and local lookups against a scripted name
// server on loopback: matching, attempts, rotation, time-outs, TCP fallback,
// capacity, cancelling and handlers that destroy the context.
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "dns/core/context.h"
#include "dns/core/message.h"
#include "dns/core/socket.h"
#include "fixture.h"
#include "loglines.h"
#include "responder.h"

using Testing::Responder;
using namespace Testing::Wire;

namespace {

// Members are destroyed in reverse order, so the context goes before the event adapter and the
// loop that it works on. The context sits behind a pointer because some tests replace it or
// destroy it in the middle of a run.
struct Harness : Tavolen::Event::TimerHandler {
    Tavolen::Event::ThreadLoop loop;
    DNS::LibEv libev{loop.loop()};
    std::unique_ptr<DNS::Context> context = std::make_unique<DNS::Context>(&libev, false);
    bool limited = false;

    // Short times keep silent cases quick: attempts at 0 and 0.2 seconds and a time-out 0.3 after
    // the last end a lookup after about half a second, well inside the default limit of run().
    Harness() {
        context->interval(0.2);
        context->timeout(0.3);
        context->attempts(2);
    }
    void servers(std::vector<std::string> const& addresses) {
        std::vector<DNS::Ip> list;
        for (auto const& address : addresses) list.emplace_back(address.c_str());
        context->nameservers(list);
    }
    // runs the loop until a handler stops it; false when the limit came first
    bool run(double limit = 5.0) {
        // Cleared on each call, so one harness can run several times. Tests often run again after
        // the result, just to show that nothing more arrives; there the limit is expected and the
        // return value ignored.
        limited = false;
        Tavolen::Event::TimerWatcher guard(&loop, this, limit);
        loop.run();
        return !limited;
    }
    void onExpired() override {
        limited = true;
        loop.stop();
    }
};

// Counts how lookups end. Each of the four callbacks raises its own counter and then calls
// final(), so finals is the sum of the four.
struct Recorder : DNS::Handler {
    Harness* harness;
    int finals = 0, resolved = 0, failures = 0, timeouts = 0, cancelled = 0;
    // Stays -1 as long as no failure is reported, which tests use to tell "no failure" from any
    // real code.
    int rcode = -1;
    std::vector<DNS::Ip> ips;
    std::size_t txt = 0;
    double time = 0;
    // A test sets inside around its calls of query(); a final that comes during that time is
    // remembered in calledInside.
    bool inside = false, calledInside = false;
    // finals after which the loop stops
    int stopAfter = 1;
    std::function<void()> onFinal;

    explicit Recorder(Harness* h) : harness(h) {}
    // The count and the time are set before onFinal, so the hook sees this final included. Nothing
    // of the DNS context is touched after the hook, which lets the hook destroy it.
    void final() {
        ++finals;
        time = Testing::now();
        if (inside) calledInside = true;
        if (onFinal) onFinal();
        // Compared for equality after counting, so a stopAfter of 0 never matches and leaves the
        // stopping to another recorder, to a hook or to the limit.
        if (finals == stopAfter) harness->loop.stop();
    }
    void onResolved(DNS::Operation const*, DNS::Response const& response) override {
        ++resolved;
        // Looks at the answer section alone. Records of other types, such as a CNAME on the way to
        // an address, are passed over; TXT records add their size.
        for (std::size_t i = 0; i < response.records(ns_s_an); ++i) {
            DNS::Answer answer(response, i);
            if (answer.type() == ns_t_a || answer.type() == ns_t_aaaa) ips.push_back(DNS::extract(answer));
            if (answer.type() == ns_t_txt) txt += answer.size();
        }
        final();
    }
    void onFailure(DNS::Operation const*, int code) override {
        ++failures;
        rcode = code;
        final();
    }
    void onTimeout(DNS::Operation const*) override {
        ++timeouts;
        final();
    }
    void onCancelled(DNS::Operation const*) override {
        ++cancelled;
        final();
    }
};

// Builds a reply that differs from the default one in its addresses only.
Reply addresses(std::vector<std::string> list) {
    Reply reply;
    reply.addresses = std::move(list);
    return reply;
}

} // namespace

TEST(Resolver, IgnoresAnswersWithWrongIdSenderOrQuestion) {
    Harness h;
    Responder server(&h.loop, "127.53.0.1");
    server.script = [](Responder& r, Responder::Query const& q) {
        Reply wrongId = addresses({"192.0.2.66"});
        // The identifier is the first two bytes, high byte first. Adding one makes it wrong for
        // certain, and the mask wraps 0xffff to 0.
        wrongId.id = ((q.bytes[0] << 8 | q.bytes[1]) + 1) & 0xffff;
        r.reply(q, answer(q.bytes, wrongId));
        // Identifier and question are right here; only the sending address differs from the server
        // that was asked.
        r.replyFrom("127.53.1.1", q, answer(q.bytes, addresses({"192.0.2.67"})));
        Reply otherQuestion = addresses({"192.0.2.68"});
        otherQuestion.question = "other.example";
        r.reply(q, answer(q.bytes, otherQuestion));
        // The good answer goes last, and each bad one carries an address of its own, so a wrongly
        // accepted reply would show up by its address below.
        r.reply(q, answer(q.bytes, addresses({"192.0.2.1"})));
    };
    h.servers({server.address()});
    Recorder recorder(&h);
    ASSERT_NE(h.context->query("www.example", ns_t_a, DNS::Bits(0), &recorder), nullptr);
    ASSERT_TRUE(h.run());
    EXPECT_EQ(recorder.resolved, 1);
    EXPECT_EQ(recorder.ips, std::vector<DNS::Ip>{DNS::Ip("192.0.2.1")});
    // A single datagram query shows that the bad replies did not set off another attempt either.
    EXPECT_EQ(server.count(false), 1u);
    // nothing more arrives for the finished lookup
    h.run(0.3);
    EXPECT_EQ(recorder.finals, 1);
}

TEST(Resolver, AttemptScheduleOverTwoSilentServersThenOneTimeout) {
    Harness h;
    Responder first(&h.loop, "127.53.0.2"), second(&h.loop, "127.53.0.3");
    h.servers({first.address(), second.address()});
    // Three attempts over two servers force the walk to come round to the first one again.
    h.context->attempts(3);
    // a time-out far longer than the interval, so that each wait shows which of them
    // it was, with bounds that hold on a slow machine
    h.context->timeout(1.5);
    int failures = 0, code = -1;
    double start = Testing::now(), failed = 0;
    // This form of query() takes two functions in place of a handler. There is none for time-outs,
    // so a silent lookup has to end in the failure function.
    auto* operation = h.context->query(
        "silent.example", ns_t_a, DNS::Bits(0), [](DNS::Operation const*, DNS::Response const&) { ADD_FAILURE(); },
        [&](DNS::Operation const*, int rcode) {
            ++failures;
            code = rcode;
            failed = Testing::now();
            h.loop.stop();
        });
    ASSERT_NE(operation, nullptr);
    // By plan the sends come at 0, 0.2 and 0.4 seconds and the failure at 1.9; the wide limit is
    // for slow machines.
    ASSERT_TRUE(h.run(30.0));
    // Runs on after the failure, so that a second report would be counted.
    h.run(0.4);
    EXPECT_EQ(failures, 1);
    // A time-out reaches the failure function as SERVFAIL, code 2.
    EXPECT_EQ(code, 2);
    // first, second, first again, one interval apart; time-out one timeout after the last
    ASSERT_EQ(first.queries().size(), 2u);
    ASSERT_EQ(second.queries().size(), 1u);
    // Three sends and the failure, in the order in which they should happen, so that neighbours
    // can be subtracted.
    double const times[] = {first.queries()[0].time, second.queries()[0].time, first.queries()[1].time, failed};
    EXPECT_LT(times[0] - start, 1.2) << "the first attempt goes at once";
    for (int i = 1; i < 3; ++i) {
        // The lower bound of 0.15 lets a timer of 0.2 fire slightly early. The upper bound of 1.2
        // stays under the time-out of 1.5, so a wait of the wrong kind cannot pass.
        EXPECT_GE(times[i] - times[i - 1], 0.15) << "attempt " << i << " waits the interval";
        EXPECT_LT(times[i] - times[i - 1], 1.2) << "attempt " << i << " waits the interval, not the time-out";
    }
    EXPECT_GE(times[3] - times[2], 1.4) << "the failure comes one time-out after the last attempt";
    // The same bytes include the same identifier.
    EXPECT_EQ(first.queries()[0].bytes, second.queries()[0].bytes) << "every attempt sends the same query";
}

// Name servers that answer nothing hold every delivery that needs them: the process log
// says so once, naming them, and not again for each lookup of the next minute.
TEST(Resolver, SilentNameServersAreWarnedOfOnceAMinute) {
    // Set up before the first lookup, so that no warning is missed.
    Testing::LogLines warnings(Tavolen::Logging::warning);
    Harness h;
    Responder silent(&h.loop, "127.53.0.30");
    h.servers({silent.address()});
    h.context->attempts(1);
    h.context->interval(0.1);
    h.context->timeout(0.1);
    Recorder recorder(&h);
    recorder.stopAfter = 3;
    // Three different names make three separate lookups, all timing out at nearly the same moment.
    for (int i = 0; i < 3; ++i)
        h.context->query(("quiet" + std::to_string(i) + ".example").c_str(), ns_t_a, DNS::Bits(0), &recorder);
    ASSERT_TRUE(h.run());
    EXPECT_EQ(recorder.timeouts, 3);
    auto said = warnings.with("No name server answered");
    ASSERT_EQ(said.size(), 1u);
    // The line is expected to speak of 1 lookup although three time out: it is written at the
    // first, and the others fall into the same minute.
    EXPECT_NE(said[0].find("No name server answered 1 lookup (name servers: 127.53.0.30)"), std::string::npos)
        << said[0];
    // an answered lookup says nothing
    Responder answering(&h.loop, "127.53.0.31");
    answering.script = [](Responder& r, Responder::Query const& q) {
        r.reply(q, answer(q.bytes, addresses({"192.0.2.31"})));
    };
    h.servers({answering.address()});
    Recorder second(&h);
    second.stopAfter = 1;
    h.context->query("loud.example", ns_t_a, DNS::Bits(0), &second);
    ASSERT_TRUE(h.run());
    EXPECT_EQ(second.timeouts, 0);
    // Still the one line from the silent server; the answered lookup has added none.
    EXPECT_EQ(warnings.with("No name server answered").size(), 1u);
}

// A server that fails, refuses or cannot read the question may answer with the header
// alone. That is its answer: the lookup fails at once with its code (not at the time-out),
// the log says what the server answered and not that none did. A header alone with any
// other code, or with records, is not taken for the query's answer.
TEST(Resolver, HeaderOnlyFailureIsTheServersAnswer) {
    // flags3 is the fourth byte of the header: its top bit says that recursion is available and
    // its low four bits are the response code. So 0x82 is code 2 and 0x83 is code 3, NXDOMAIN. The
    // next three numbers are the expected results, with -1 where no failure is reported. A null
    // text marks the replies that have to be ignored, so that the lookup times out.
    struct Case {
        unsigned char flags3;
        unsigned int answers;
        int failures, rcode, timeouts;
        char const* said;
    } const cases[] = {
        {0x82, 0, 1, 2, 0, "(the last: 127.53.0.32 answered SERVFAIL, rcode 2)"},
        {0x85, 0, 1, 5, 0, "(the last: 127.53.0.32 answered REFUSED, rcode 5)"},
        {0x81, 0, 1, 1, 0, "(the last: 127.53.0.32 answered FORMERR, rcode 1)"},
        // could end a name for good: only with the question
        {0x83, 0, 0, -1, 1, nullptr},
        {0x80, 0, 0, -1, 1, nullptr},
        {0x82, 1, 0, -1, 1, nullptr},
    };
    for (auto const& c : cases) {
        // Log capture, harness and server are new for each case, so each count below belongs to
        // one reply.
        Testing::LogLines warnings(Tavolen::Logging::warning);
        Harness h;
        Responder server(&h.loop, "127.53.0.32");
        server.script = [&c](Responder& r, Responder::Query const& q) {
            // Copies the identifier of the query and states 0 questions, so nothing but the
            // identifier and the sender ties the reply to the lookup.
            Bytes bytes = header(unsigned(q.bytes[0] << 8 | q.bytes[1]), 0x81, c.flags3, 0, c.answers, 0, 0);
            // Appends a real record where the header announces one, to keep the message well
            // formed.
            if (c.answers) record(bytes, "bare.example", ns_t_a, 60, Bytes{192, 0, 2, 9});
            r.reply(q, bytes);
        };
        h.servers({server.address()});
        // With two attempts 0.2 apart, an ignored reply now leads to a time-out after about 1.2
        // seconds, clearly apart from the 0.5 allowed for an accepted one.
        h.context->timeout(1.0);
        Recorder recorder(&h);
        double start = Testing::now();
        h.context->query("bare.example", ns_t_a, DNS::Bits(0), &recorder);
        ASSERT_TRUE(h.run()) << int(c.flags3);
        EXPECT_EQ(recorder.failures, c.failures) << int(c.flags3);
        EXPECT_EQ(recorder.rcode, c.rcode) << int(c.flags3);
        EXPECT_EQ(recorder.timeouts, c.timeouts) << int(c.flags3);
        EXPECT_EQ(recorder.resolved, 0) << int(c.flags3);
        // The ignored replies are done here; what follows concerns the accepted failures.
        if (!c.said) continue;
        EXPECT_LT(recorder.time - start, 0.5) << "the answer ends the lookup, not the time-out";
        EXPECT_TRUE(warnings.with("No name server answered").empty()) << int(c.flags3);
        auto said = warnings.with("answered 1 lookup with a failure");
        ASSERT_EQ(said.size(), 1u) << int(c.flags3);
        EXPECT_NE(said[0].find(c.said), std::string::npos) << said[0];
    }
}

TEST(Resolver, RotationStartsAtRandomOffsetAndWalksTheList) {
    Harness h;
    Responder a(&h.loop, "127.53.0.4", false), b(&h.loop, "127.53.0.5", false), c(&h.loop, "127.53.0.6", false);
    std::vector<Responder*> servers = {&a, &b, &c};
    h.servers({a.address(), b.address(), c.address()});
    h.context->rotate(true);
    h.context->attempts(2);
    h.context->interval(0.1);
    h.context->timeout(0.1);
    // Draws the random numbers ahead of time and then seeds again, so that the context gets the
    // same three. This holds only while each lookup takes exactly one number from std::rand(), in
    // the order of the query() calls, and nothing else draws in between.
    std::srand(7);
    std::vector<int> offsets = {std::rand(), std::rand(), std::rand()};
    std::srand(7);
    Recorder recorder(&h);
    recorder.stopAfter = 3;
    for (int i = 0; i < 3; ++i)
        h.context->query(("n" + std::to_string(i) + ".example").c_str(), ns_t_a, DNS::Bits(0), &recorder);
    ASSERT_TRUE(h.run());
    EXPECT_EQ(recorder.timeouts, 3);
    for (int i = 0; i < 3; ++i) {
        std::string name = "n" + std::to_string(i) + ".example";
        for (unsigned attempt = 0; attempt < 2; ++attempt) {
            // The offset picks the first server and each attempt moves one on. An offset of 7
            // gives 7 % 3 = 1, the second server, then 8 % 3 = 2, the third.
            Responder* expected = servers[(unsigned(offsets[std::size_t(i)]) + attempt) % 3];
            int seen = 0;
            // Counts by name, because the other lookups may ask the same server.
            for (auto const& query : expected->queries()) seen += query.name() == name;
            EXPECT_GE(seen, 1) << name << " attempt " << attempt;
        }
    }
}

TEST(Resolver, TruncatedAnswerIsAskedAgainOverTcp) {
    Harness h;
    Responder server(&h.loop, "127.53.0.7");
    server.script = [](Responder& r, Responder::Query const& q) {
        Reply reply = addresses({"192.0.2.7"});
        // Cut short over UDP and complete over TCP, with the same address in both.
        reply.truncated = !q.tcp;
        r.reply(q, answer(q.bytes, reply));
    };
    h.servers({server.address()});
    Recorder recorder(&h);
    h.context->query("big.example", ns_t_a, DNS::Bits(0), &recorder);
    ASSERT_TRUE(h.run());
    h.run(0.3);
    EXPECT_EQ(recorder.finals, 1);
    EXPECT_EQ(recorder.resolved, 1);
    // Exactly one address: had the truncated reply been delivered as well, there would be two.
    EXPECT_EQ(recorder.ips, std::vector<DNS::Ip>{DNS::Ip("192.0.2.7")});
    // No further datagram goes out while the TCP exchange is under way.
    EXPECT_EQ(server.count(false), 1u);
    EXPECT_EQ(server.count(true), 1u);
    // the connection is released once nobody uses it
    EXPECT_EQ(h.context->pool(4).connections(), 0u);
}

TEST(Resolver, AnswerCutAtTheReceiveBufferGoesToTcp) {
    Harness h;
    Responder server(&h.loop, "127.53.0.8");
    server.script = [](Responder& r, Responder::Query const& q) {
        Reply reply;
        reply.txt = 1300; // more than the 1200 bytes a datagram may bring, no TC bit
        r.reply(q, answer(q.bytes, reply));
    };
    h.servers({server.address()});
    Recorder recorder(&h);
    h.context->query("cut.example", ns_t_txt, DNS::Bits(0), &recorder);
    ASSERT_TRUE(h.run());
    EXPECT_EQ(recorder.resolved, 1);
    // More than the text itself, because each string in a TXT record has a length byte. At most
    // 255 bytes fit in one, so 1300 bytes need six strings and 1306 bytes in all. An answer cut at
    // the buffer would stay below this.
    EXPECT_GT(recorder.txt, 1300u);
    EXPECT_EQ(server.count(true), 1u);
}

TEST(Resolver, LostTcpConnectionsAreReplacedThenTheTruncatedAnswerIsReported) {
    Harness h;
    Responder server(&h.loop, "127.53.0.9");
    server.script = [](Responder& r, Responder::Query const& q) {
        if (!q.tcp) {
            Reply reply;
            reply.truncated = true;
            // The datagram reply has code 0 and no records; its truncation is what sends the
            // lookup on to TCP.
            return r.reply(q, answer(q.bytes, reply));
        }
        // half a length prefix, then the end of the stream
        r.raw(q, Bytes{0x00});
        r.close(q);
    };
    h.servers({server.address()});
    // Long enough that the repeated connections, and not the time-out, decide how the lookup ends.
    h.context->timeout(5);
    Recorder recorder(&h);
    h.context->query("lost.example", ns_t_a, DNS::Bits(0), &recorder);
    ASSERT_TRUE(h.run());
    EXPECT_EQ(recorder.finals, 1);
    EXPECT_EQ(recorder.failures, 1);
    // The truncated reply itself had code 0, yet the lookup ends as SERVFAIL: half an answer is
    // not passed off as a result.
    EXPECT_EQ(recorder.rcode, 2);
    // the first connection and ten fresh ones, never the lost one again
    EXPECT_EQ(server.connections(), 11u);
    // As many queries as connections, so the query was sent once on each.
    EXPECT_EQ(server.count(true), 11u);
    EXPECT_EQ(h.context->pool(4).connections(), 0u);
}

TEST(Resolver, RefusedTcpConnectionReportsTheTruncatedAnswer) {
    Harness h;
    // The false leaves this server without TCP, so the connection attempt is refused.
    Responder server(&h.loop, "127.53.0.10", false);
    server.script = [](Responder& r, Responder::Query const& q) {
        Reply reply;
        reply.truncated = true;
        r.reply(q, answer(q.bytes, reply));
    };
    h.servers({server.address()});
    Recorder recorder(&h);
    h.context->query("refused.example", ns_t_a, DNS::Bits(0), &recorder);
    ASSERT_TRUE(h.run());
    EXPECT_EQ(recorder.failures, 1);
    // The same outcome as with lost connections: the lookup fails with code 2 and reports no
    // time-out.
    EXPECT_EQ(recorder.rcode, 2);
}

TEST(Resolver, ResponseCodes) {
    Testing::TempDir dir;
    std::ofstream(dir.file("hosts")) << "192.0.2.5 known.example\n";
    // The options line is read back below: attempts:1 becomes the number of attempts, and
    // timeout:1 becomes the interval of one second, not the context's own time-out.
    std::ofstream(dir.file("resolv.conf")) << "nameserver 127.53.0.11\noptions timeout:1 attempts:1\n";
    Tavolen::Event::ThreadLoop loop;
    Harness h;
    // Replaces the harness's context by one that reads both files. The server comes from
    // resolv.conf, so servers() is not called, and the responder below has to listen on the
    // address written there.
    h.context = std::make_unique<DNS::Context>(&h.libev, dir.file("resolv.conf").c_str(), dir.file("hosts").c_str());
    EXPECT_EQ(h.context->attempts(), 1u);
    EXPECT_EQ(h.context->interval(), 1.0);
    Responder server(&h.loop, "127.53.0.11", false);
    server.script = [](Responder& r, Responder::Query const& q) {
        Reply reply;
        std::string name = q.name();
        // Any name but the first gets NXDOMAIN, known.example included; that it still resolves is
        // due to the hosts file alone.
        reply.rcode = name == "servfail.example" ? 2 : 3;
        r.reply(q, answer(q.bytes, reply));
    };
    struct Case {
        char const* name;
        int type;
        int resolved, rcode;
    } cases[] = {
        {"servfail.example", ns_t_a, 0, 2},
        {"missing.example", ns_t_a, 0, 3},
        // NXDOMAIN for a name of the hosts file (asked for another type): an empty answer
        {"known.example", ns_t_mx, 1, -1},
    };
    // The context is shared by the cases, while each has a fresh recorder with counters at zero.
    for (auto const& c : cases) {
        Recorder recorder(&h);
        h.context->query(c.name, ns_type(c.type), DNS::Bits(0), &recorder);
        ASSERT_TRUE(h.run()) << c.name;
        EXPECT_EQ(recorder.resolved, c.resolved) << c.name;
        EXPECT_EQ(recorder.rcode, c.rcode) << c.name;
        EXPECT_TRUE(recorder.ips.empty());
    }
}

TEST(Resolver, CapacityOneSendsTheSecondQueryAfterTheFirstAnswer) {
    Harness h;
    Responder server(&h.loop, "127.53.0.12");
    Recorder first(&h), second(&h);
    // The first answer must not stop the loop, or the second query would not be seen.
    first.stopAfter = 0;
    std::vector<int> resolvedWhenAsked;
    server.script = [&](Responder& r, Responder::Query const& q) {
        // Notes how many answers the first lookup had when each query came in. Sent one after the
        // other this gives 0 and 1; sent together it would give 0 and 0.
        resolvedWhenAsked.push_back(first.resolved);
        r.reply(q, answer(q.bytes, addresses({"192.0.2.12"})));
    };
    h.servers({server.address()});
    h.context->capacity(1);
    EXPECT_EQ(h.context->capacity(), 1u);
    h.context->query("one.example", ns_t_a, DNS::Bits(0), &first);
    h.context->query("two.example", ns_t_a, DNS::Bits(0), &second);
    // Counts the started lookup only, not the one that waits for room.
    EXPECT_EQ(h.context->inflight(), 1u);
    ASSERT_TRUE(h.run());
    EXPECT_EQ(first.resolved, 1);
    EXPECT_EQ(second.resolved, 1);
    EXPECT_EQ(resolvedWhenAsked, (std::vector<int>{0, 1}));
    EXPECT_EQ(h.context->inflight(), 0u);

    // The capacity is held between 1 and 32768: 0 is raised to 1, and 1u << 20, which is 1048576,
    // is brought down to the upper end.
    h.context->capacity(0);
    EXPECT_EQ(h.context->capacity(), 1u);
    h.context->capacity(1u << 20);
    EXPECT_EQ(h.context->capacity(), 32768u);
}

TEST(Resolver, CancelWhileWaitingAndWhileRunning) {
    Harness h;
    Responder server(&h.loop, "127.53.0.13");
    server.script = [](Responder& r, Responder::Query const& q) { r.reply(q, answer(q.bytes, addresses({"192.0.2.13"}))); };
    h.servers({server.address()});
    // With room for one, the first lookup runs while the other two wait.
    h.context->capacity(1);
    Recorder running(&h), waiting(&h), third(&h);
    running.stopAfter = waiting.stopAfter = 0;
    auto* a = h.context->query("a.example", ns_t_a, DNS::Bits(0), &running);
    auto* b = h.context->query("b.example", ns_t_a, DNS::Bits(0), &waiting);
    h.context->query("c.example", ns_t_a, DNS::Bits(0), &third);
    // The callback comes from within cancel(), as the check right after it shows: the loop has not
    // run yet.
    b->cancel();
    EXPECT_EQ(waiting.cancelled, 1);
    // Cancelling a waiting lookup frees no slot, since it held none.
    EXPECT_EQ(h.context->inflight(), 1u);
    a->cancel();
    EXPECT_EQ(running.cancelled, 1);
    // Cancelling the same lookup again must not report it a second time.
    a->cancel();
    EXPECT_EQ(running.finals, 1);
    // the freed slot starts the third lookup
    ASSERT_TRUE(h.run());
    EXPECT_EQ(third.resolved, 1);
    // One final each, from cancelling: no late answer was added to either.
    EXPECT_EQ(running.finals + waiting.finals, 2);
}

TEST(Resolver, HandlerMayDestroyTheContext) {
    Harness h;
    Responder server(&h.loop, "127.53.0.14");
    server.script = [](Responder& r, Responder::Query const& q) { r.reply(q, answer(q.bytes, addresses({"192.0.2.14"}))); };
    h.servers({server.address()});
    Recorder first(&h), second(&h);
    // The context is destroyed while it is calling the handler. Recorder and loop belong to the
    // test and outlive it, so final() can go on and stop the loop.
    first.onFinal = [&] { h.context.reset(); };
    h.context->query("first.example", ns_t_a, DNS::Bits(0), &first);
    // Still open when the context goes away.
    h.context->query("second.example", ns_t_a, DNS::Bits(0), &second);
    ASSERT_TRUE(h.run());
    EXPECT_EQ(first.finals, 1);
    EXPECT_FALSE(h.context);
    // Gives a stray callback time to arrive before the check.
    h.run(0.2);
    // dropped without a callback
    EXPECT_EQ(second.finals, 0);
}

TEST(Resolver, NoCallbackFromInsideQuery) {
    Testing::TempDir dir;
    std::ofstream(dir.file("hosts")) << "192.0.2.20 local.example\n";
    Harness h;
    h.context = std::make_unique<DNS::Context>(&h.libev, nullptr, dir.file("hosts").c_str());
    h.context->timeout(0.1);
    h.context->interval(0.1);
    // no name servers at all: remote lookups report their time-out once, from the loop
    Recorder local(&h), reverse(&h), remote(&h), bad(&h);
    // None of the three stops the loop, so the run below lasts its full half second and its result
    // is not checked.
    local.stopAfter = reverse.stopAfter = remote.stopAfter = 0;
    local.inside = reverse.inside = remote.inside = true;
    // Written in capitals while the hosts file has small letters, so this also shows that case
    // makes no difference.
    ASSERT_NE(h.context->query("LOCAL.example", ns_t_a, DNS::Bits(0), &local), nullptr);
    // The reverse lookup of the address in the hosts file, answered locally too.
    ASSERT_NE(h.context->query(DNS::Ip("192.0.2.20"), DNS::Bits(0), &reverse), nullptr);
    ASSERT_NE(h.context->query("remote.example", ns_t_a, DNS::Bits(0), &remote), nullptr);
    // A record type has 16 bits, so 70000 is above the largest, 65535. Such a query is turned down
    // with a null pointer and its handler is not called.
    EXPECT_EQ(h.context->query("x.example", ns_type(70000), DNS::Bits(0), &bad), nullptr);
    // Has to be cleared before the loop runs, or the regular callbacks would count as coming from
    // inside query().
    local.inside = reverse.inside = remote.inside = false;
    h.run(0.5);
    EXPECT_FALSE(local.calledInside || reverse.calledInside || remote.calledInside);
    EXPECT_EQ(local.resolved, 1);
    EXPECT_EQ(local.ips, std::vector<DNS::Ip>{DNS::Ip("192.0.2.20")});
    EXPECT_EQ(reverse.resolved, 1);
    EXPECT_EQ(remote.timeouts, 1);
    EXPECT_EQ(remote.finals, 1);
    EXPECT_EQ(bad.finals, 0);
    EXPECT_EQ(h.context->inflight(), 0u);
}

TEST(Resolver, AaaaForANameWithOnlyAnIpv4HostsEntryGoesToTheServers) {
    Testing::TempDir dir;
    std::ofstream(dir.file("hosts")) << "192.0.2.21 four.example\n";
    Harness h;
    h.context = std::make_unique<DNS::Context>(&h.libev, nullptr, dir.file("hosts").c_str());
    Responder server(&h.loop, "127.53.0.15", false);
    // An empty reply without an error: the lookup counts as resolved, with no addresses.
    server.script = [](Responder& r, Responder::Query const& q) { r.reply(q, answer(q.bytes, Reply{})); };
    h.servers({server.address()});
    Recorder recorder(&h);
    h.context->query("four.example", ns_t_aaaa, DNS::Bits(0), &recorder);
    ASSERT_TRUE(h.run());
    EXPECT_EQ(recorder.resolved, 1);
    // The query reached the server, so the IPv4 entry was not taken as proof that there is no IPv6
    // address.
    EXPECT_EQ(server.count(false), 1u);
}

TEST(Resolver, UdpSocketIsClosedWhenItsLastLookupFinishes) {
    Harness h;
    Responder server(&h.loop, "127.53.0.16", false);
    server.script = [](Responder& r, Responder::Query const& q) { r.reply(q, answer(q.bytes, addresses({"192.0.2.16"}))); };
    h.servers({server.address()});
    // The number of sockets can be raised but not lowered: after 3, asking for 2 leaves it at 3.
    h.context->sockets(3);
    EXPECT_EQ(h.context->sockets(), 3u);
    h.context->sockets(2);
    EXPECT_EQ(h.context->sockets(), 3u);
    Recorder first(&h), second(&h);
    h.context->query("one.example", ns_t_a, DNS::Bits(0), &first);
    // The first lookup has to be finished before the second is made, so that for a moment no
    // lookup uses the socket.
    ASSERT_TRUE(h.run());
    h.context->query("two.example", ns_t_a, DNS::Bits(0), &second);
    ASSERT_TRUE(h.run());
    ASSERT_EQ(server.queries().size(), 2u);
    // The port stays in network byte order, which is enough for a comparison. The cast fits
    // because the server is reached over IPv4.
    auto port = [](Responder::Query const& q) { return reinterpret_cast<sockaddr_in const&>(q.sender).sin_port; };
    // a fresh socket (source port) for the second lookup
    EXPECT_NE(port(server.queries()[0]), port(server.queries()[1]));
}

TEST(Resolver, EmptyServerListReportsOneTimeout) {
    Harness h;
    Recorder recorder(&h);
    recorder.inside = true;
    // A lookup with nobody to ask is still accepted; its time-out comes later, from the loop.
    ASSERT_NE(h.context->query("nowhere.example", ns_t_a, DNS::Bits(0), &recorder), nullptr);
    recorder.inside = false;
    ASSERT_TRUE(h.run(2.0));
    h.run(0.2);
    EXPECT_FALSE(recorder.calledInside);
    EXPECT_EQ(recorder.timeouts, 1);
    EXPECT_EQ(recorder.finals, 1);
    EXPECT_EQ(h.context->inflight(), 0u);
}

TEST(Resolver, LookupsOnALostConnectionMoveToAFreshOne) {
    Harness h;
    Responder server(&h.loop, "127.53.0.17");
    server.script = [](Responder& r, Responder::Query const& q) {
        Reply reply = addresses({"192.0.2.17"});
        reply.truncated = !q.tcp;
        // Breaks the first connection only; later ones are answered in full.
        if (q.tcp && q.ordinal == 1) {
            // the first connection breaks while both lookups wait on it
            r.raw(q, Bytes{0x00});
            return r.close(q);
        }
        r.reply(q, answer(q.bytes, reply));
    };
    h.servers({server.address()});
    Recorder first(&h), second(&h);
    first.stopAfter = second.stopAfter = 0;
    // Neither recorder knows when the other is done, so a shared hook stops the loop at two finals
    // in all.
    first.onFinal = second.onFinal = [&] {
        if (first.finals + second.finals == 2) h.loop.stop();
    };
    h.context->query("first.example", ns_t_a, DNS::Bits(0), &first);
    h.context->query("second.example", ns_t_a, DNS::Bits(0), &second);
    ASSERT_TRUE(h.run());
    EXPECT_EQ(first.resolved, 1);
    EXPECT_EQ(second.resolved, 1);
    // A lower bound: the broken connection and at least one more, which the two lookups may share.
    EXPECT_GE(server.connections(), 2u);
    EXPECT_EQ(h.context->pool(4).connections(), 0u);
}

TEST(Resolver, LookupsWithTheSameIdentifierEachGetTheirAnswer) {
    for (bool tcp : {false, true}) {
        Harness h;
        Responder server(&h.loop, tcp ? "127.53.0.19" : "127.53.0.18");
        // the name whose lookup a socket would offer an answer first (by its
        // place in the subscriber order): its answer is sent last
        std::string offeredFirst;
        // Keeps the datagram queries until both are in, so that the script decides the order of
        // the answers.
        std::vector<Responder::Query> held;
        server.script = [&](Responder& r, Responder::Query const& q) {
            auto reply = [&](Responder::Query const& query) {
                // The address depends on the name, so answers given to the wrong lookup can be
                // told apart although their identifiers are equal.
                Reply response = addresses({query.name() == "first.example" ? "192.0.2.1" : "192.0.2.2"});
                // In the TCP round the datagram replies are truncated, which sends both lookups on
                // to TCP; in the UDP round nothing is.
                response.truncated = tcp && !query.tcp;
                r.reply(query, answer(query.bytes, response));
            };
            // Queries over TCP are answered at once. Holding the first back for a second would
            // block the test, since the second is expected only after the first answer.
            if (q.tcp) return reply(q);
            held.push_back(q);
            if (held.size() < 2) return;
            std::stable_sort(held.begin(), held.end(), [&](auto const& x, auto const&) { return x.name() != offeredFirst; });
            for (auto const& query : held) reply(query);
            held.clear();
        };
        h.servers({server.address()});
        Recorder first(&h), second(&h);
        first.stopAfter = second.stopAfter = 0;
        first.onFinal = second.onFinal = [&] {
            if (first.finals + second.finals == 2) h.loop.stop();
        };
        // both queries draw the same identifier
        DNS::randomids() = DNS::IdGenerator(99);
        auto* a = h.context->query("first.example", ns_t_a, DNS::Bits(0), &first);
        // Reset again because the first query has already drawn from the generator.
        DNS::randomids() = DNS::IdGenerator(99);
        auto* b = h.context->query("second.example", ns_t_a, DNS::Bits(0), &second);
        // Makes sure that the clash exists; without it the test would pass and prove nothing.
        ASSERT_EQ(a->query().id(), b->query().id());
        // Mirrors an order by address of the Processor part, hence the casts; std::less gives a
        // total order even for unrelated pointers. The script holds the name by reference, so it
        // is in time to set it here, before the loop runs.
        offeredFirst = std::less<DNS::Processor const*>()(dynamic_cast<DNS::Processor const*>(a),
                                                          dynamic_cast<DNS::Processor const*>(b))
                           ? "first.example"
                           : "second.example";
        ASSERT_TRUE(h.run()) << tcp;
        EXPECT_EQ(first.ips, std::vector<DNS::Ip>{DNS::Ip("192.0.2.1")}) << tcp;
        EXPECT_EQ(second.ips, std::vector<DNS::Ip>{DNS::Ip("192.0.2.2")}) << tcp;
        // no second attempt was needed
        EXPECT_EQ(server.count(false), 2u) << tcp;
        if (tcp) {
            // one shared connection; the second query waited for the first answer
            EXPECT_EQ(server.connections(), 1u);
            EXPECT_EQ(server.count(true), 2u);
        }
    }
}
