// Host names with the internationalised-name library loaded.
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "dns/resolver/error.h"
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"
#include "dns/names/libidn.h"

using namespace Tavolen::Dns;

// Each row must give the same pair of texts whether the name comes in as UTF-8 or in its xn--
// form, so conversion is checked in both directions.
TEST(DnsHostname, Forms) {
    // A non-empty name throws when the library cannot be loaded, so this stops the test with a
    // clear message before the first row would end in an exception.
    ASSERT_TRUE(LibIDN::valid());
    struct Case {
        char const* text;
        bool strict;
        // The literals below are split after \xbc because a hexadecimal escape takes in every hex
        // digit that follows, and the c of "cher" is one.
        char const* unicode;
        char const* ascii;
    } const cases[] = {
        {"example.com", false, "example.com", "example.com"},
        {"example.com", true, "example.com", "example.com"},
        {"b\xc3\xbc" "cher.example", false, "b\xc3\xbc" "cher.example", "xn--bcher-kva.example"},
        {"xn--bcher-kva.example", false, "b\xc3\xbc" "cher.example", "xn--bcher-kva.example"},
        {"b\xc3\xbc" "cher.example", true, "b\xc3\xbc" "cher.example", "xn--bcher-kva.example"},
        {"_dmarc.example.com", false, "_dmarc.example.com", "_dmarc.example.com"},
    };
    for (auto const& c : cases) {
        Hostname name(c.text, c.strict);
        EXPECT_STREQ(name.unicode(), c.unicode) << c.text;
        EXPECT_STREQ(name.ascii(), c.ascii) << c.text;
        // a plain ASCII name has one shared text
        EXPECT_EQ(name.unicode() == name.ascii(), std::string(c.unicode) == c.ascii) << c.text;
    }
}

TEST(DnsHostname, Refusals) {
    // strict: letters, digits and hyphens only
    try {
        Hostname name("_dmarc.example.com", true);
        ADD_FAILURE() << "strict accepted an underscore";
    } catch (IdnException const& e) {
        // The exception carries the library's own text for its code 3, so the expected string is
        // asked from the library instead of being written out here.
        EXPECT_STREQ(e.what(), LibIDN::idna_strerror(3)) << e.what();
        EXPECT_EQ(e.type(), Unknown);
    }
    // The cast gives both list elements the type char const*; a bare nullptr beside "" would leave
    // the element type of the list undeducible.
    for (char const* text : {static_cast<char const*>(nullptr), ""}) {
        EXPECT_TRUE(Hostname(text, false).empty());
        try {
            Hostname name(text, true);
            ADD_FAILURE() << "strict accepted an empty name";
        } catch (IdnException const& e) {
            EXPECT_STREQ(e.what(), LibIDN::idna_strerror(LibIDN::IDNA_INVALID_LENGTH));
        }
    }
    // a label over 63 characters has no ASCII form
    std::string label(64, 'a');
    // The ü takes two bytes but counts as one character, so the label has 65 characters. Being
    // non-ASCII, it has to be converted, and that fails even without the strict rules.
    std::string text = "\xc3\xbc" + label + ".example";
    EXPECT_THROW(Hostname(text.c_str(), false), IdnException);
}

// Each thread keeps its last conversions: the answers (and refusals) of a name seen
// before, strict or not, or pushed out by many others, are those of the first time.
TEST(DnsHostname, RepeatedNamesAnswerAsTheFirstTime) {
    // Turns the whole outcome, texts or refusal, into one string, so a later call can be compared
    // with the first by a single equality.
    auto forms = [](char const* text, bool strict) -> std::string {
        try {
            Hostname name(text, strict);
            // This compares pointers, not characters: it tells whether both accessors return the
            // same storage, which equal texts alone would not show.
            bool const shared = name.unicode() == name.ascii();
            return std::string(name.unicode()) + "|" + name.ascii() + (shared ? "|shared" : "");
        } catch (IdnException const& e) {
            return std::string("refused: ") + e.what();
        }
    };
    std::vector<std::pair<std::string, bool>> names;
    // Adds three names per turn, so names[3 * i + k] is the k-th name of turn i. The 300 turns and
    // the two names after them make 902 lookups in each pass.
    for (int i = 0; i < 300; ++i) {
        std::string const n = std::to_string(i);
        names.emplace_back("host" + n + ".example", i % 2 == 0);
        names.emplace_back("b\xc3\xbc" "cher" + n + ".example", i % 3 == 0);
        names.emplace_back("_srv" + n + ".example", i % 2 == 0);  // refused when strict
    }
    // longer than any name kept, and a label too long for an ASCII form
    names.emplace_back(std::string(300, 'a') + ".example", false);
    names.emplace_back("\xc3\xbc" + std::string(64, 'a') + ".example", false);
    std::vector<std::string> first;
    // The first pass supplies the reference for the later rounds. A wrong first answer would be
    // repeated unnoticed, which is why two entries are also checked against fixed texts.
    for (auto const& [text, strict] : names) first.push_back(forms(text.c_str(), strict));
    // Index 2 is "_srv0.example", made with i = 0 and therefore strict.
    EXPECT_EQ(first[2], "refused: " + std::string(LibIDN::idna_strerror(3)));
    EXPECT_EQ(first[0], "host0.example|host0.example|shared");
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto const& [text, strict] = names[i];
            // A fatal assertion, so one wrong answer ends the test instead of repeating for
            // hundreds of names.
            ASSERT_EQ(forms(text.c_str(), strict), first[i]) << text << " strict " << strict;
            // an underscore is refused by the strict rules only, also right after
            // the same name was kept under the other rules
            if (text.rfind("_srv", 0) == 0) {
                std::string const refused = "refused: " + std::string(LibIDN::idna_strerror(3));
                EXPECT_EQ(forms(text.c_str(), strict), strict ? refused : text + "|" + text + "|shared");
                // Flipping the flag must flip the outcome. For "_srv0.example", strict in the
                // table, the call above expects the refusal and this one the plain text; for
                // "_srv1.example" it is the other way round.
                EXPECT_EQ(forms(text.c_str(), !strict), strict ? text + "|" + text + "|shared" : refused);
            }
        }
    }
}

TEST(DnsHostname, Contains) {
    Hostname domain("example.com", false);
    // A match must begin at a label boundary: "badexample.com" ends in the same letters but is
    // outside. Case and a trailing dot do not count, and a domain contains itself.
    struct Case {
        char const* other;
        bool inside;
    } const cases[] = {
        {"mail.EXAMPLE.com.", true}, {"example.com", true},      {"EXAMPLE.COM.", true},
        {"badexample.com", false},   {"com", false},             {"a.b.example.com", true},
        {"example.org", false},
    };
    for (auto const& c : cases) EXPECT_EQ(domain.contains(Hostname(c.other, false)), c.inside) << c.other;
    Hostname empty(nullptr, false);
    EXPECT_FALSE(empty.contains(domain));
    EXPECT_FALSE(domain.contains(empty));
    // The empty name is the exception to a name containing itself.
    EXPECT_FALSE(empty.contains(empty));
}

TEST(DnsHostname, CopyMoveAndOrder) {
    Hostname plain("example.com", false);
    Hostname copy(plain);
    EXPECT_STREQ(copy.ascii(), "example.com");
    // EXPECT_EQ on two char pointers compares addresses, so this checks shared storage where
    // EXPECT_STREQ checks the text.
    EXPECT_EQ(copy.unicode(), copy.ascii());
    // a copy shares the texts
    EXPECT_EQ(copy.ascii(), plain.ascii());

    Hostname idn("b\xc3\xbc" "cher.example", false);
    Hostname assigned("other.example", false);
    assigned = idn;
    EXPECT_STREQ(assigned.unicode(), idn.unicode());
    EXPECT_STREQ(assigned.ascii(), "xn--bcher-kva.example");
    // Self-assignment must not release the texts before taking them again.
    assigned = assigned;
    EXPECT_STREQ(assigned.ascii(), "xn--bcher-kva.example");

    Hostname moved(std::move(assigned));
    // The moved-from name must be empty, which is more than the valid but unspecified state that
    // standard library types promise.
    EXPECT_TRUE(assigned.empty());
    EXPECT_STREQ(moved.ascii(), "xn--bcher-kva.example");
    Hostname target("x.example", false);
    target = std::move(moved);
    EXPECT_TRUE(moved.empty());
    EXPECT_STREQ(target.unicode(), "b\xc3\xbc" "cher.example");
    target = Hostname();
    EXPECT_TRUE(target.empty());

    // order ignores ASCII case
    std::set<Hostname> names;
    names.insert(Hostname("Example.COM", false));
    names.insert(Hostname("example.com", false));
    names.insert(Hostname("a.example", false));
    EXPECT_EQ(names.size(), 2u);
    EXPECT_TRUE(Hostname("EXAMPLE.com", false) == "example.COM");
    // Byte order would put 'B' (0x42) before 'a' (0x61), so this holds only when case is ignored.
    EXPECT_TRUE(Hostname("a.example", false) < Hostname("B.example", false));
}

TEST(DnsHostname, UnusableAddress) {
    for (char const* text : {"0.0.0.0", "::"}) {
        try {
            // The braces matter: with parentheses the line would declare a function taking an
            // IpAddress named text.
            Hostname name{IpAddress(text)};
            ADD_FAILURE() << text;
        } catch (Exception const& e) {
            EXPECT_STREQ(e.what(), "Invalid IP address");
            EXPECT_EQ(e.type(), Unknown);
        }
    }
}

// A name holds its texts after its thread's table pushed them out and after the
// thread ended, and copies of it made, read and dropped on several threads at
// once leave it whole.
TEST(DnsHostname, NamesOutliveTheirTableAndThread) {
    // Declared outside the thread so that the names live on after the thread's own storage is
    // gone.
    std::vector<Hostname> made;
    std::thread maker([&] {
        made.emplace_back("b\xc3\xbc" "cher.example", false);
        made.emplace_back("example.com", true);
        made.emplace_back(IpAddress("127.0.0.1"));
        // enough other names to push every slot's entries out
        for (int i = 0; i < 600; ++i) Hostname(("evict" + std::to_string(i) + ".example").c_str(), i % 2 == 0);
    });
    // The join has to come before any use of the vector: it ends the thread and makes its writes
    // visible here.
    maker.join();
    ASSERT_EQ(made.size(), 3u);
    EXPECT_STREQ(made[0].unicode(), "b\xc3\xbc" "cher.example");
    EXPECT_STREQ(made[0].ascii(), "xn--bcher-kva.example");
    EXPECT_STREQ(made[1].ascii(), "example.com");
    // Copied into a separate string, so later comparisons do not depend on the storage under test.
    // The name found for the address is not fixed, so it just has to be non-empty.
    std::string const reverse = made[2].ascii();
    EXPECT_FALSE(reverse.empty());

    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        // The four threads share the vector without a lock. That works because nobody changes it
        // until they are joined; the copies they make and drop are what runs concurrently.
        readers.emplace_back([&made, &reverse] {
            for (int i = 0; i < 2000; ++i) {
                Hostname copy(made[std::size_t(i) % made.size()]);
                Hostname assigned("other.example", false);
                // Replaces a text made on this thread with one made on the finished thread, so
                // both kinds are released here.
                assigned = copy;
                if (std::string(assigned.ascii()) != copy.ascii()) ADD_FAILURE() << copy.ascii();
            }
            if (std::string(made[2].ascii()) != reverse) ADD_FAILURE() << made[2].ascii();
        });
    }
    for (auto& reader : readers) reader.join();
    EXPECT_STREQ(made[0].unicode(), "b\xc3\xbc" "cher.example");
    EXPECT_STREQ(made[1].unicode(), "example.com");
    // Drops the last names on a thread that did not make them.
    made.clear();
}
