// Key rows into signing keys: the cell readings, the refused rows with their warnings,
// and the DNS confirmation against the fixture's key records, with reuse on reload.
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include "common.h"
#include "loglines.h"

using namespace DkimTesting;

namespace {

// Inserts rows into dkim_keys, loads them with load() and compares the resulting key set and the
// captured warnings with a table of expectations. Rows with enforce set are judged by their cells
// alone, while the others must also be confirmed by key records from the fixture's DNS server. A
// refused row is missing from the set and leaves a warning, whereas a disabled row is simply
// missing. The reload test passes the earlier settings to load() and counts lines in the server's
// log to see which keys were asked for again.
class Keys : public DkimTesting::Database {
protected:
    // the queries of the fixture's server for a selector so far
    static int queries(std::string const& selector) {
        // The log is read from its start on every call, so the result is a running total. Callers
        // compare two totals to see new queries.
        std::ifstream log(fixture() + "/log");
        // The spaces on both sides make the whole name match, so a selector that merely ends in
        // the same letters is not counted.
        std::string line, name = " " + selector + "._domainkey.example.test ";
        int count = 0;
        while (std::getline(log, line))
            if (line.find("query[TXT]") != std::string::npos && line.find(name) != std::string::npos) ++count;
        return count;
    }

    static bool mentionsKey(std::vector<std::string> const& lines) {
        // The base64 form of a DER key of this size begins with "MII", and PEM header lines
        // contain "PRIVATE". Either one in a log line means that key material was written out.
        for (auto const& line : lines)
            if (line.find("MII") != std::string::npos || line.find("PRIVATE") != std::string::npos) return true;
        return false;
    }
};

// the body of a PEM text on one line, or broken at odd places
std::string bare(std::string const& pem, std::size_t every) {
    std::istringstream in(pem);
    std::string line, body;
    while (std::getline(in, line))
        if (line.rfind("-----", 0) != 0) body += line;
    // Zero asks for the single line and also has to leave here, because the loop below divides by
    // this number.
    if (!every) return body;
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        out += body[i];
        // With 37 the breaks follow the characters at index 36, 73 and so on. Each is a newline
        // plus a space, so the key reader has to skip both kinds of white space.
        if (i % every == every - 1) out += "\n ";
    }
    return out;
}

TEST_F(Keys, RowsOfEnforcedKeys) {
    // Created before load(), so that the warnings of the load are captured.
    Testing::LogLines warnings(Tavolen::Logging::warning);
    struct Case {
        int id;
        Row row;
        bool loaded;
        std::string algorithm;
        std::string canonicalization;
    };
    Row base;
    base.enforce = "1";
    // Each case changes its own copy of the base row, so no change leaks into the next case.
    auto with = [&](auto change) {
        Row r = base;
        change(r);
        return r;
    };
    // The enabled cell switches a row off when it is empty or zero ("0", "00"), and other text
    // such as "yes" leaves it on. An unknown algorithm falls back to rsa-sha256, but an unknown
    // canonicalization refuses the row. A lone "relaxed" gets "simple" for its second half, while
    // "relaxed/" with nothing after the slash is refused. Any of the non-zero numbers used for
    // enforce loads without DNS, and text that is not a number is refused.
    std::vector<Case> cases = {
        {1, with([](Row& r) { r.enabled = "0"; }), false, "", ""},
        {2, with([](Row& r) { r.enabled = "00"; }), false, "", ""},
        {3, with([](Row& r) { r.enabled = ""; }), false, "", ""},
        {4, with([](Row& r) { r.enabled = "yes"; }), true, "rsa-sha256", "relaxed/simple"},
        {5, with([](Row& r) { r.enabled = "2"; r.algorithm = "sha1"; }), true, "rsa-sha1", "relaxed/simple"},
        {6, with([](Row& r) { r.algorithm = "rsa-sha1"; }), true, "rsa-sha1", "relaxed/simple"},
        {7, with([](Row& r) { r.algorithm = "rsa-sha512"; }), true, "rsa-sha256", "relaxed/simple"},
        {8, with([](Row& r) { r.algorithm = "foo"; r.enforce = "7"; }), true, "rsa-sha256", "relaxed/simple"},
        {9, with([](Row& r) { r.canonicalization = "relaxed"; }), true, "rsa-sha256", "relaxed/simple"},
        {10, with([](Row& r) { r.canonicalization = "SIMPLE"; }), true, "rsa-sha256", "simple/simple"},
        {11, with([](Row& r) { r.canonicalization = "relaxed/relaxed"; }), true, "rsa-sha256", "relaxed/relaxed"},
        {12, with([](Row& r) { r.canonicalization = "simple/Relaxed"; }), true, "rsa-sha256", "simple/relaxed"},
        {13, with([](Row& r) { r.canonicalization = "relaxed/"; }), false, "", ""},
        {14, with([](Row& r) { r.canonicalization = "loose"; }), false, "", ""},
        {15, with([](Row& r) { r.enforce = "abc"; }), false, "", ""},
        {16, with([](Row& r) { r.enforce = ""; }), false, "", ""},
        {17, with([](Row& r) { r.key = "weak"; }), false, "", ""},
        {18, with([](Row& r) { r.key = "text:" + bare(keyText("key"), 0); }), true, "rsa-sha256", "relaxed/simple"},
        {19, with([](Row& r) { r.key = "text:" + bare(keyText("key"), 37); }), true, "rsa-sha256", "relaxed/simple"},
        {20, with([](Row& r) { r.key = "text:not a key"; }), false, "", ""},
        {21, with([](Row& r) { r.domain = ""; }), false, "", ""},
    };
    // All rows go in before the one load, so the test also shows that a refused row does not stop
    // the rows after it: 13 to 17 fail and 18 still loads.
    for (auto const& c : cases) insert(c.id, c.row);
    auto settings = load();
    for (auto const& c : cases) {
        DKIM::Key const* key = settings->keys().find(std::uint64_t(c.id));
        // The id is streamed out because a failed assertion would otherwise not tell which row it
        // was about.
        ASSERT_EQ(key != nullptr, c.loaded) << c.id;
        if (!key) continue;
        EXPECT_TRUE(key->valid()) << c.id;
        EXPECT_EQ(key->algorithm(), c.algorithm) << c.id;
        EXPECT_EQ(key->canonicalization().text(), std::string(c.canonicalization)) << c.id;
    }
    auto lines = warnings.lines();
    auto warned = [&](std::string const& text) {
        for (auto const& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(warned("failed to load key 13: unsupported canonicalization algorithm"));
    EXPECT_TRUE(warned("failed to load key 14: unsupported canonicalization algorithm"));
    // "stoi" is the whole text of the exception that std::stoi throws for "abc" and for an empty
    // cell, and the loader passes it on as the reason.
    EXPECT_TRUE(warned("failed to load key 15: stoi"));
    EXPECT_TRUE(warned("failed to load key 16: stoi"));
    EXPECT_TRUE(warned("failed to load key 17: RSA key shorter than 1024 bits"));
    EXPECT_TRUE(warned("failed to load key 20: "));
    EXPECT_TRUE(warned("failed to load key 21: "));
    // The colon matters: without it the text would also be found in the warnings for keys 13 to
    // 17. Row 1 is disabled, which is no error and must not be logged as one.
    EXPECT_FALSE(warned("failed to load key 1:"));
    EXPECT_FALSE(mentionsKey(lines));
}

TEST_F(Keys, HeaderListSplit) {
    // Both comma and semicolon separate names, and empty pieces vanish. Leading spaces are dropped
    // but trailing ones stay, so " From " becomes "From ".
    DKIM::Headers headers(", From ,To;;Subject");
    std::vector<std::string> names(headers.names().begin(), headers.names().end());
    EXPECT_EQ(names, (std::vector<std::string>{"From ", "To", "Subject"}));
    EXPECT_TRUE(DKIM::Headers("").names().empty());
    EXPECT_TRUE(DKIM::Headers(" ,; ").names().empty());
}

TEST_F(Keys, ConfirmedThroughPublishedRecords) {
    Testing::LogLines warnings(Tavolen::Logging::warning);
    // Here the algorithm column is only a wish, since the published record decides which
    // algorithms may be used. Rows keep the default enforce cell, unlike the table of enforced
    // keys.
    struct Case {
        std::string selector;
        std::string algorithm;  // the column
        bool valid;
        std::string expected;   // the algorithm after the confirmation
    };
    std::vector<Case> cases = {
        {"good", "", true, "rsa-sha256"},
        // the column asks for SHA-1 and the record allows every algorithm
        {"good", "sha1", true, "rsa-sha1"},
        {"sha1", "", true, "rsa-sha1"},
        // SHA-1 is listed, but so is SHA-256: the stronger one signs
        {"both", "", true, "rsa-sha256"},
        // the column asks for SHA-1, the record allows only SHA-256
        {"sha256", "sha1", true, "rsa-sha256"},
        // the second record carries the key
        {"two", "", true, "rsa-sha256"},
        {"votes", "", true, "rsa-sha256"},
        {"wrong", "", false, ""},
        {"absent", "", false, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Row r;
        r.selector = cases[i].selector;
        r.algorithm = cases[i].algorithm;
        // Row ids are the case index plus one, which is how the loop after the load finds its way
        // back from a case to its key.
        insert(int(i) + 1, r);
    }
    auto settings = load();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        DKIM::Key const* key = settings->keys().find(i + 1);
        // keys that failed their confirmation are gone from the set
        ASSERT_EQ(key != nullptr, cases[i].valid) << cases[i].selector;
        if (key) {
            EXPECT_EQ(key->algorithm(), cases[i].expected) << cases[i].selector << " " << cases[i].algorithm;
        }
    }
    auto lines = warnings.lines();
    std::size_t wrong = 0, absent = 0;
    // Both failing rows have the same domain and the warning does not name the selector, so the
    // reason has to tell them apart. Counting also shows that each failure is logged once. Rcode 3
    // is the answer for a name that does not exist.
    for (auto const& line : lines) {
        if (line.find("Error for DKIM key for example.test: Private key does not match public key in DNS") !=
            std::string::npos)
            ++wrong;
        if (line.find("Error for DKIM key for example.test: rcode 3") != std::string::npos) ++absent;
    }
    EXPECT_EQ(wrong, 1u);
    EXPECT_EQ(absent, 1u);
    EXPECT_FALSE(mentionsKey(lines));
}

TEST_F(Keys, ReloadAsksOnlyForChangedRows) {
    Row r;
    r.selector = "reuse";
    insert(1, r);
    r.selector = "prio";
    insert(2, r);
    auto first = load();
    ASSERT_EQ(first->keys().size(), 2u);
    // the server writes its log on its own time: wait for both lines
    for (int i = 0; i < 50 && (queries("reuse") < 1 || queries("prio") < 1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The loop above stops at the first line for each selector. This pause lets further lines of
    // the same load arrive, since a late one would later pass for a new query.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int reuse = queries("reuse"), prio = queries("prio");
    ASSERT_GE(reuse, 1);
    ASSERT_GE(prio, 1);
    // The earlier settings are handed in, so a row that has not changed can keep its confirmed key
    // without a new query.
    auto second = load(first.get());
    EXPECT_EQ(second->keys().size(), 2u);
    EXPECT_EQ(second->keys().find(1)->algorithm(), "rsa-sha256");
    // Priority has nothing to do with DNS, yet changing it makes the row count as changed, and its
    // key is asked for again.
    run("update dkim_keys set priority = 3 where id = 2");
    auto third = load(second.get());
    ASSERT_EQ(third->keys().size(), 2u);
    EXPECT_EQ(third->keys().find(2)->priority(), 3);
    // Waits up to five seconds (50 times 100 ms) for the new query. The total for "reuse" is
    // compared only afterwards, so a wrong query for it has had time to reach the log.
    for (int i = 0; i < 50 && queries("prio") == prio; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(queries("reuse"), reuse);
    EXPECT_GT(queries("prio"), prio);
}

TEST_F(Keys, SilentServerEndsTheLoadWithoutKeys) {
    Testing::LogLines warnings(Tavolen::Logging::warning);
    insert(1, Row());
    auto start = std::chrono::steady_clock::now();
    // The callback changes the resolver before the load uses it. One attempt with a timeout of one
    // second keeps the test short.
    auto settings = load(nullptr, [](Tavolen::Dns::Resolver& resolver) {
        // nothing answers there
        resolver.nameservers({DNS::Ip("127.53.16.3")});
        resolver.timeout(1.0);
        resolver.attempts(1);
    });
    EXPECT_TRUE(settings->keys().empty());
    // The bound is far above the one second timeout. It catches a load that hangs, not one that is
    // a little slow on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    bool warned = false;
    for (auto const& line : warnings.lines())
        if (line.find("Error for DKIM key for example.test: ") != std::string::npos) warned = true;
    EXPECT_TRUE(warned);
}

TEST_F(Keys, FailingStatementThrows) {
    // A bad row costs only that row and a warning, but a failing query has to reach the caller. An
    // empty key set would look like a valid configuration without keys.
    run("drop table dkim_keys");
    EXPECT_ANY_THROW(load());
}

} // namespace
