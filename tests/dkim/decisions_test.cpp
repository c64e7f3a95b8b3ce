// Which keys sign a message: the pattern kinds, the keys of every message, the order
// and kind of the attached entries, the per-worker cache, and a signed message checked
// with the verifier against the fixture's key record.
#include <fstream>
#include "common.h"
#include "dkim/cache.h"
#include "dns/resolver/blocking.h"
#include "mime/signature.h"
#include "mail/dkim/verify.h"
#include "mail/message.h"
#include "mime/object.h"

using namespace DkimTesting;

namespace {

// The tests insert their keys and patterns first and call load() afterwards, because the settings
// are built from the tables.
class Decisions : public DkimTesting::Database {
protected:
    // an enforced key (no DNS) of a domain, told apart by its selector "s<id>"
    void key(int id, std::string const& domain, std::string const& priority = "0", std::string const& dkim = "1",
             std::string const& arc = "0", std::string const& enabled = "1") {
        // The rows share the default key file, so the selector is what tells their entries apart.
        Row r;
        r.domain = domain;
        r.selector = "s" + std::to_string(id);
        r.enforce = "1";
        r.priority = priority;
        r.dkim = dkim;
        r.arc = arc;
        r.enabled = enabled;
        insert(id, r);
    }

    // Keeps the order of the list, so that tests can check the signing order as well as the choice
    // of keys.
    static std::vector<std::string> selectors(std::list<Tavolen::Mail::ExtDkimKey> const& keys) {
        std::vector<std::string> out;
        for (auto const& k : keys) out.push_back(k.selector());
        return out;
    }

    // a message with this From header (none when empty)
    struct Mail {
        explicit Mail(std::string const& from)
            : text((from.empty() ? std::string() : "From: " + from + "\r\n") +
                   "To: ann@example.net\r\nSubject: hi\r\n\r\nHello\r\n"),
              object(text.data(), text.size()), message(&object) {}
        // Members are initialized in the order of their declaration: object is built from the text
        // and message from the address of object. Another order would use members before they
        // exist.
        std::string text;
        Tavolen::Mime::Object object;
        Tavolen::Mail::Message message;
    };
};

TEST_F(Decisions, PatternKinds) {
    key(1, "example.test");
    key(2, "k2.test");
    key(3, "k3.test");
    key(4, "k4.test");
    key(5, "k5.test");
    key(6, "k6.test");
    key(7, "k7.test");
    key(8, "g.test");
    key(9, "k9.test", "0", "1", "0", "0");
    // myshop.net matches both patterns of key 2, and the search must still report that key once.
    // SHOPPING.org shows that the substring ignores letter case.
    pattern(2, "shop", "substr");
    pattern(2, "myshop.net", "exact");
    // A regex has to match the whole domain: a.regex.test passes and a.regex.test.com does not. In
    // the same way the pattern of key 4 takes plain.test but not xplain.test.
    pattern(3, ".*\\.regex\\.test", "regex");
    pattern(4, "plain\\.test", "regex");
    // The star also spans dots, so a.b.fn.test matches. fn.test does not, as it lacks the dot
    // before fn.
    pattern(5, "*.fn.test", "fnmatch");
    // The kind is compared with its letter case: "Global" does not make key 6 a key of every
    // message. This row and the one with an empty kind match just the domain they name, and
    // other.test finds neither.
    pattern(6, "cap.test", "Global");
    pattern(7, "empty.test", "");
    pattern(8, "", "global");
    // This row and the next two are dropped on loading: key 9 is disabled, key 99 has no row, and
    // "(" is not a valid regex.
    pattern(9, "disabled.test", "exact");
    pattern(99, "nokey.test", "exact");
    pattern(1, "(", "regex");
    auto settings = load();
    ASSERT_EQ(settings->keys().size(), 8u);
    struct Case {
        char const* domain;
        std::vector<std::uint64_t> ids;
    };
    std::vector<Case> cases = {
        {"example.test", {1}},     {"EXAMPLE.TEST", {1}},       {"sub.example.test", {}}, {"k2.test", {2}},
        {"myshop.net", {2}},       {"SHOPPING.org", {2}},       {"a.regex.test", {3}},    {"A.B.REGEX.TEST", {3}},
        {"a.regex.test.com", {}},  {"regex.test", {}},          {"plain.test", {4}},      {"xplain.test", {}},
        {"a.fn.test", {5}},        {"a.b.fn.test", {5}},        {"fn.test", {}},          {"cap.test", {6}},
        {"other.test", {}},        {"empty.test", {7}},         {"disabled.test", {}},    {"nokey.test", {}},
        {"(", {}},
    };
    for (auto const& c : cases) {
        std::vector<std::uint64_t> ids;
        // The last argument, true, leaves out key 8, which signs every message. The result tells
        // whether the callback was given a key.
        bool any = settings->search(
            Tavolen::Dns::Hostname(c.domain, false), [&](DKIM::Key const& k) { ids.push_back(k.id()); }, true);
        EXPECT_EQ(ids, c.ids) << c.domain;
        EXPECT_EQ(any, !c.ids.empty()) << c.domain;
        // without skipping, the key of every message comes first
        std::vector<std::uint64_t> all;
        settings->search(Tavolen::Dns::Hostname(c.domain, false), [&](DKIM::Key const& k) { all.push_back(k.id()); },
                         false);
        EXPECT_FALSE(all.empty()) << c.domain;
    }
    ASSERT_EQ(settings->always().list().size(), 1u);
    EXPECT_EQ(settings->always().list()[0]->id(), 8u);
    // the implicit patterns first, in id order; unusable rows are gone
    auto const& list = settings->patterns().list();
    // Each of the eight loaded keys brings an implicit pattern for its own domain. Of the eleven
    // rows inserted above, three are dropped, which leaves eight more.
    ASSERT_EQ(list.size(), 8u + 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(list[i].key()->id(), i + 1);
}

TEST_F(Decisions, AttachmentOrderAndKinds) {
    key(11, "pri.test", "5");
    key(12, "pri.test", "10");
    key(13, "pri.test", "5");
    key(14, "arc.test", "7", "0", "1");
    key(15, "both.test", "0", "1", "1");
    auto settings = load();
    DKIM::Cache cache(settings.get());

    Mail pri("Joe <joe@pri.test>");
    EXPECT_TRUE(cache.applyto(&pri.message, "mx.example.net"));
    // The higher priority goes first, so s12 with 10 leads. At equal priority the higher id wins,
    // which puts s13 before s11.
    EXPECT_EQ(selectors(pri.message.dkimKeys()), (std::vector<std::string>{"s12", "s13", "s11"}));
    EXPECT_TRUE(pri.message.arcKeys().empty());
    // A DKIM key attached to an unchanged message gives 2. The sealing key below leaves the value
    // at 0.
    EXPECT_EQ(pri.message.signing(), 2);

    Mail arc("joe@arc.test");
    EXPECT_TRUE(cache.applyto(&arc.message, "mx.example.net"));
    EXPECT_TRUE(arc.message.dkimKeys().empty());
    ASSERT_EQ(arc.message.arcKeys().size(), 1u);
    // The service id passed to applyto() ends up in the sealing key.
    EXPECT_EQ(arc.message.arcKeys()[0].authservId(), "mx.example.net");
    EXPECT_EQ(arc.message.signing(), 0);
    // without a service id, no sealing key
    Mail unsealed("joe@arc.test");
    // Key 14 is for ARC alone, so without a service id the message gets no key of either kind.
    cache.applyto(&unsealed.message, nullptr);
    EXPECT_TRUE(unsealed.message.arcKeys().empty());
    EXPECT_TRUE(unsealed.message.dkimKeys().empty());

    Mail both("joe@both.test");
    // Changing the text puts signing() at 1 before any key is attached. applyto() must not turn
    // that into 2.
    both.message.text(std::string("changed"));
    ASSERT_EQ(both.message.signing(), 1);
    EXPECT_TRUE(cache.applyto(&both.message, "mx.example.net"));
    EXPECT_EQ(both.message.dkimKeys().size(), 1u);
    EXPECT_EQ(both.message.arcKeys().size(), 1u);
    // a message to be renewed stays so
    EXPECT_EQ(both.message.signing(), 1);

    // no From, or a domain without keys: nothing (no key signs every message)
    Mail none("");
    EXPECT_FALSE(cache.applyto(&none.message, "mx.example.net"));
    Mail stranger("joe@stranger.test");
    EXPECT_FALSE(cache.applyto(&stranger.message, "mx.example.net"));
    EXPECT_TRUE(none.message.dkimKeys().empty());
    EXPECT_TRUE(stranger.message.dkimKeys().empty());
}

TEST_F(Decisions, KeysOfEveryMessageAndTheCache) {
    key(21, "g.test");
    key(22, "pri.test");
    pattern(21, "", "global");
    // Repeats the implicit pattern of key 22, so pri.test matches that key twice.
    pattern(22, "pri.test", "exact");
    auto settings = load();
    DKIM::Cache cache(settings.get());

    // the key of every message is attached once, also for its own domain
    Mail own("joe@g.test");
    EXPECT_TRUE(cache.applyto(&own.message, nullptr));
    EXPECT_EQ(selectors(own.message.dkimKeys()), (std::vector<std::string>{"s21"}));
    Mail none("");
    EXPECT_TRUE(cache.applyto(&none.message, nullptr));
    EXPECT_EQ(selectors(none.message.dkimKeys()), (std::vector<std::string>{"s21"}));

    // the domain's keys (matched twice, attached once) are remembered in any letter case
    Mail first("joe@Pri.Test");
    EXPECT_TRUE(cache.applyto(&first.message, nullptr));
    EXPECT_EQ(selectors(first.message.dkimKeys()), (std::vector<std::string>{"s22", "s21"}));
    Mail again("joe@pri.TEST");
    EXPECT_TRUE(cache.applyto(&again.message, nullptr));
    EXPECT_EQ(selectors(again.message.dkimKeys()), (std::vector<std::string>{"s22", "s21"}));
    Mail stranger("joe@stranger.test");
    EXPECT_TRUE(cache.applyto(&stranger.message, nullptr));
    Mail stranger2("joe@STRANGER.test");
    EXPECT_TRUE(cache.applyto(&stranger2.message, nullptr));
    EXPECT_EQ(selectors(stranger2.message.dkimKeys()), (std::vector<std::string>{"s21"}));
    // Both spellings of pri.test share one entry. The message without a From header adds to
    // neither count.
    EXPECT_EQ(cache.found(), 1u);
    EXPECT_EQ(cache.missing(), 2u);  // g.test has no keys besides those of every message

    // new settings empty the memory; settings without keys attach nothing
    DKIM::Settings empty;
    EXPECT_TRUE(empty.patterns().list().empty());
    // What was remembered belongs to the old settings. If it stayed, the next message from
    // pri.test would still get s22.
    cache = &empty;
    EXPECT_EQ(cache.found() + cache.missing(), 0u);
    Mail later("joe@pri.test");
    EXPECT_FALSE(cache.applyto(&later.message, "mx.example.net"));
    EXPECT_TRUE(later.message.dkimKeys().empty());
    EXPECT_EQ(later.message.signing(), 0);
}

TEST_F(Decisions, SignedMessageVerifies) {
    // Unlike the rows made by key(), this one keeps enforce at "0", so loading it involves the
    // fixture's name server.
    Row r;
    r.selector = "sign";
    r.headers = "To";
    insert(1, r);
    auto settings = load();
    ASSERT_EQ(settings->keys().size(), 1u);
    DKIM::Cache cache(settings.get());
    Mail mail("Joe <joe@Example.TEST>");
    ASSERT_TRUE(cache.applyto(&mail.message, nullptr));
    // Taken after applyto(), so that the text carries the signature. It is parsed afresh below, as
    // a receiver would do.
    std::string text = mail.message.object()->str(true);

    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the context reads it.
    std::ofstream(dir_.file("resolv.conf"))
        << "nameserver " << trimmed(Testing::readFile(fixture() + "/address")) << "\noptions timeout:2 attempts:2\n";
    Tavolen::Dns::Context context(dir_.file("resolv.conf").c_str(), nullptr);
    Tavolen::Mime::Object signed_(text.data(), text.size());
    Tavolen::Mime::DkimSignatures signatures(signed_);
    ASSERT_EQ(signatures.size(), 1u) << text;
    // The signature carries the domain as the key row spells it, not the Example.TEST of the From
    // header.
    EXPECT_EQ(signatures[0].domain(), "example.test");
    EXPECT_EQ(signatures[0].selector(), "sign");
    Tavolen::Mime::DkimStatus status(&signatures[0]);
    // Does the verification, so it has to run before result() is read.
    status.initialize(context, signed_, signatures[0]);
    // The reason may be null, and a null char pointer must not be streamed, hence the empty text
    // in its place.
    EXPECT_STREQ(status.result(), Tavolen::Mime::Status::pass) << (status.reason() ? status.reason() : "");
}

} // namespace
