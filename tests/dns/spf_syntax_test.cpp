// The SPF term parser, macro expansion and the handling of answers that
// cannot be read, without a name server.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "dns/resolver/blocking.h"
#include "dns/resolver/ipaddress.h"
#include "dns/core/message.h"
#include "dns/spf/spfcontext.h"
#include "dns/resolver/spfstatus.h"
#include "dns/spf/spfsyntax.h"
#include "fixture.h"
#include "wire.h"

using namespace Tavolen::Dns::Spf2;
namespace Wire = Testing::Wire;

namespace {

// Gives the text of the std::runtime_error raised by parsing, or "" when the policy is accepted,
// so an empty string in a table row means that the record has to parse. An exception of another
// type passes through and fails the test.
std::string parseError(std::string const& policy) {
    try {
        // The length goes along with the pointer so that a zero byte inside the policy reaches the
        // parser. One row below has such a byte at offset 17 of its 23 bytes; read as a C string,
        // the policy would end there and the byte would go unseen.
        Record::Terms terms(policy.data(), policy.size());
    } catch (std::runtime_error const& error) {
        return error.what();
    }
    return "";
}

} // namespace

// The texts are compared in full, so a reworded parser message has to be changed here too. The
// number of slashes picks the address family: "a/33" exceeds the 32 bits of IPv4, while "a//64" is
// an IPv6 length. With both, the IPv4 length comes first, so in "mx//64/24" the "/24" is left over
// as trailing bytes.
TEST(SpfSyntax, ErrorTexts) {
    struct Case {
        std::string policy;
        char const* error;
    } cases[] = {
        {"a", ""},
        {"A:example.com/24", ""},
        {"a:example.com//64", ""},
        // a CIDR suffix without a domain: the mechanism for the current domain
        {"a/24", ""},
        {"-a/24", ""},
        {"a//64", ""},
        {"MX/24", ""},
        {"mx/24//64", ""},
        {"a/24x", "trailing bytes in mechanism a"},
        {"mx//64/24", "trailing bytes in mechanism mx"},
        {"a/", "invalid ipv4-cidr-length"},
        {"a//", "invalid ipv6-cidr-length"},
        {"a/33", "illegal ipv4-cidr-length"},
        {"a:example.com/33", "illegal ipv4-cidr-length"},
        {"a:example.com/24x", "trailing bytes in mechanism a"},
        {"a:example.com:80", "invalid dual-cidr-length"},
        {"a:example.com/24//64", ""},
        {"a:example.com/24//64//64", "trailing bytes in mechanism a"},
        {"mx:example.com/24x", "trailing bytes in mechanism mx"},
        {"ptr:example.com/24", "trailing bytes in mechanism ptr"},
        {"ip4:192.0.2.0/24", ""},
        {"ip4:192.0.2.0/024", "trailing characters behind ip4/ip6 mechanism"},
        {"ip4:192.0.2.0/123", "trailing characters behind ip4/ip6 mechanism"},
        {"ip4:2001:db8::1", "syntax error in ip address"},
        {"ip6:::ffff:192.0.2.1", "syntax error in ip address"},
        {"ip6:2001:db8::/129", "illegal ipv6-cidr-length"},
        {"ip6:2001:db8::/", "invalid ipv6-cidr-length"},
        {"ip4", "mechanism ip4 with no value"},
        {"ip4:", "syntax error in ip address"},
        // only the dotted quad and the standard IPv6 forms
        {"ip4:192.168.1/24", "syntax error in ip address"},
        {"ip4:0x01020304", "syntax error in ip address"},
        {"ip4:16909060", "syntax error in ip address"},
        {"ip4:010.0.0.1", "syntax error in ip address"},
        {"ip4:1.2.3.4.5", "syntax error in ip address"},
        {"ip4:256.1.1.1", "syntax error in ip address"},
        {"ip4: 1.2.3.4", "syntax error in ip address"},
        {"ip6:fe80::1%lo", "syntax error in ip address"},
        {"ip6:2001:db8:::1", "syntax error in ip address"},
        {"ip6:2001:db8::192.0.2.1", ""},
        {"ip6:2001:DB8:0:0:0:0:0:1/64", ""},
        {"all", ""},
        {"-all", ""},
        {"all:x", "mechanism all cannot have parameters"},
        {"allx", "missing '=' for unknown modifier"},
        {"include", "value missing for mechanism include"},
        {"include:192.0.2.1", "no end-marker for domain"},
        {"include:example.-com", "no end-marker for domain"},
        {"include:example.com x", "missing '=' for unknown modifier"},
        {"exists:%{i}.%{l1r+-}._spf.%{d}", ""},
        {"exists:foo%%", ""},
        {"exists:example.com/24", "trailing bytes in mechanism exists"},
        {"redirect", "value missing for modifier redirect"},
        {"redirect=example.com", ""},
        {"redirect=a.example redirect=b.example", "more than one redirect"},
        {"exp=a.example exp=b.example", "more than one exp"},
        {"exp", "value missing for modifier exp"},
        {"foo=bar", ""},
        {"foo=bar foo=baz", ""},
        {"1foo=bar", "unknown-modifier does not start with alpha"},
        {"fo+o=bar", "syntax error in modifier name"},
        {"foo=%{x}", "unrecognized macro"},
        {"foo=%{D}", "unrecognized macro"},
        {"foo=%{d", "macro closing bracket missing"},
        {"foo=%{}", "macro letter missing"},
        {"foo=%x", "invalid opening bracket for macro"},
        {"foo=%{d2r+-x}", "invalid macro expand"},
        {"foo=%{c}", "unrecognized macro"},
        {"+foo=bar", "modifiers with a qualifier are not allowed"},
        {"", ""},
        {"  ", ""},
        // anything but printable ASCII and blanks spoils the whole record
        {" \t\r\n", "invalid character in record"},
        {std::string("a:foo.example.com\0 -all", 23), "invalid character in record"},
        {"a:foo.example.com\x7f -all", "invalid character in record"},
        {"a:f\xc3\xb6o.example -all", "invalid character in record"},
    };
    for (auto const& c : cases) EXPECT_EQ(parseError(c.policy), c.error) << c.policy;
}

// Terms are stored regrouped, not as written: mechanisms first, then modifiers, each group in
// source order. Here a, mx, ip4 and all take indexes 0 to 3 although redirect, exp and foo stand
// between them, and those three follow at 4 to 6.
TEST(SpfSyntax, ParsedForms) {
    char const* policy = "a redirect=example.com ?MX:Example.org//64 exp=x.example ip4:192.0.2.0/0 foo=bar -all";
    Record::Terms terms(policy, std::strlen(policy));
    ASSERT_EQ(terms.mechanisms(), 4u);
    auto const& t = terms.terms();
    // The fixed indexes below rely on this size, so a wrong count has to end the test here.
    ASSERT_EQ(t.size(), 7u);
    EXPECT_EQ(t[0].kind(), Record::a);
    EXPECT_EQ(t[1].kind(), Record::mx);
    EXPECT_EQ(t[2].kind(), Record::ip4);
    EXPECT_EQ(t[3].kind(), Record::all);
    EXPECT_EQ(t[4].kind(), Record::redirect);
    EXPECT_EQ(t[5].kind(), Record::exp);
    EXPECT_EQ(t[6].kind(), Record::unknown);
    ASSERT_NE(terms.redirect(), nullptr);
    // Compares addresses: redirect() points at the stored term itself, not at a copy, so the
    // pointer is good only while terms lives.
    EXPECT_EQ(terms.redirect(), &t[4]);

    auto const& a = std::get<Mechanism::A>(t[0].value());
    // With no qualifier written the value is 0 and not '+', so code that reads it has to treat 0
    // as the default pass.
    EXPECT_EQ(a.qualifier(), 0);
    EXPECT_FALSE(a.spec());
    auto const& mx = std::get<Mechanism::Mx>(t[1].value());
    EXPECT_EQ(mx.qualifier(), '?');
    EXPECT_EQ(mx.cidr()->family(), 6);
    EXPECT_EQ(mx.cidr()->length(), 64u);
    // The last label is split off: string() holds "Example" with its case kept, while "org"
    // belongs to the end of the spec.
    EXPECT_EQ(std::string(mx.spec()->string().data(), mx.spec()->string().size()), "Example");
    auto const& ip = std::get<Mechanism::Ip<Cidr::Ip4, 4>>(t[2].value());
    // A length of 0 is a real suffix that covers the whole address space, so its presence is
    // tested apart from its value.
    ASSERT_TRUE(ip.cidr());
    EXPECT_EQ(ip.cidr()->length(), 0u);
    EXPECT_EQ(std::get<Mechanism::All>(t[3].value()).result(), fail);

    // both lengths at once, with and without a domain
    char const* dual = "a/24//64 mx:mail.example/16//48 a//56";
    Record::Terms both(dual, std::strlen(dual));
    ASSERT_EQ(both.terms().size(), 3u);
    auto const& a24 = std::get<Mechanism::A>(both.terms()[0].value());
    EXPECT_FALSE(a24.spec());
    ASSERT_TRUE(a24.cidr());
    // covers() tells for which family a length was written. "a/24//64" has both, whereas "a//56"
    // further down has none for IPv4, and family() gives 6 there.
    EXPECT_TRUE(a24.cidr()->covers(4));
    EXPECT_TRUE(a24.cidr()->covers(6));
    EXPECT_EQ(a24.cidr()->length(4), 24u);
    EXPECT_EQ(a24.cidr()->length(6), 64u);
    auto const& mx16 = std::get<Mechanism::Mx>(both.terms()[1].value());
    ASSERT_TRUE(mx16.spec());
    EXPECT_EQ(mx16.cidr()->length(4), 16u);
    EXPECT_EQ(mx16.cidr()->length(6), 48u);
    auto const& a56 = std::get<Mechanism::A>(both.terms()[2].value());
    EXPECT_FALSE(a56.cidr()->covers(4));
    EXPECT_EQ(a56.cidr()->family(), 6);
    EXPECT_EQ(a56.cidr()->length(6), 56u);

    // domain-ends
    Domain::Spec include("_spf.example.com");
    EXPECT_EQ(std::string(include.string().data(), include.string().size()), "_spf.example");
    // The size of the end is one more than the letters of its label, and a closing dot adds
    // another: 4 for "com", 5 for "com.".
    EXPECT_EQ(include.end().size(), 4u);
    EXPECT_EQ(Domain::Spec("example.com.").end().size(), 5u);
    Domain::Spec macros("%{i}.%{l1r+-}._spf.%{d}");
    // A macro in last place becomes the end of the spec, as its text is known only after
    // expansion. That leaves two macros in string(), not three.
    EXPECT_TRUE(macros.end().macro());
    EXPECT_EQ(macros.string().expands().size(), 2u);
    // A default-constructed end has no size to give; the call throws instead of returning 0.
    EXPECT_THROW(Domain::End().size(), std::bad_variant_access);

    Macro::Expand expand("%{d25r.-}", false);
    // The parts of "%{d25r.-}" are the letter d, the number 25, r for reversal and the delimiters
    // '.' and '-'. The plain form below shows the values for absent parts: 0, false and 0.
    EXPECT_EQ(expand.digits(), 25u);
    EXPECT_TRUE(expand.reverse());
    EXPECT_EQ(expand.delimiters(), 2u);
    Macro::Expand plain("%{d}", false);
    EXPECT_EQ(plain.digits(), 0u);
    EXPECT_FALSE(plain.reverse());
    EXPECT_EQ(plain.delimiters(), 0u);
    // SPF keeps the letters c, r and t for explanation texts. With the second argument true, t is
    // accepted; the error table above has c refused in an ordinary modifier value.
    EXPECT_NO_THROW(Macro::Expand("%{t}", true));
}

namespace {

// Expands domain-specs on a loop without a name server.
class Expander : public Tavolen::Event::TimerHandler {
public:
    // context_ is given the address of loop_, so loop_ has to be declared first: members are built
    // in declaration order and destroyed in reverse, which keeps the loop alive as long as the
    // context.
    Expander(char const* client, char const* sender)
        : context_(nullptr, &loop_, "checker.example", DNS::Ip(client), "helo.example", sender) {}

    // Starts the expansion, then runs the loop until the callback stops it, and returns the text.
    // The callback writes to out and calls by reference, so both have to outlive the loop run.
    // "(none)" is returned when no callback came, which differs from an expansion to the empty
    // string.
    std::string expand(char const* spec, char const* domain) {
        std::string out = "(none)";
        int calls = 0;
        Domain::Spec parsed(spec);
        parsed.evaluate(&context_, domain, [&](char const* text) {
            out = text;
            ++calls;
            loop_.stop();
        });
        // The result has to arrive through the loop, not from within evaluate(), so nothing may
        // have been counted yet.
        EXPECT_EQ(calls, 0) << "expanded inside the call";
        // Without this timer a missing callback would leave run() waiting forever; with it the
        // count below is 0 and the test fails.
        Tavolen::Event::TimerWatcher guard(&loop_, this, 5.0);
        loop_.run();
        EXPECT_EQ(calls, 1);
        return out;
    }
    void onExpired() override { loop_.stop(); }

private:
    Tavolen::Event::ThreadLoop loop_;
    Context context_;
};

} // namespace

TEST(SpfMacro, Rfc7208Examples) {
    Expander ipv4("192.0.2.3", "strong-bad@email.example.com");
    char const* d = "email.example.com";
    // A macro value is split at its delimiters ('.' if none are given), reversed if asked, cut to
    // its rightmost parts and joined with dots. "%{d2r}" turns email.example.com into com,
    // example, email and keeps "example.email". "%{l1r-}" splits strong-bad into strong and bad,
    // reverses them and keeps "strong"; "%{lr}" finds no dot and leaves the value whole.
    struct Case {
        char const* spec;
        char const* expanded;
    } cases[] = {
        {"%{s}", "strong-bad@email.example.com"},
        {"%{o}", "email.example.com"},
        {"%{d}", "email.example.com"},
        {"%{d4}", "email.example.com"},
        {"%{d3}", "email.example.com"},
        {"%{d2}", "example.com"},
        {"%{d1}", "com"},
        {"%{dr}", "com.example.email"},
        {"%{d2r}", "example.email"},
        {"%{l}", "strong-bad"},
        {"%{l-}", "strong.bad"},
        {"%{lr}", "strong-bad"},
        {"%{lr-}", "bad.strong"},
        {"%{l1r-}", "strong"},
        {"%{ir}.%{v}._spf.%{d2}", "3.2.0.192.in-addr._spf.example.com"},
        {"%{d0}", ""},
        {"%{d.}", "email.example.com"},
        {"%{h}.%{i}", "helo.example.192.0.2.3"},
        {"foo%%.%_.%-x.example", "foo%._.-x.example"},
        {"example.com/24", "example.com"},
        {"example.com.", "example.com."},
    };
    for (auto const& c : cases) EXPECT_EQ(ipv4.expand(c.spec, d), c.expanded) << c.spec;

    // The table above has the same name as domain and as sender domain. Here they differ, which
    // shows that %{d} follows the domain passed to evaluate().
    Expander other("192.0.2.3", "x@y.example");
    EXPECT_EQ(other.expand("foo.%{d}", "example.net"), "foo.example.net");

    Expander ipv6("2001:db8::cb01", "strong-bad@email.example.com");
    // An IPv6 address expands to its 32 hex digits, each one a part of its own with leading zeros
    // kept, so the last group cb01 ends as "c.b.0.1".
    EXPECT_EQ(ipv6.expand("%{i}", d), "2.0.0.1.0.d.b.8.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.c.b.0.1");
    EXPECT_EQ(ipv6.expand("%{v}", d), "ip6");

    // an empty sender is postmaster at the HELO name; no '@' (blocking check only)
    Expander empty("192.0.2.3", "");
    EXPECT_EQ(empty.expand("%{s}", d), "postmaster@helo.example");
    EXPECT_EQ(empty.expand("%{l}", d), "postmaster");
    // A sender without '@' counts as a bare domain: the local part falls back to postmaster and
    // %{o} is the whole text.
    Expander bare("192.0.2.3", "domain.example");
    EXPECT_EQ(bare.expand("%{l}.%{o}", d), "postmaster.domain.example");
}

namespace {

// Records what a term hands on; stops the loop at the first call.
class Recorder : public Procedure, public Tavolen::Event::TimerHandler {
public:
    // The loop is borrowed and has to outlive the recorder.
    explicit Recorder(Tavolen::Event::Loop* loop) : loop_(loop) {}
    void report(char const* result) override {
        results.push_back(result);
        loop_->stop();
    }
    void proceed() override {
        results.push_back("proceed");
        loop_->stop();
    }
    // Neither stops the loop nor calls the callback. An unwanted lookup still shows, since
    // "lookup" is then an entry in results where temperror is expected.
    void lookup(char const*, bool, std::function<void(char const*, char const*)> const&) override {
        results.push_back("lookup");
    }
    void onExpired() override { loop_->stop(); }

    std::vector<std::string> results;

private:
    Tavolen::Event::Loop* loop_;
};

// An answer whose only answer record is given as raw bytes behind the question.
DNS::Response answer(Wire::Bytes& bytes, unsigned int type, Wire::Bytes const& record) {
    // The caller owns the buffer, which is overwritten and then handed to the Response. The
    // question name starts at offset 12, right behind the header, so a record can name it with the
    // pointer 0xc0 0x0c.
    bytes = Wire::header(1, 0x81, 0x80, 1, 1, 0, 0);
    Wire::name(bytes, "x.example");
    Wire::put16(bytes, type);
    Wire::put16(bytes, 1);
    bytes.insert(bytes.end(), record.begin(), record.end());
    return DNS::Response(bytes.data(), bytes.size());
}

} // namespace

// Errors while reading an answer inside a term end the check with temperror,
// reported once; nothing escapes into the loop.
TEST(SpfEvaluate, UnreadableAnswersGiveTemperror) {
    Tavolen::Event::ThreadLoop loop;
    Context context(nullptr, &loop, "checker.example", DNS::Ip("192.0.2.3"), "helo.example", "a@b.example");
    // The 16 is the length of the whole text. The references taken below point into terms, which
    // therefore has to stay alive through the loop.
    Record::Terms terms("a mx exists:%{d}", 16);
    auto const& a = std::get<Mechanism::A>(terms.terms()[0].value());
    auto const& mx = std::get<Mechanism::Mx>(terms.terms()[1].value());
    auto const& exists = std::get<Mechanism::Exists>(terms.terms()[2].value());

    // an owner name that points outside the message: "failed to parse record"
    Wire::Bytes unparsable = {0xc0, 0xff, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 3};
    // an MX record of one byte: "record too small"
    Wire::Bytes small = {0xc0, 0x0c, 0, 15, 0, 1, 0, 0, 0, 60, 0, 1, 0};
    // an MX exchange that points outside the message: "failed to decompress name"
    Wire::Bytes undecompressable = {0xc0, 0x0c, 0, 15, 0, 1, 0, 0, 0, 60, 0, 4, 0, 10, 0xc0, 0xff};

    struct Case {
        char const* what;
        std::function<void(Procedure*)> run;
    };
    Wire::Bytes b1, b2, b3, b4, b5;
    // The message has 12 bytes of header, 15 of question and 16 of record, 43 in all, so the
    // pointer 0xc0 0xff to offset 255 leads far outside it.
    DNS::Response r1 = answer(b1, ns_t_a, unparsable);
    DNS::Response r2 = answer(b2, ns_t_mx, unparsable);
    DNS::Response r3 = answer(b3, ns_t_mx, small);
    DNS::Response r4 = answer(b4, ns_t_mx, undecompressable);
    DNS::Response r5 = answer(b5, ns_t_a, unparsable);
    Case cases[] = {
        {"a", [&](Procedure* p) { a.report(&context, r1, ns_t_a, p); }},
        {"mx unparsable", [&](Procedure* p) { mx.process(&context, r2, p); }},
        {"mx too small", [&](Procedure* p) { mx.process(&context, r3, p); }},
        {"mx exchange", [&](Procedure* p) { mx.process(&context, r4, p); }},
        {"exists", [&](Procedure* p) { exists.report(&context, r5, p); }},
    };
    for (auto const& c : cases) {
        Recorder recorder(&loop);
        c.run(&recorder);
        // A term may report inside the call or later from the loop. The loop is run just for the
        // second case, and the guard turns a lost report into an empty list instead of a hang.
        if (recorder.results.empty()) {
            Tavolen::Event::TimerWatcher guard(&loop, &recorder, 0.2);
            loop.run();
        }
        // Has to be an ASSERT, because the next line reads the first entry.
        ASSERT_EQ(recorder.results.size(), 1u) << c.what;
        EXPECT_EQ(recorder.results[0], temperror) << c.what;
    }
    // no query was started for any of them
    EXPECT_EQ(context.queries(), 0u);
}

// The blocking check runs with the settings it is given: against a name server that
// never answers, one attempt of one second ends it (the resolver's own defaults would
// hold the thread for over a minute).
TEST(SpfStatusBlocking, TakesTheTimeOutOfItsContext) {
    // The socket is bound but not read. Queries are taken in silently, whereas a closed port could
    // be reported back to the resolver and end the wait early.
    int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    inet_pton(AF_INET, "127.53.12.1", &address.sin_addr);
    // Port 53 commonly needs privileges or may be taken, so a failed bind skips the test. The skip
    // returns at once, hence the close before it.
    if (bind(silent, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        close(silent);
        GTEST_SKIP() << "cannot bind 127.53.12.1:53 here";
    }
    Testing::TempDir dir;
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the context reads it.
    std::ofstream(dir.file("resolv.conf")) << "nameserver 127.53.12.1\noptions timeout:1 attempts:1\n";
    Tavolen::Dns::Context context(dir.file("resolv.conf").c_str(), nullptr);
    auto start = std::chrono::steady_clock::now();
    // The constructor runs the whole check and returns when the result is known, so the time
    // around it is the time of the check.
    Tavolen::Dns::SpfStatus status(context, "checker.example", Tavolen::Dns::IpAddress("192.0.2.1"), "helo.example",
                                   "user@silent.example");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Closed only after the check, as the port has to stay silent for its whole length.
    close(silent);
    EXPECT_STREQ(status.result(), "temperror");
    EXPECT_LT(seconds, 15.0);
}
