// Resolver configuration and hosts file parsing (from files of the test's own).
#include <gtest/gtest.h>
#include <fstream>
#include <stdexcept>
#include "dns/core/hosts.h"
#include "dns/core/message.h"
#include "dns/core/resolvconf.h"
#include "dns/core/reverse.h"
#include "fixture.h"

namespace {

// Writes small resolv.conf and hosts files into a temporary directory and checks what
// DNS::ResolvConf and DNS::Hosts make of them. The stream in write() is a temporary, so the file
// is flushed and closed before its path is returned and a parser can open it. ResolvConf is tested
// in a lenient and a strict mode, chosen by its second argument. Hosts is tested by direct lookups
// and then as a source of DNS answers, which it delivers to a Recorder.
std::string write(Testing::TempDir const& dir, std::string const& name, std::string const& text) {
    std::string path = dir.file(name);
    std::ofstream(path) << text;
    return path;
}

} // namespace

TEST(ResolvConf, Table) {
    struct Case {
        std::string text;
        std::size_t servers;
        std::size_t timeout, attempts;
        bool rotate;
    } cases[] = {
        {"nameserver 192.0.2.53\n", 1, 5, 2, false},
        {"options rotate timeout:3 attempts:9\n", 0, 3, 5, true},
        {"options timeout:60\n", 0, 30, 2, false},
        {"options ndots:2 edns0\n", 0, 5, 2, false},
        {"options timeout:0\n", 0, 1, 2, false},
        {"NAMESERVER 192.0.2.53\nnameserver\t2001:db8::53  \r\n", 2, 5, 2, false},
        {"; comment\n# comment\n\nsearch example.org\ndomain example.org\nnameserver 192.0.2.1\n", 1, 5, 2, false},
        {"nameserver192.0.2.53\nnameserver localhost\nnameserver 192.0.2.9\n", 1, 5, 2, false},
        {"options  rotate   attempts:4\n", 0, 5, 4, true},
    };
    Testing::TempDir dir;
    for (auto const& c : cases) {
        // The same file is overwritten for every case, so each text has to be parsed before the
        // next one is written.
        auto path = write(dir, "resolv.conf", c.text);
        DNS::ResolvConf config(path.c_str(), false);
        EXPECT_EQ(config.nameservers(), c.servers) << c.text;
        EXPECT_EQ(config.timeout(), c.timeout) << c.text;
        EXPECT_EQ(config.attempts(), c.attempts) << c.text;
        EXPECT_EQ(config.rotate(), c.rotate) << c.text;
    }
    auto path = write(dir, "resolv.conf", "NAMESERVER 192.0.2.53\nnameserver\t2001:db8::53\n");
    // Strict mode takes these lines too: capitals in the keyword and a tab as separator are no
    // errors. Servers keep the order of the file.
    DNS::ResolvConf config(path.c_str(), true);
    EXPECT_EQ(config.nameserver(0), DNS::Ip("192.0.2.53"));
    EXPECT_EQ(config.nameserver(1), DNS::Ip("2001:db8::53"));
}

TEST(ResolvConf, StrictErrors) {
    // Each of these lines is passed over in lenient mode but makes the strict constructor throw.
    // The expected text is the part after the path, and where the offending line is quoted it
    // comes without its newline.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"search example.org\n", ": not implemented: search example.org"},
        {"domain example.org\n", ": not implemented: domain example.org"},
        {"nameserver192.0.2.53\n", ": unrecognized: nameserver192.0.2.53"},
        {"nameserver example.org\n", ": invalid IP address supplied"},
    };
    Testing::TempDir dir;
    for (auto const& c : cases) {
        auto path = write(dir, "resolv.conf", c.text);
        try {
            DNS::ResolvConf(path.c_str(), true);
            // Reached only when the constructor did not throw.
            ADD_FAILURE() << c.text;
        } catch (std::runtime_error const& error) {
            EXPECT_EQ(error.what(), path + c.error);
        }
    }
    std::string missing = dir.file("missing");
    try {
        // A file that cannot be opened is an error even in lenient mode.
        DNS::ResolvConf(missing.c_str(), false);
        ADD_FAILURE();
    } catch (std::runtime_error const& error) {
        EXPECT_EQ(error.what(), missing + ": failed to open file");
    }
}

TEST(Hosts, ParsingAndLookups) {
    Testing::TempDir dir;
    auto path = write(dir, "hosts",
                      "127.0.0.1 localhost localhost.localdomain\n"
                      "   # indented comment\n"
                      "# comment\n"
                      "300.1.1.1 broken\n"
                      "192.0.2.1\tmulti\n"
                      "192.0.2.2 multi # trailing\n"
                      "2001:db8::5 six\n"
                      "::1 localhost\n");
    DNS::Hosts hosts(path.c_str());
    ASSERT_NE(hosts.lookup("LocalHost.LocalDomain", 4), nullptr);
    EXPECT_EQ(*hosts.lookup("localhost", 4), DNS::Ip("127.0.0.1"));
    EXPECT_EQ(*hosts.lookup("localhost", 6), DNS::Ip("::1"));
    // Family 0 accepts an address of either family. For "MULTI", with two IPv4 lines, the earlier
    // line wins.
    EXPECT_EQ(*hosts.lookup("localhost", 0), DNS::Ip("127.0.0.1"));
    EXPECT_EQ(*hosts.lookup("MULTI", 0), DNS::Ip("192.0.2.1"));
    EXPECT_EQ(hosts.lookup("broken", 0), nullptr);
    EXPECT_EQ(hosts.lookup("six", 4), nullptr);
    // A lookup by address returns the first name on the line, not "localhost.localdomain".
    EXPECT_STREQ(hosts.lookup(DNS::Ip("127.0.0.1")), "localhost");
    // a "#" after the address is no comment: the fields after it are names
    EXPECT_STREQ(hosts.lookup(DNS::Ip("192.0.2.2")), "multi");
    EXPECT_NE(hosts.lookup("trailing", 4), nullptr);
    EXPECT_EQ(hosts.lookup(DNS::Ip("192.0.2.9")), nullptr);

    std::string missing = dir.file("missing");
    try {
        DNS::Hosts bad(missing.c_str());
        ADD_FAILURE();
    } catch (std::runtime_error const& error) {
        EXPECT_EQ(error.what(), missing + ": failed to open file");
    }
}

namespace {

// Keeps what a response carries, with PTR targets in one list and addresses in the other, so a
// case can compare both lists and catch records of the wrong sort. Answers from the hosts file
// must have a TTL of zero.
struct Recorder : DNS::Handler {
    std::vector<DNS::Ip> ips;
    std::vector<std::string> names;
    unsigned short id = 0;
    void onResolved(DNS::Operation const*, DNS::Response const& response) override {
        id = response.id();
        for (std::size_t i = 0; i < response.records(ns_s_an); ++i) {
            DNS::Answer answer(response, i);
            EXPECT_EQ(answer.ttl(), 0u);
            if (answer.type() == ns_t_ptr) names.emplace_back(DNS::PTR(response, answer).target());
            else ips.push_back(DNS::extract(answer));
        }
    }
};

} // namespace

TEST(Hosts, LocalAnswers) {
    Testing::TempDir dir;
    auto path = write(dir, "hosts", "192.0.2.1 multi\n2001:db8::1 multi\n192.0.2.2 multi\n127.0.0.1 localhost\n");
    DNS::Hosts hosts(path.c_str());
    struct Case {
        char const* name;
        int type;
        std::vector<DNS::Ip> ips;
        std::vector<std::string> names;
    } cases[] = {
        {"Multi", ns_t_a, {DNS::Ip("192.0.2.1"), DNS::Ip("192.0.2.2")}, {}},
        {"multi", ns_t_aaaa, {DNS::Ip("2001:db8::1")}, {}},
        {"1.0.0.127.in-addr.arpa", ns_t_ptr, {}, {"localhost"}},
        {"9.0.0.127.in-addr.arpa", ns_t_ptr, {}, {}},
    };
    for (auto const& c : cases) {
        DNS::Query query(0, c.name, c.type, DNS::Bits(0), nullptr);
        DNS::Request request(query);
        Recorder recorder;
        // The recorder is checked right after this call and no event loop runs, so notify() has to
        // deliver the answer before it returns.
        hosts.notify(request, &recorder, nullptr);
        EXPECT_EQ(recorder.ips, c.ips) << c.name;
        EXPECT_EQ(recorder.names, c.names) << c.name;
        // The response must carry the id of the query, also for the PTR name that no line matches.
        EXPECT_EQ(recorder.id, query.id());
    }
}
