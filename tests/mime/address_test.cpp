// Addresses, mailboxes, groups and address lists; Python's getaddresses reads our lists.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include "feed.h"
#include "mime/address.h"
#include "mime/filter/sinks.h"

using namespace Tavolen::Mime;

namespace {

// Builds a Field over the text and returns what the exception says, or an empty string if the text
// was accepted. Extra arguments, such as the strict flag, go to the constructor behind the pointer
// and the size.
template <typename Field, typename... Args>
std::string failure(std::string const& text, Args... args) {
    // The block has the exact size and no terminating NUL, so a parser that reads past the end
    // leaves the allocation, where a memory checker can see it. An empty text still gets one byte.
    std::unique_ptr<char[]> exact(new char[text.size() ? text.size() : 1]);
    std::memcpy(exact.get(), text.data(), text.size());
    try {
        Field field(exact.get(), text.size(), args...);
    } catch (std::exception const& e) {
        return e.what();
    }
    return "";
}

// Callers keep the result after their temporary string is gone, so these tests rely on an Address
// that does not point into its input.
Address address(std::string const& text, bool strict = true) {
    return Address(text.data(), text.size(), strict);
}

} // namespace

TEST(Address, ParsesAndWritesBack) {
    struct Row {
        std::string input, local, domain, written;
    } rows[] = {
        {"john.doe@example.org", "john.doe", "example.org", "john.doe@example.org"},
        {"john . doe @ example.org", "john.doe", "example.org", "john.doe@example.org"},
        {"john(comment)@example.org", "john", "example.org", "john@example.org"},
        {"\"john doe\"@example.org", "john doe", "example.org", "\"john doe\"@example.org"},
        {"\"john.doe\"@example.org", "john.doe", "example.org", "john.doe@example.org"},
        {"\"a\\\"b\"@example.org", "a\"b", "example.org", "\"a\\\"b\"@example.org"},
        {"a@[192.0.2.1]", "a", "[192.0.2.1]", "a@[192.0.2.1]"},
        {"a@[IPv6:2001:db8::1]", "a", "[IPv6:2001:db8::1]", "a@[IPv6:2001:db8::1]"},
    };
    for (auto const& row : rows) {
        Address parsed = address(row.input);
        EXPECT_EQ(parsed.local().value(), row.local) << row.input;
        EXPECT_EQ(parsed.domain().value(), row.domain) << row.input;
        // Writing normalizes: blanks and comments around the parts are gone, and quotes return
        // only where the local part needs them. \"john.doe\" loses its quotes, while john doe with
        // a blank keeps them.
        EXPECT_EQ(parsed.str(false), row.written) << row.input;
    }
    // Without strict, parsing stops at the first thing that does not fit and ignores the rest; the
    // strict parse of the same text reports @c as trailing bytes.
    EXPECT_EQ(address("a@b@c", false).full(), "a@b");
    // The domain takes one final dot and stops at the second, which leaves .e over. The strict
    // error for this input names exactly that rest.
    EXPECT_EQ(address("a@d..e", false).domain().value(), "d.");
    // An address refuses a local part that ends in a dot, although LocalPart on its own accepts
    // one.
    EXPECT_EQ(failure<Address>("a.@example.org", true), "invalid local part");
    EXPECT_EQ(LocalPart("a.b.", 4).value(), "a.b.");  // a final dot is kept
}

TEST(Address, Errors) {
    struct Row {
        std::string input, error;
    } rows[] = {
        {"", "invalid local part"},
        {"a@b@c", "trailing bytes after email address: @c"},
        {"a..b@d", "invalid local part"},
        {"@d", "invalid local part"},
        {"ab", "missing @"},
        {"a@", "empty domain part"},
        {"a@  ", "empty domain part"},
        {"a@[192.0.2.1", "unfinished domain literal"},
        {"a@[1\\2]", "invalid character in email address"},
        {"a@[2001:db8::1]", "not an ipv4 address"},
        {"a@[IPv6:192.0.2.1]", "not an ipv6 address, but ipv6: prefix used"},
        {"a@;", "invalid domain name"},
        {"a@d..e", "trailing bytes after email address: .e"},
    };
    // The texts are compared in full, so they also pin which check comes first: a bare IPv6
    // literal is tried as IPv4 because it lacks the prefix, and a domain of blanks counts as
    // empty.
    for (auto const& row : rows) EXPECT_EQ(failure<Address>(row.input, true), row.error) << row.input;
    // Only the refusal is pinned here, not its wording.
    EXPECT_NE(failure<Address>("a@[not-an-ip]", true), "");
}

TEST(Address, InternationalFormsAndEquality) {
    // The literal is split because a hex escape takes every hex digit that follows, and the c of
    // cher would become part of \xbc.
    Address idn = address("user@b\xc3\xbc" "cher.example");
    EXPECT_TRUE(idn.international());
    EXPECT_EQ(idn.str(true), "user@b\xc3\xbc" "cher.example");
    EXPECT_EQ(idn.str(false), "user@xn--bcher-kva.example");
    // A domain already in its xn-- form counts as international too, though all its bytes are
    // ASCII.
    EXPECT_TRUE(address("user@xn--bcher-kva.example").international());
    EXPECT_FALSE(address("user@example.org").international());

    Address local = address("j\xc3\xb6rg@example.org");
    EXPECT_TRUE(local.international());
    // A local part has no ASCII form like the xn-- one of domains, so ascii() falls back to an
    // encoded word, and the address counts as encodable only where UTF-8 is allowed.
    EXPECT_EQ(local.ascii(), "=?utf-8?q?j=C3=B6rg?=@example.org");
    EXPECT_FALSE(local.encodable(Capabilities::standard()));
    EXPECT_TRUE(local.encodable(Capabilities::utf8()));

    EXPECT_EQ(address("John.Doe@Example.ORG"), address("john.doe@example.org"));
    EXPECT_NE(address("john@example.org"), address("jon@example.org"));
    // Equality ignores case in both parts and treats the UTF-8 and xn-- spellings of a domain as
    // the same.
    EXPECT_EQ(idn, address("USER@xn--bcher-kva.example"));
}

TEST(Mailbox, NameAndAngleBrackets) {
    struct Row {
        std::string input, name, address, written;
        std::size_t size;
    } rows[] = {
        {"<a@d.example>", "", "a@d.example", "a@d.example", 13},
        {"Name <a@d.example>", "Name", "a@d.example", "Name <a@d.example>", 18},
        {"a@d.example", "", "a@d.example", "a@d.example", 11},
        {"\"Doe, John\" <jd@d.example>", "Doe, John", "jd@d.example", "\"Doe, John\" <jd@d.example>", 26},
        {"=?utf-8?q?J=C3=B6rg?= <j@d.example>", "J\xc3\xb6rg", "j@d.example", "=?utf-8?q?J=C3=B6rg?= <j@d.example>", 35},
    };
    for (auto const& row : rows) {
        Mailbox mailbox(row.input.data(), row.input.size(), true);
        EXPECT_EQ(mailbox.name().value(), row.name) << row.input;
        EXPECT_EQ(mailbox.address().full(), row.address) << row.input;
        EXPECT_EQ(mailbox.str(false), row.written) << row.input;
        // size() is the length of input read, not of the written form: the first row reads 13
        // bytes with its brackets and writes 11 without them.
        EXPECT_EQ(mailbox.size(), row.size) << row.input;
    }
    EXPECT_EQ(failure<Mailbox>("Name <a@d", true), "unmatched '<' and '>' brackets");
    EXPECT_EQ(failure<Mailbox>("Name <a@d> x", true), "Did not manage to process all the input");
    Mailbox built("  The   Sender ", 15, "s@d.example", 11);
    // runs of white space become one blank, also at the ends
    EXPECT_EQ(built.str(false), " The Sender  <s@d.example>");
}

TEST(Targets, ListsAndGroups) {
    struct Row {
        std::string input;
        // A group counts as one target whatever it holds, so Team with two members gives 1 and 2,
        // and an empty group gives 1 and 0. Empty items between commas count as nothing, and a
        // group without its closing semicolon is accepted and written with one.
        std::size_t targets, mailboxes;
        std::string written;
    } rows[] = {
        {"a@d, b@e", 2, 2, "a@d, b@e"},
        {"a@d , b@e", 2, 2, "a@d, b@e"},
        {", , a@d,,", 1, 1, "a@d"},
        {"Team: a@d, b@e;", 1, 2, "Team: a@d, b@e;"},
        {"Team: a@d, b@e", 1, 2, "Team: a@d, b@e;"},
        {"undisclosed-recipients:;", 1, 0, "undisclosed-recipients: ;"},
        {"Undisclosed: ;, x@d", 2, 1, "Undisclosed: ;, x@d"},
        {"Name <a@d>, Team: b@e;, c@f", 3, 3, "Name <a@d>, Team: b@e;, c@f"},
    };
    for (auto const& row : rows) {
        Targets targets(row.input.data(), row.input.size(), true);
        EXPECT_EQ(targets.targets().size(), row.targets) << row.input;
        std::size_t mailboxes = 0;
        for (auto const& target : targets.targets()) mailboxes += target->mailboxes().size();
        EXPECT_EQ(mailboxes, row.mailboxes) << row.input;
        EXPECT_EQ(targets.str(false), row.written) << row.input;
    }
    EXPECT_EQ(failure<Mailboxes>("Name <a@d> , b@e", true), "characters left behind target");
    // The same text fails with different words: a single Target is complete at the semicolon and
    // finds input left over, while a list expects a comma before anything more.
    EXPECT_EQ(failure<Target>("Team: a@d; x", true), "Did not manage to process everything");
    EXPECT_EQ(failure<Targets>("Team: a@d; x", true), "characters left behind target");
    EXPECT_EQ(failure<Target>("Team: a@d x", true), "characters left behind target");
    std::string list = "A <a@d>, Team: b@e, c@f;";
    Targets targets(list.data(), list.size(), true);
    // The search goes into groups, as c@f is a member of Team, and ignores case.
    EXPECT_TRUE(targets.contains(address("C@F")));
    EXPECT_FALSE(targets.contains(address("x@f")));
    std::string mailboxes = "a@d, B <b@e>";
    EXPECT_EQ(Mailboxes(mailboxes.data(), mailboxes.size(), true).mailboxes().size(), 2u);
}

TEST(Targets, LongListsFoldBetweenItems) {
    std::string list;
    // The twelve entries come to 386 characters with their separators, so one line of 78 cannot
    // hold them and encode() has to fold.
    for (int i = 0; i < 12; ++i) list += (i ? ", " : "") + std::string("Person ") + std::to_string(i) + " <person" + std::to_string(i) + "@example.org>";
    Targets targets(list.data(), list.size(), true);
    std::string out;
    Tavolen::Filter::String sink(&out);
    Tavolen::Filter::LineTracker tracker(&sink);
    // The header name goes through the tracker first so that its four columns count towards the
    // length of the first line.
    tracker.process("To: ", true);
    targets.encode(&tracker, Capabilities::standard(), false);
    out = "To: " + out.substr(4);
    // Walks the output line by line; the step of 2 skips the CRLF, which does not count towards
    // the 78. The last line has no CRLF and ends with the text.
    for (std::size_t start = 0, end; start < out.size(); start = end + 2) {
        end = out.find("\r\n", start);
        if (end == std::string::npos) end = out.size();
        EXPECT_LE(end - start, 78u) << out;
    }
    EXPECT_NE(out.find("\r\n "), std::string::npos);
    // read back as the same list
    std::string unfolded;
    // Starts behind the header name and drops only CR and LF. The blank that begins a folded line
    // stays and serves as the separator between items.
    for (std::size_t i = 4; i < out.size(); ++i)
        if (out[i] != '\r' && out[i] != '\n') unfolded += out[i];
    EXPECT_EQ(Targets(unfolded.data(), unfolded.size(), true).str(false), targets.str(false));
}

TEST(Targets, PythonReadsOurListsAsTheSameAddresses) {
    // A fixed seed gives the same sequence on every platform, so a failing list can be produced
    // again.
    std::mt19937 random(3);
    static char const* names[] = {"", "Plain Name", "Doe, John", "J\xc3\xb6rg M\xc3\xbcller", "O'Brien", "a \"quoted\" one"};
    static char const* addresses[] = {"a@example.org", "first.last@sub.example.net", "\"with space\"@example.com",
                                      "x+tag@example.org", "user@b\xc3\xbc" "cher.example"};
    std::string input;
    std::vector<std::vector<std::pair<std::string, std::string>>> expected;
    for (int round = 0; round < 20; ++round) {
        std::string list;
        std::vector<std::pair<std::string, std::string>> items;
        for (int i = 0, n = 1 + int(random() % 4); i < n; ++i) {
            std::string name = names[random() % 6];
            std::string addr = addresses[random() % 5];
            std::string item = name.empty() ? addr : "\"" + name + "\" <" + addr + ">";
            list += (i ? ", " : "") + item;
        }
        Targets targets(list.data(), list.size(), true);
        std::string written = targets.str(false);
        // What is expected comes from the parsed objects, not from the names and addresses picked
        // above, so the comparison is between our reading and Python's reading of what we wrote.
        for (auto const& target : targets.targets())
            for (auto const& mailbox : target->mailboxes())
                items.push_back({mailbox.get()->name().value(), mailbox.get()->address().str(false)});
        std::string hexed;
        // The lists contain blanks, and the script splits its input at white space, so each goes
        // over as one word of hex. The unsigned type keeps the shift from giving a negative index.
        for (unsigned char c : written) {
            static char const digits[] = "0123456789abcdef";
            hexed += digits[c >> 4];
            hexed += digits[c & 15];
        }
        input += hexed + "\n";
        expected.push_back(items);
    }
    std::string program =
        "import sys\n"
        "from email.utils import getaddresses\n"
        "from email.header import decode_header, make_header\n"
        "for line in sys.stdin.read().split():\n"
        "    text = bytes.fromhex(line).decode('ascii')\n"
        "    for name, addr in getaddresses([text]):\n"
        "        name = str(make_header(decode_header(name))) if '=?' in name else name\n"
        "        print(name.encode().hex() + ' ' + addr.encode().hex())\n"
        "    print('--')\n";
    // The program is passed with -c, which leaves standard input free for the lists. The quoted
    // heredoc mark keeps the shell from expanding anything inside it.
    std::string output = FilterTest::pipe("python3 -c \"$(cat <<'PYEOF'\n" + program + "PYEOF\n)\"", input);
    std::istringstream lines(output);
    auto unhex = [](std::string const& text) {
        std::string out;
        for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += char(std::stoi(text.substr(i, 2), nullptr, 16));
        return out;
    };
    for (auto const& items : expected) {
        std::vector<std::pair<std::string, std::string>> theirs;
        std::string line;
        // A line of two dashes closes each list. It cannot be taken for an entry, since every
        // entry line contains a blank.
        while (std::getline(lines, line) && line != "--") {
            // For an address without a name the line starts with the blank, so the first part is
            // empty and decodes to an empty name.
            auto space = line.find(' ');
            theirs.push_back({unhex(line.substr(0, space)), unhex(line.substr(space + 1))});
        }
        // Stops the test on a mismatch, because the loop below indexes both lists by the same
        // number.
        ASSERT_EQ(theirs.size(), items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(theirs[i].first, items[i].first);
            // Python keeps the quotes of a quoted local part in the address
            EXPECT_EQ(theirs[i].second, items[i].second);
        }
    }
}
