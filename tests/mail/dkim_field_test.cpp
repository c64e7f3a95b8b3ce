// The DKIM-Signature field: tag grammars with their error texts, the tag-list parse in
// strict and lenient mode, encoding, over-signing, and the header's use of the class.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "mime/signature.h"
#include "mime/filter/sinks.h"
#include "mime/header.h"
#include "mime/object.h"

using namespace Tavolen::Mime;

namespace {

// parses from an exactly sized heap copy, so a read past the end shows under ASan
std::unique_ptr<char[]> copy(std::string const& text) {
    auto buffer = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(buffer.get(), text.data(), text.size());
    return buffer;
}

// Gives the what() of a std::exception thrown by run, or an empty string when run returns. The
// callers expect non-empty texts, so a parse that wrongly succeeds fails the comparison.
std::string error(std::function<void()> const& run) {
    try {
        run();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "";
}

// One row for DkimTagValue. A null value selects the throwing branch, which compares error and
// ignores consumed. Otherwise consumed counts the input bytes read, which may differ from the
// length of value: "01" becomes "1" with 2 bytes consumed.
struct ValueCase {
    char const* name;
    std::string input;
    char const* value;  // null when it throws
    char const* error;
    std::size_t consumed;
};

TEST(DkimTagValue, GrammarsAndTheirErrors) {
    std::string digits77(77, '7');
    // Reading stops at the first byte the tag's grammar does not take: "100 " consumes 3 of 4
    // bytes, "ab cd==;" 7 of 8. The bad address "joe@localhost" is a special case, giving an empty
    // value and 0 bytes instead of an exception. In q= escapes are decoded: "dns/t=78t" is 9
    // bytes, and hex 78 is 'x', hence "dns/txt".
    ValueCase cases[] = {
        {"v", "01", "1", "", 2},
        {"v", "", nullptr, "version can not be empty", 0},
        {"v", "x", nullptr, "version can not be empty", 0},
        {"t", "", "0", "", 0},
        {"t", "1234567890123", nullptr, "timestamp is too long", 0},
        // ten digits at most (past 2038 too), numbers of 64 bits
        {"t", "2147483648", "2147483648", "", 10},
        {"t", "12345678901", nullptr, "timestamp is too long", 0},
        {"l", "18446744073709551615", "18446744073709551615", "", 20},
        {"l", "18446744073709551616", nullptr, "length count is too long", 0},
        {"l", "0", "0", "", 1},
        {"x", "1234567890123", nullptr, "expiration is too long", 0},
        {"l", digits77, nullptr, "length count is too long", 0},
        {"l", "100 ", "100", "", 3},
        {"a", "rsa-sha256", "rsa-sha256", "", 10},
        {"a", "rsa-sha1", "rsa-sha1", "", 8},
        {"a", "rsa-", "rsa-", "", 4},
        {"a", "ed25519-sha256", "ed25519-sha256", "", 14},
        {"a", "rsa", nullptr, "missing -", 0},
        {"a", "rsapss-sha256", nullptr, "missing -", 0},
        {"a", "", nullptr, "invalid algorithm", 0},
        {"a", "1-sha1", nullptr, "invalid algorithm", 0},
        {"b", "ab cd==;", "ab cd==", "", 7},
        {"b", "ab\r\n cd = = x", "ab\r\n cd = =", "", 11},
        {"bh", "", nullptr, "invalid base64 string", 0},
        {"bh", "=abc", nullptr, "invalid base64 string", 0},
        {"c", "relaxed/simple", "relaxed/simple", "", 14},
        {"c", "relaxed--", "relaxed", "", 7},
        {"c", "", nullptr, "invalid hypenated word", 0},
        {"c", "simple/", nullptr, "invalid hypenated word", 0},
        {"d", "mail.example.com", "mail.example.com", "", 16},
        {"d", "localhost", nullptr, "invalid domain part", 0},
        {"d", ".example.com", nullptr, "invalid domain part", 0},
        {"d", "example.com.", nullptr, "invalid domain part", 0},
        {"i", "joe@mail.example.com", "joe@mail.example.com", "", 20},
        {"i", "@example.com", "@example.com", "", 12},
        {"i", "3", "3", "", 1},
        {"i", "joe@localhost", "", "", 0},
        {"s", "sel.one", "sel.one", "", 7},
        {"s", "-a.b", "-a.b", "", 4},
        {"s", "sel.", nullptr, "invalid selector", 0},
        {"s", "", nullptr, "invalid selector", 0},
        {"q", "dns/t=78t", "dns/txt", "", 9},
        {"q", "dns/txt : other", "dns/txt:other", "", 15},
        {"q", "dns/t=7", nullptr, "string too short for quoted chars", 0},
        {"q", "dns/t=7g", nullptr, "invalid hex character", 0},
        {"r", "y  ;", "y  ", "", 3},
        {"cv", "pass", "pass", "", 4},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.input);
        auto buffer = copy(c.input);
        std::string value;
        if (c.value) {
            DkimTagValue token(c.name, value, buffer.get(), c.input.size(), true);
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(token.size(), c.consumed);
        } else {
            EXPECT_EQ(error([&] { DkimTagValue(c.name, value, buffer.get(), c.input.size(), true); }), c.error);
        }
    }
}

TEST(DkimTagName, AnyNameIsRead) {
    for (char const* name : {"v", "a", "b", "bh", "c", "cv", "d", "h", "i", "k", "l", "n", "p", "q", "r", "s", "t",
                             "x", "z"}) {
        std::string out;
        // No = follows the name here, so the end of the input must end a name too.
        EXPECT_EQ(DkimTagName(out, name, std::strlen(name), true).size(), std::strlen(name)) << name;
    }
    std::string out;
    // tags this reader does not know are kept, in strict parsing too
    EXPECT_EQ(DkimTagName(out, "y=", 2, true).size(), 1u);
    EXPECT_EQ(DkimTagName(out, "atps=", 5, true).size(), 4u);
    EXPECT_EQ(DkimTagName(out, "foo_2", 5, true).size(), 5u);
    EXPECT_EQ(DkimTagName(out, "foo_2=", 6, false).size(), 5u);
    EXPECT_EQ(out, "foo_2");
    // A missing name is no error at this level: the size is 0 and out is cleared, although it
    // still held "foo_2".
    EXPECT_EQ(DkimTagName(out, "=x", 2, true).size(), 0u);
    EXPECT_EQ(out, "");
}

// One row for the list parser. An empty error means the list must parse; a null encoded leaves the
// written form unchecked; auid is compared whenever the list parses.
struct ListCase {
    std::string input;
    bool strict;
    bool arc;
    char const* error;     // empty: parses
    char const* encoded;   // what encode writes back
    char const* auid;
};

TEST(DkimSignature, TagLists) {
    std::string full =
        "v=1; a=rsa-sha256; c=relaxed/relaxed; d=mail.example.com; s=sel; h=from:to; bh=abcd+/==; b=ef gh";
    // These need names because the table stores bare char pointers: c_str() of a temporary would
    // dangle once the array is initialised.
    std::string fullBlank = full + " ";
    std::string fullAtps = full + "; atps=example.net; atpsh=sha256";
    // In strict mode an item without = throws, while lenient mode drops it: "v=1; junk; s=x"
    // becomes "v=1; s=x". The arc flag lifts the demand for a full set of tags, so an empty list
    // parses with strict and arc but is incomplete with strict alone. Duplicate names throw in
    // both modes. In a dropped item, a semicolon inside parentheses or quotes does not end it, so
    // "junk (a;b)" goes as a whole, and an unclosed parenthesis takes the rest of the list with
    // it.
    ListCase cases[] = {
        {full, true, false, "", full.c_str(), "@mail.example.com"},
        {full + ";", true, false, "", full.c_str(), "@mail.example.com"},
        // b= keeps the white space it read: the verifier strips it
        {full + " ;  ", true, false, "", fullBlank.c_str(), "@mail.example.com"},
        {full + "; i=joe@mail.example.com", true, false, "", nullptr, "joe@mail.example.com"},
        {"v=1; a=rsa-sha256; i=joe@x.example; s=s; h=from; bh=a; b=b", true, false, "header is incomplete", "", ""},
        {"v=1; v=2", false, false, "duplicate names", "", ""},
        {full + "; h=subject", true, true, "duplicate names", "", ""},
        {"z=a:b; z=c:d", false, false, "duplicate names", "", ""},
        {"v=1; foo=bar", true, true, "", "v=1; foo=bar", "@"},
        {fullAtps, true, false, "", fullAtps.c_str(), "@mail.example.com"},
        {"v=1; foo=bar", false, false, "", "v=1; foo=bar", "@"},
        {"v=1; junk; s=x", false, false, "", "v=1; s=x", "@"},
        {"v=1; junk (a;b); s=x", false, false, "", "v=1; s=x", "@"},
        {"v=1; junk \"a;b\"; s=x", false, false, "", "v=1; s=x", "@"},
        {"v=1; junk (a;b", false, false, "", "v=1", "@"},
        {"a=rsa-sha256 x", true, true, "missing ;", "", ""},
        // lenient values follow the generic grammar, which reads blanks between words
        {"a=rsa-sha256 x", false, false, "", "a=rsa-sha256 x", "@"},
        {"a=rsa-sha256 x y; s=s", false, false, "", "a=rsa-sha256 x y; s=s", "@"},
        {"", true, false, "header is incomplete", "", ""},
        {"", true, true, "", "", "@"},
        {"  ", true, true, "missing =", "", ""},
        {"v", true, true, "missing =", "", ""},
        {"v=", true, true, "version can not be empty", "", ""},
        {"v=1; a=", true, true, "", "v=1", "@"},
        {"v=01; t=; i=3", true, true, "", "v=1; t=0; i=3", "@"},
        {"v=1; t=2147483648", true, true, "", "v=1; t=2147483648", "@"},
        {"v=1; t=12345678901", true, true, "dkim header is invalid", "", ""},
        {"z=From:a=20b|To:c; v=1", true, true, "", "z=From:a=20b|To:c; v=1", "@"},
        {"q=dns/t=78t", true, true, "", "q=dns/txt", "@"},
        {"h=From : To:\r\n Subject", true, true, "", "h=From:To:Subject", "@"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input + (c.strict ? " strict" : " lenient") + (c.arc ? " arc" : ""));
        auto buffer = copy(c.input);
        if (*c.error) {
            EXPECT_EQ(error([&] { DkimSignature(buffer.get(), c.input.size(), c.strict, c.arc); }), c.error);
            continue;
        }
        DkimSignature signature(buffer.get(), c.input.size(), c.strict, c.arc);
        if (c.encoded) {
            EXPECT_EQ(signature.str(true), c.encoded);
        }
        EXPECT_EQ(signature.auid(), c.auid);
    }
}

// how much the resident memory of a child process grows at most while it runs the work
// (the peak is reset first): kilobytes, or -1 when it could not be measured
long peakGrowth(std::function<void()> const& work) {
    auto resident = [](char const* name) {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
        return -1L;
    };
    // The array hides the function of the same name, hence the :: in the call. The child's result
    // needs a pipe because its writes to variables do not reach the parent.
    int pipe[2];
    if (::pipe(pipe) != 0) return -1;
    pid_t const child = ::fork();
    if (child == 0) {
        // Writing 5 to clear_refs sets VmHWM back to the current resident size; an earlier, higher
        // peak would hide growth that stays below it. The temporary stream is flushed at the end
        // of this statement, before the counter is read.
        std::ofstream("/proc/self/clear_refs") << "5";
        long const before = resident("VmHWM:");
        work();
        long const grown = resident("VmHWM:") - before;
        (void)!::write(pipe[1], &grown, sizeof grown);
        ::_exit(0);
    }
    ::close(pipe[1]);
    // The parent has closed its own write end, so if the fork failed or the child died before
    // writing, read returns 0 instead of blocking and the result is -1.
    long grown = -1;
    if (::read(pipe[0], &grown, sizeof grown) != sizeof grown) grown = -1;
    ::close(pipe[0]);
    ::waitpid(child, nullptr, 0);
    return grown;
}

TEST(DkimSignature, HeaderFieldListIsBounded) {
    // Puts from and names - 1 times to into h=, so list(3) holds from:to:to. The other tags are
    // valid, leaving the count as the one cause of failure.
    auto list = [](std::size_t names) {
        std::string text = "v=1; a=rsa-sha256; d=example.com; s=sel; h=from";
        for (std::size_t i = 1; i < names; ++i) text += ":to";
        return text + "; bh=YWJj; b=ZGVm";
    };
    std::string const most = list(DkimHeaderFields::maximum()), over = list(DkimHeaderFields::maximum() + 1);
    EXPECT_EQ(DkimSignature(most.data(), most.size(), true, false).headers().size(), DkimHeaderFields::maximum());
    EXPECT_EQ(error([&] { DkimSignature(over.data(), over.size(), true, false); }), "dkim header is invalid");
    // lenient: the list is dropped, the other tags stay
    DkimSignature lenient(over.data(), over.size(), false, false);
    EXPECT_TRUE(lenient.headers().empty());
    EXPECT_EQ(lenient.str(true), "v=1; a=rsa-sha256; d=example.com; s=sel; bh=YWJj; b=ZGVm");
    // 30 MB of names cost next to nothing (they took a gigabyte when all were kept)
    std::string const huge = list(15 * 1024 * 1024);
    // huge exists before the fork, so its bytes belong to the child's starting size and the growth
    // is that of parsing, strict and lenient.
    long const grown = peakGrowth([&] {
        for (bool strict : {true, false}) {
            try {
                DkimSignature signature(huge.data(), huge.size(), strict, false);
            } catch (std::exception const&) {
            }
        }
    });
    // A failed measurement is -1 and would pass the upper bound below, so it is ruled out first.
    ASSERT_GE(grown, 0);
    EXPECT_LT(grown, 64 * 1024) << grown << " KB for a 30 MB h= list";
}

TEST(DkimSignature, ParsedValues) {
    std::string text = "v=1; a=rsa-sha256; d=example.com; s=sel; h=from:to; bh=YWJj; b=ZGVm; z=From:a=20b|To:c=7C";
    DkimSignature signature(text.data(), text.size(), true, false);
    EXPECT_TRUE(signature.complete());
    EXPECT_EQ(signature.headers(), (std::vector<std::string>{"from", "to"}));
    // Splitting at the bars comes before decoding: =20 turns into a blank, and =7C into a bar that
    // stays part of the To value and starts no third entry.
    EXPECT_EQ(signature.copied(), (std::vector<std::string>{"From:a b", "To:c|"}));
    EXPECT_EQ(signature.order(), (std::vector<std::string>{"v", "a", "d", "s", "h", "bh", "b", "z"}));
    EXPECT_EQ(signature.domain(), "example.com");
    EXPECT_EQ(signature.length(), "");
    // a bar inside a copied value is written quoted, or it would split the field
    EXPECT_NE(signature.str(true).find("z=From:a=20b|To:c=7C"), std::string::npos);

    // without i= and d= the AUID is "@" and d sits in the map but is not written
    DkimSignature arc("s=x", 3, true, true);
    EXPECT_EQ(arc.auid(), "@");
    EXPECT_EQ(arc.tags().count("d"), 1u);
    EXPECT_EQ(arc.str(true), "s=x");
    // with the ARC flag i= is the instance number, never the AUID
    DkimSignature sealed("i=2; d=example.com", 18, true, true);
    EXPECT_EQ(sealed.auid(), "@example.com");
}

TEST(DkimSignature, SettersKeepFirstOrder) {
    DkimSignature signature;
    // The second selector replaces the value of the first, but the tag keeps its place between v
    // and r.
    signature.version("1").selector("a").report(true).selector("b");
    signature.querymethods("dns/t xt");
    // Writing q= turns the blank into =20, the reverse of the decoding done on reading.
    EXPECT_EQ(signature.str(true), "v=1; s=b; r=y; q=dns/t=20xt");
    EXPECT_TRUE(signature.report());
    signature.report(false);
    EXPECT_FALSE(signature.report());
    EXPECT_EQ(signature.str(true), "v=1; s=b; q=dns/t=20xt");
    signature.report(false);  // nothing to remove
    EXPECT_EQ(signature.order().size(), 3u);
    // The empty name before the colon is refused, and the valid from behind it is not kept either:
    // the list stays empty.
    EXPECT_EQ(error([&] { signature.headers(":from", 5, false); }), "field name requires at least one character");
    EXPECT_TRUE(signature.headers().empty());
}

TEST(DkimSignature, OverSigning) {
    // Over-signing lists a name once more than the message has such lines. A verifier takes the
    // extra entry as an absent line, so adding a line of that name later breaks the signature. The
    // extra goes directly behind the last entry of its name. Case is ignored when names are
    // matched: From:from is one name with two lines and gets one extra.
    struct {
        char const* list;
        bool oversign;
        std::vector<std::string> names;
    } cases[] = {
        {"from:to", true, {"from", "from", "to", "to"}},
        {"from:from:to", true, {"from", "from", "from", "to", "to"}},
        {"from:from", true, {"from", "from", "from"}},
        {"From:from", true, {"From", "from", "from"}},
        // a name with lines in two places: the extra entry only after the last one
        {"to:date:to:from", true, {"to", "date", "date", "to", "to", "from", "from"}},
        {"from:to", false, {"from", "to"}},
    };
    for (auto const& c : cases) {
        DkimSignature signature;
        signature.headers(c.list, std::strlen(c.list), c.oversign);
        EXPECT_EQ(signature.headers(), c.names) << c.list;
    }
}

TEST(DkimHeaderFields, FoldOpportunitiesByColumn) {
    auto encoded = [](std::vector<std::string> names) {
        DkimHeaderFields fields;
        fields.names() = std::move(names);
        std::string text;
        Tavolen::Filter::String sink(&text);
        fields.encode(&sink, false);
        return text;
    };
    // Columns are counted from 2, as after "h=", and 74 is the last one to fill before a blank is
    // wanted. The lengths 70, 71 and 72 end the name at column 72, 73 and 74. At 74 the colon no
    // longer fits, so the blank moves from behind it to in front of it.
    std::string a70(70, 'a'), a71(71, 'a'), a72(72, 'a');
    // 2 + 70 = 72, ":" makes 73, "bb" would pass 74: a blank before it
    EXPECT_EQ(encoded({a70, "bb", "c"}), a70 + ": bb:c");
    EXPECT_EQ(encoded({a71, "b"}), a71 + ": b");    // column 73: ": "
    EXPECT_EQ(encoded({a72, "b"}), a72 + " :b");    // column 74: " :"
    EXPECT_EQ(encoded({std::string(80, 'n'), "b"}), " " + std::string(80, 'n') + " :b");
    // a long list folds into lines of at most 78 characters through the header writer
    DkimSignature signature;
    std::string list;
    for (int i = 0; i < 30; ++i) list += (i ? ":" : "") + std::string("content-transfer-encoding");
    signature.headers(list.data(), list.size(), false);
    Header header;
    header.append("DKIM-Signature", signature);
    std::string line = header[0].str();
    for (std::size_t start = 0, end; (end = line.find("\r\n", start)) != std::string::npos; start = end + 2)
        EXPECT_LE(end - start, 78u);
    // Reading the folded value back must give the same names, so the blanks added for folding may
    // not end up in them. The arc flag is needed because h= is the sole tag, and the list would
    // otherwise be refused as incomplete.
    DkimSignature back(header[0].value().data(), header[0].value().size(), true, true);
    EXPECT_EQ(back.headers(), signature.headers());
}

TEST(DkimSignature, OriginalFindsLineByTagMap) {
    std::string message =
        "DKIM-Signature: v=1; a=rsa-sha256; d=a.example; s=s; h=from; bh=YQ==; b=Yg==\r\n"
        "DKIM-Signature: broken\r\n"
        "DKIM-Signature: v=1; a=rsa-sha256; d=b.example; s=s; h=from:to; bh=YQ==; b=Yg==\r\n"
        "From: x@b.example\r\n\r\nbody\r\n";
    Object object(message.c_str());
    // Agrees with the third line except for another h= and a fold before b=, so neither of these
    // may prevent the match.
    std::string same = "v=1; a=rsa-sha256; d=b.example; s=s; h=subject; bh=YQ==;\r\n b=Yg==";
    DkimSignature signature(same.data(), same.size(), true, false);
    Value const& found = signature.original(object.header());
    // Comparing addresses shows that original refers to the value inside the header and not to a
    // copy, so the result depends on that line staying there.
    EXPECT_EQ(&found, &object.header()[2].value());
    std::string other = "v=1; a=rsa-sha256; d=c.example; s=s; h=from; bh=YQ==; b=Yg==";
    // With no line for d=c.example the result is the shared empty value, again recognised by its
    // address.
    EXPECT_EQ(&DkimSignature(other.data(), other.size(), true, false).original(object.header()), &empty_value());

    // the broken one stays, marked, so that it is reported rather than absent
    DkimSignatures all(object);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].malformed(), nullptr);
    EXPECT_STREQ(all[1].malformed(), "Not all parameters set in signature");
    EXPECT_EQ(all[2].domain(), "b.example");
}

TEST(DkimSignature, HeaderKeepsSignatureLinesThroughTheClass) {
    Header header;
    // parsed by the field class and written in its own form
    header.append("DKIM-Signature", "v=1;a=rsa-sha256;\r\n d=ex.com ;s=s;h=from;bh=YQ==;b=Yg==");
    ASSERT_EQ(header.size(), 1u);
    // Blanks after the semicolons are supplied, while the fold and the blank before a semicolon
    // are gone; the tags stay in the order read.
    EXPECT_EQ(header[0].str(), "DKIM-Signature: v=1; a=rsa-sha256; d=ex.com; s=s; h=from; bh=YQ==; b=Yg==\r\n");
    EXPECT_TRUE(header[0].valid());
    Line broken("DKIM-Signature: v=1; foo\r\n");
    EXPECT_FALSE(broken.valid());
}

TEST(FilterReplace, EveryOccurrence) {
    std::string out;
    Tavolen::Filter::String sink(&out);
    {
        Tavolen::Filter::Replace replace(&sink, " ", "=20");
        replace.process(" a b  ", 6, true);
    }
    EXPECT_EQ(out, "=20a=20b=20=20");
}

// Every split of the input into two or three chunks gives the output of the whole text.
TEST(FilterReplace, SameOutputWholeOrSplit) {
    // The texts are std::string because one row contains a zero byte and must give its length: 4
    // bytes in, 3 out.
    struct Case {
        char const* search;
        char const* replacement;
        std::string input;
        std::string expected;
    };
    // With "xyz" replaced by nothing, "axyzbxyxyzc" gives "abxyc": the second x after the b breaks
    // off one match and begins the next, so the first xy stays. An empty search text matches
    // nowhere and changes nothing.
    Case const cases[] = {
        {"ab", "X", "aab", "aX"},                // a broken match is retried at the same byte
        {"ab", "X", "abab", "XX"},
        {"aab", "X", "aaab", "aX"},
        {"aba", "X", "ababa", "Xba"},           // leftmost, no overlap
        {"abc", "-", "ab", "ab"},                // partial match at the end comes back unchanged
        {"abc", "-", "abxabc", "abx-"},
        {"xyz", "", "axyzbxyxyzc", "abxyc"},
        {" ", "=20", "a b", "a=20b"},
        {"ab", "X", std::string("a\0ab", 4), std::string("a\0X", 3)},
        {"", "X", "abc", "abc"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.search) + " in " + c.input);
        std::size_t n = c.input.size();
        // Both positions run from 0 to n inclusive, so empty chunks are covered as well; 3 bytes
        // give 10 splits.
        for (std::size_t first = 0; first <= n; ++first) {
            for (std::size_t second = first; second <= n; ++second) {
                std::string out;
                Tavolen::Filter::String sink(&out);
                {
                    // A new filter for every split, since it carries a possible start of a match
                    // from call to call. With "abc" sought in "ab", the two bytes are still
                    // pending after the third call and come out when the filter is destroyed at
                    // the end of this block.
                    Tavolen::Filter::Replace replace(&sink, c.search, c.replacement);
                    replace.process(c.input.data(), first, false);
                    replace.process(c.input.data() + first, second - first, false);
                    replace.process(c.input.data() + second, n - second, false);
                }
                EXPECT_EQ(out, c.expected) << "split at " << first << "," << second;
            }
        }
    }
}

// What process returns is the sum of what the next stage took; the held-back part is
// counted when it is written.
TEST(FilterReplace, ReturnsWhatTheNextStageTook) {
    std::string out;
    Tavolen::Filter::String sink(&out);
    Tavolen::Filter::Replace replace(&sink, "ab", "XYZ");
    EXPECT_EQ(replace.process("cab", 3, true), 4u);
    // The c goes out, but the a waits for a possible b; passing true as the last argument does not
    // release it.
    EXPECT_EQ(replace.process("ca", 2, true), 1u);
    // The b completes the match, so all 3 bytes of XYZ count in this call: 4 + 1 + 3 are the 8
    // bytes in out.
    EXPECT_EQ(replace.process("b", 1, true), 3u);
    EXPECT_EQ(out, "cXYZcXYZ");
}

} // namespace
