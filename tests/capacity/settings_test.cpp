// Capacity values: reading rows, built-in defaults, assign, merge, live updates, and
// lock-free reads during updates.
#include <gtest/gtest.h>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>
#include "capacity/settings.h"
#include "rows.h"

using Capacity::Fallthrough;
using Capacity::Security;
using Capacity::Setting;

namespace {

TEST(CapacityDefaults, AreTheBuiltInValues) {
    Setting s;
    for (Capacity::Element const* e : {&s.domain, &s.ip}) {
        EXPECT_EQ(e->maxmessages, 0);
        EXPECT_EQ(e->maxbytes, 0);
        EXPECT_EQ(e->maxconnects, 0);
        EXPECT_EQ(e->maxconnections, 10);
        EXPECT_EQ(e->maxidle, 10);
        EXPECT_EQ(e->maxconnecting, 1);
    }
    auto const& c = s.connection;
    EXPECT_EQ(c.connection_maxmessages, 50);
    EXPECT_EQ(c.connection_maxbytes, 0);
    EXPECT_EQ(c.connection_maxidletime, 2.0);
    EXPECT_EQ(c.connection_minmessages, 1);
    EXPECT_EQ(c.connection_offlinetime, 300.0);
    EXPECT_EQ(c.connection_featurestime, 600.0);
    EXPECT_STREQ(c.security.name(), "opportunistic");
    EXPECT_EQ(c.timeout_connect, 10.0);
    EXPECT_EQ(c.timeout_message, 60.0);
    EXPECT_EQ(c.timeout_tls, 5.0);
    for (auto* t : {&c.timeout_intro, &c.timeout_ehlo, &c.timeout_helo, &c.timeout_starttls, &c.timeout_authplain,
                    &c.timeout_authlogin, &c.timeout_authusername, &c.timeout_authpassword, &c.timeout_authcram,
                    &c.timeout_authresponse, &c.timeout_mailfrom, &c.timeout_rcptto, &c.timeout_data, &c.timeout_rset})
        EXPECT_EQ(*t, 60.0);
    EXPECT_EQ(c.flags.meaningful(), 0xFF);
    EXPECT_EQ(c.flags.values(), 0x60);
    EXPECT_STREQ(c.flags.intro_error_value(), "respect");
    EXPECT_EQ(s.maxqueue, 1000);
    EXPECT_TRUE(s.ids.empty());
}

TEST(CapacityRow, ReadsEveryColumnByName) {
    CapacityTesting::RowSource rows;
    Setting s(rows.row({{"id", "7"},
                        {"domain_maxbytes", "  1000x"},
                        {"ip_maxconnecting", "3"},
                        {"connection_maxidletime", "2.5"},
                        {"timeout_rset", "12"},
                        {"security", "ALWAYS"},
                        {"flags", "257"},
                        {"meaningful", "256"},
                        {"maxqueue", "abc"}}));
    EXPECT_EQ(s.ids, std::vector<std::uint32_t>{7});
    EXPECT_EQ(s.domain.maxbytes, 1000);
    EXPECT_EQ(s.domain.maxmessages, -1);
    EXPECT_EQ(s.ip.maxconnecting, 3);
    EXPECT_EQ(s.connection.connection_maxidletime, 2.5);
    EXPECT_EQ(s.connection.timeout_rset, 12.0);
    EXPECT_EQ(s.connection.timeout_tls, -1.0);
    EXPECT_EQ(s.connection.security.mode(), Security::ALWAYS);
    EXPECT_EQ(s.connection.flags.values(), 0x01);
    EXPECT_EQ(s.connection.flags.meaningful(), 0);  // only the low 8 bits count
    EXPECT_EQ(s.maxqueue, 0);                       // unreadable reads as 0
    EXPECT_EQ(Capacity::Element::locate(rows.row({{"ip_maxidle", "4"}}), "ip", "maxidle"), 4);
}

TEST(CapacitySecurity, NamesAndModes) {
    struct {
        char const* text;
        int mode;
        bool unknown;
    } const cases[] = {{"opportunistic", 2, false}, {"never", 1, false}, {"ALWAYS", 3, false}, {"Verified", 4, false},
                       // the message's words for the same demands
                       {"optional", 2, false}, {"Required", 3, false},
                       // unset
                       {"", 0, false},
                       // a word of neither: TLS demanded, never a weaker route
                       {"tls", 3, true}, {"cascade", 3, true}, {"always ", 3, true}};
    for (auto const& c : cases) {
        Security security{std::string(c.text)};
        EXPECT_EQ(security.mode(), c.mode) << c.text;
        EXPECT_EQ(security.unknown(), c.unknown) << c.text;
    }
    char const* names[] = {"cascade", "never", "opportunistic", "always", "verified", "opportunistic"};
    for (int mode = 0; mode <= 5; ++mode) EXPECT_STREQ(Security(mode).name(), names[mode]) << mode;
    EXPECT_STREQ(Security(-3).name(), "opportunistic");
}

TEST(CapacityMerge, LimitsTimesTimeoutsAndSecurity) {
    struct {
        int a, b, merged;
    } const limits[] = {{0, 30, 30}, {30, 0, 30}, {20, 30, 20}, {-1, 30, -1}, {0, 0, 0}, {-1, 0, -1}};
    for (auto const& c : limits) EXPECT_EQ(Capacity::merge(c.a, c.b).get(), c.merged) << c.a << " " << c.b;

    Capacity::Connection a, b;
    a.timeout_data = 60.0;
    b.timeout_data = 120.0;
    a.connection_maxidletime = 0.0;
    b.connection_maxidletime = 5.0;
    a.connection_offlinetime = 3.0;
    b.connection_offlinetime = 5.0;
    a.connection_maxmessages = 20;
    b.connection_maxmessages = 0;
    Capacity::Connection m(a, b);
    EXPECT_EQ(m.timeout_data, 120.0);
    EXPECT_EQ(m.connection_maxidletime, 5.0);
    EXPECT_EQ(m.connection_offlinetime, 3.0);
    EXPECT_EQ(m.connection_maxmessages, 20);

    // one side set: that one; both set: the stricter (higher) mode
    struct {
        int a, b, merged;
    } const modes[] = {{0, 0, 0}, {0, 3, 3}, {4, 0, 4}, {1, 2, 2}, {4, 2, 4}, {3, 1, 3}};
    for (auto const& c : modes) EXPECT_EQ(Security::merge(Security(c.a), Security(c.b)).mode(), c.merged) << c.a << " " << c.b;
}

TEST(CapacityAssign, UnsetValuesFallThrough) {
    CapacityTesting::RowSource rows;
    Setting unset(rows.row({{"id", "1"}, {"domain_maxbytes", "-1"}, {"timeout_tls", "-0.5"}}));
    Setting zero(rows.row({{"id", "2"}, {"domain_maxbytes", "0"}, {"timeout_tls", "0"}, {"security", "never"}}));
    Setting live;
    live.domain.maxbytes = 500;
    live.assign(&unset, true);
    EXPECT_EQ(live.domain.maxbytes, 500);
    EXPECT_EQ(live.connection.timeout_tls, 5.0);
    EXPECT_STREQ(live.connection.security.name(), "opportunistic");
    live.assign(&zero, true);
    EXPECT_EQ(live.domain.maxbytes, 0);
    EXPECT_EQ(live.connection.timeout_tls, 0.0);
    EXPECT_STREQ(live.connection.security.name(), "never");
    live.assign(nullptr, true);
    EXPECT_EQ((live.ids), (std::vector<std::uint32_t>{1, 2}));
}

TEST(CapacityAssign, IdsAreNeverRepeatedInARow) {
    CapacityTesting::RowSource rows;
    Setting one(rows.row({{"id", "4"}})), two(rows.row({{"id", "9"}}));
    Setting s;
    s.assign(&one, true);
    s.assign(&one, true);
    EXPECT_EQ(s.ids, std::vector<std::uint32_t>{4});
    s.assign(&two, false);
    EXPECT_EQ(s.ids, std::vector<std::uint32_t>{4});
    s.assign(&two, true);
    s.assign(&one, true);
    EXPECT_EQ((s.ids), (std::vector<std::uint32_t>{4, 9, 4}));

    Setting wider(&s);  // defaults, then the wider setting with its ids
    EXPECT_EQ(wider.ids, s.ids);
    Setting merged(s, one);
    EXPECT_EQ((merged.ids), (std::vector<std::uint32_t>{4, 9, 4}));
}

TEST(CapacityUpdate, StoresOnlyWhenSomethingDiffers) {
    Setting live;
    Setting same;
    EXPECT_FALSE(live.update(same));
    Setting changed;
    changed.ip.maxidle = 3;
    changed.connection.flags.set({Capacity::Flags::TIMEOUT_MEANS_DELIVERED}, 1);
    changed.ids = {5};
    EXPECT_TRUE(live.update(changed));
    EXPECT_EQ(live, changed);
    EXPECT_EQ(live.ip.maxidle, 3);
    EXPECT_TRUE(live.connection.flags.on(Capacity::Flags::TIMEOUT_MEANS_DELIVERED));
    EXPECT_FALSE(live.update(changed));

    Fallthrough<double> nan(std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(nan != nan);
}

// Worker threads read a live capacity while the main thread keeps replacing it with
// one of two settings: every value read is one of the two, never anything else.
TEST(CapacityConcurrency, ReadersSeeWholeValuesDuringUpdates) {
    Setting a, b;
    b.domain.maxmessages = 1000;
    b.connection.timeout_data = 123.5;
    b.connection.security = Security(Security::VERIFIED);
    b.connection.flags.set({Capacity::Flags::PREFER_IDLE_CONNECTIONS}, 1);
    b.ids = {3};
    Setting live(a);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i)
        readers.emplace_back([&] {
            while (!stop.load()) {
                int messages = live.domain.maxmessages;
                double data = live.connection.timeout_data;
                int mode = live.connection.security.mode();
                int idle = live.connection.flags.value(Capacity::Flags::PREFER_IDLE_CONNECTIONS);
                if ((messages != 0 && messages != 1000) || (data != 60.0 && data != 123.5) || (mode != 2 && mode != 4) ||
                    (idle != 0 && idle != 1))
                    bad.fetch_add(1);
            }
        });
    for (int round = 0; round < 2000; ++round) {
        Setting next(&a);
        next.assign(&b, true);
        live.update(round % 2 ? next : a);
        Setting merged(live, a);
        live.assign(round % 3 ? &merged : &a, false);
    }
    stop.store(true);
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
