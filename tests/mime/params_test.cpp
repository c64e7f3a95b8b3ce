// Parameter lists: parsing (checked against Python's email package), lookups, changes
// and writing back (read again by us and by Python).
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include "feed.h"
#include "mime/filter/sinks.h"
#include "mime/filter/text.h"
#include "mime/params.h"

using namespace Tavolen::Mime;

namespace {

using Map = std::map<std::string, std::string>;

// parsed from an exactly sized heap copy
Params parse(std::string const& text, bool strict) {
    // The heap block ends where the text ends, so a memory checker can report a parser that reads
    // one byte too far, which the terminating NUL of a std::string would hide. An empty text gets
    // a one-byte block, yet the length handed to the parser stays 0.
    std::unique_ptr<char[]> exact(new char[text.size() ? text.size() : 1]);
    std::memcpy(exact.get(), text.data(), text.size());
    Params params(exact.get(), text.size(), strict);
    // the values are copies; the names point into the text, which dies here, so the
    // map is built by the caller from a list that keeps its own copy
    return params;
}

// Keys are lower-cased so that tests can look a name up whatever its case in the text. If two
// parameters differ in case alone, the later one in the list overwrites the earlier. The names are
// read while text is still alive, because they point into it.
Map values(std::string const& text, bool strict) {
    Params params(text.data(), text.size(), strict);
    Map out;
    for (auto const& p : params.parameters()) {
        std::string name = p->name();
        // The cast matters for bytes from 0x80 up: std::tolower is undefined for a negative char.
        for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        out[name] = p->value();
    }
    return out;
}

std::string hex(std::string const& text) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    // Reading the bytes as unsigned char keeps both indexes within 0 to 15. Byte 0xc3 gives c >> 4
    // = 12 and c & 15 = 3, written as "c3"; a negative char would index before the table.
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(std::string const& text) {
    std::string out;
    // The bound i + 1 < size takes whole pairs of digits, so an odd last digit would be dropped.
    // "c3a9" becomes the two bytes 0xc3 and 0xa9.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += char(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// Python's reading of each parameter list (one per line of input, hex-encoded)
std::vector<Map> python(std::vector<std::string> const& lists) {
    std::string input;
    // Hex contains no white space, so a list with folded lines still travels as one line. The
    // program splits its input on white space, so an empty list would vanish and shift the later
    // results; callers must pass non-empty texts.
    for (auto const& list : lists) input += hex(list) + "\n";
    std::string program =
        "import sys, email, email.policy\n"
        "for line in sys.stdin.read().split():\n"
        "    text = bytes.fromhex(line).decode('utf-8', 'surrogateescape')\n"
        "    m = email.message_from_string('Content-Type: text/plain' + text + '\\n\\n', policy=email.policy.default)\n"
        "    for k, v in m['Content-Type'].params.items():\n"
        "        print(k.encode().hex() + '=' + v.encode('utf-8', 'surrogateescape').hex())\n"
        "    print('--')\n";
    // The program reaches python3 as the argument of -c, which leaves standard input free for the
    // lists. The quoted here-document delimiter stops the shell from touching the backslashes and
    // quotes in the program.
    std::string output = FilterTest::pipe("python3 -c \"$(cat <<'PYEOF'\n" + program + "PYEOF\n)\"", input);
    // There is one open map from the start, and each "--" closes it by appending the next. Two
    // lists therefore leave three maps, and the last, empty one is popped after the loop.
    std::vector<Map> result(1);
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line == "--") {
            result.emplace_back();
            continue;
        }
        // Names and values are hex, so the first "=" can be nothing but the separator. An empty
        // value leaves nothing after it and decodes to an empty string.
        auto eq = line.find('=');
        result.back()[unhex(line.substr(0, eq))] = unhex(line.substr(eq + 1));
    }
    result.pop_back();
    return result;
}

// With lineLength set, the output passes through a LineTracker on its way to the string. Line
// breaks may then fall elsewhere, but the parameters read back must be the same.
std::string write(Params const& params, bool lineLength = false) {
    std::string out;
    Tavolen::Filter::String sink(&out);
    if (lineLength) {
        Tavolen::Filter::LineTracker tracker(&sink);
        params.encode(&tracker, Capabilities::standard(), false);
    } else {
        params.encode(&sink, Capabilities::standard(), false);
    }
    return out;
}

} // namespace

TEST(Params, ParsesTheCasesOnExactBuffers) {
    struct Row {
        std::string text;
        // Strict and lenient reading part ways on malformed values. For "a=(comment; still) 1;
        // b=2" strict mode takes the parentheses as one comment and drops "a", while lenient mode
        // ends the value at the first ";", giving "(comment", and then drops "still) 1", which has
        // no "=".
        bool strict;
        // Parameters joined from sections come after the plain ones: "f*0=abc; g=1; f*1=def" lists
        // g before f. Of two sections with the same number the first counts, so f*1=b wins over
        // f*1=B, and joining stops at the first gap.
        std::vector<std::pair<std::string, std::string>> expected;  // in list order
    } rows[] = {
        {"a=1; b=2", false, {{"a", "1"}, {"b", "2"}}},
        {"; a=1", false, {{"a", "1"}}},
        {"a=1 b=2", false, {{"a", "1"}}},
        {"a= b", false, {{"a", ""}}},
        {"x=\"semi;colon\"; y=2", false, {{"x", "semi;colon"}, {"y", "2"}}},
        {"a=b,c; d=1", true, {{"d", "1"}}},
        {"a=b,c; d=1", false, {{"a", "b,c"}, {"d", "1"}}},
        // a bare UTF-8 value is read as text in both modes
        {"a=\xc3\xa9; d=1", true, {{"a", "\xc3\xa9"}, {"d", "1"}}},
        {"filename=ci\xc3\xable.txt", false, {{"filename", "ci\xc3\xable.txt"}}},
        // sections in any order, repeated or interleaved with other names
        {"f*2=c; g*1=y; f*0=a; g*0=x; f*1=b; f*1=B", false, {{"f", "abc"}, {"g", "xy"}}},
        {"title*=iso-8859-1'en'%A3%20rate", false, {{"title", "\xc2\xa3 rate"}}},
        {"f*0=abc; g=1; f*1=def", false, {{"g", "1"}, {"f", "abcdef"}}},
        {"f*1=x", false, {}},
        {"f*0=a; f*2=c", false, {{"f", "a"}}},
        {"f*0*=utf-8''%e2%82; f*1*=%ac", false, {{"f", "\xe2\x82\xac"}}},
        {"f*0*=utf-8''%e2%8; f*1*=2%ac", false, {{"f", "\xe2\x82\xac"}}},  // "%" split across sections
        {"f*0*=x-unknown''abc; f*1=d", false, {{"f", ""}}},
        {"n*=x-unknown''abc; m=1", false, {{"m", "1"}}},
        {"na*me=1", false, {{"na*me", "1"}}},
        {"a=(comment; still) 1; b=2", true, {{"b", "2"}}},
        {"a=(comment; still) 1; b=2", false, {{"a", "(comment"}, {"b", "2"}}},
        {"bad; b=2", false, {{"b", "2"}}},
        {"=x; \"q;\" b; c=3", false, {{"c", "3"}}},
        {"a=1; (unfinished", false, {{"a", "1"}}},
        {"", false, {}},
        {"; ", false, {}},
    };
    for (auto const& row : rows) {
        Params params = parse(row.text, row.strict);
        // This must be an ASSERT, since the loop below indexes the list by the expected count.
        ASSERT_EQ(params.parameters().size(), row.expected.size()) << row.text;
        for (std::size_t i = 0; i < row.expected.size(); ++i) {
            // names point into the parsed text: compare through the value and the lookup
            EXPECT_EQ(params.parameters()[i]->value(), row.expected[i].second) << row.text;
        }
        auto byName = values(row.text, row.strict);
        for (auto const& [name, value] : row.expected) EXPECT_EQ(byName[name], value) << row.text;
    }
}

TEST(Params, KeysWithSuffixes) {
    struct Row {
        std::string text;
        std::string name;
        bool section, extended;
        std::uint64_t number;
        // The size covers the name and its suffix but not the "=". For "name*12=" it is 7 against
        // a name length of 4, the difference being "*12". Without a closing "=" no suffix is
        // recognised, so "a*1" is a name of 3 characters.
        std::size_t size;
    } rows[] = {
        {"name=", "name", false, false, 0, 4},       {"name*=", "name", false, true, 0, 5},
        {"name*12=", "name", true, false, 12, 7},    {"name*3*=", "name", true, true, 3, 7},
        {"na*me=", "na*me", false, false, 0, 5},     {"*x=", "*x", false, false, 0, 2},
        {"a*1**=", "a*1*", false, true, 0, 5},     {"a*1", "a*1", false, false, 0, 3},
    };
    for (auto const& row : rows) {
        ParamKey key(row.text.data(), row.text.size());
        EXPECT_EQ(std::string(key.name(), key.length()), row.name) << row.text;
        EXPECT_EQ(key.section(), row.section) << row.text;
        EXPECT_EQ(key.extended(), row.extended) << row.text;
        EXPECT_EQ(key.number(), row.number) << row.text;
        EXPECT_EQ(key.size(), row.size) << row.text;
    }
    // A key without a name is refused by an exception, whether "=" comes first or there is no text
    // at all.
    EXPECT_THROW(ParamKey("=x", 2), std::runtime_error);
    EXPECT_THROW(ParamKey("", 0), std::runtime_error);
}

TEST(Params, LookupAndSet) {
    std::string text = "Charset=us-ascii; name=a";
    Params params(text.data(), text.size(), false);
    EXPECT_EQ(params.get("charset"), "us-ascii");
    EXPECT_EQ(params.get("missing"), "");
    // get returns an empty string for a missing name, so the null pointer from parameter is what
    // tells a missing parameter from an empty one.
    EXPECT_EQ(params.parameter("missing"), nullptr);
    // Setting a name that exists in another case replaces its value in place, so the count stays
    // 2.
    EXPECT_TRUE(params.set("CHARSET", "utf-8"));
    EXPECT_EQ(params.parameters().size(), 2u);
    EXPECT_EQ(params.get("charset"), "utf-8");
    EXPECT_TRUE(params.set("format", std::string("flowed")));
    EXPECT_EQ(params.parameters().back()->name(), "format");
    EXPECT_FALSE(params.set("bad name", "x"));
    EXPECT_FALSE(params.set("", "x"));
    // The two refused names, one with a blank and one empty, must leave the list as it was: two
    // parsed parameters plus "format".
    EXPECT_EQ(params.parameters().size(), 3u);
}

TEST(Params, WritesBareQuotedExtendedAndSplit) {
    struct Row {
        std::string name, value, expected;
    } rows[] = {
        {"a", "", "; a="},
        {"a", "token", "; a=token"},
        {"a", "two words", "; a=\"two words\""},
        {"a", "say \"hi\" \\", "; a=\"say \\\"hi\\\" \\\\\""},
        {"name", "\xc3\x89t\xc3\xa9", "; name*=utf-8''%c3%89t%c3%a9"},
        {"a", "tab\there", "; a*=utf-8''tab%09here"},
        // blanks a folding writer would collapse are kept in the extended form
        {"a", "two  blanks", "; a*=utf-8''two%20%20blanks"},
        {"a", " edge", "; a*=utf-8''%20edge"},
    };
    for (auto const& row : rows) {
        Params params;
        params.set(row.name.c_str(), row.value);
        EXPECT_EQ(write(params), row.expected) << row.value;
    }
    // a long token is split into sections without quotes
    Params params;
    std::string token(150, 't');
    params.set("boundary", token);
    std::string out = write(params);
    // The prefix is 16 bytes: "; ", CR LF, a blank, "boundary" and "*0=". The first section
    // already starts on a fresh line.
    EXPECT_EQ(out.substr(0, 16), "; \r\n boundary*0=") << out;
    EXPECT_NE(out.find(";\r\n boundary*1="), std::string::npos) << out;
    EXPECT_EQ(out.find('"'), std::string::npos);
    // Lines are measured without their CR LF. The last one has no line end, so its end is the size
    // of the output, and adding 2 then ends the loop.
    for (std::size_t start = 0, end; start < out.size(); start = end + 2) {
        end = out.find("\r\n", start);
        if (end == std::string::npos) end = out.size();
        EXPECT_LE(end - start, 78u) << out;
    }
    auto back = values(out, true);
    EXPECT_EQ(back["boundary"], token);
}

TEST(Params, LongNameStillCarriesItsKeyOncePerSection) {
    Params params;
    std::string name(90, 'n');
    params.set(name.c_str(), "abc");
    std::string out = write(params);
    std::size_t keys = 0;
    for (std::size_t at = 0; (at = out.find(name, at)) != std::string::npos; at += name.size()) ++keys;
    // The name alone is longer than a line should be, so no section has room for text. The writer
    // must still put one character in each, giving three keys for "abc"; with none it would make
    // no progress.
    EXPECT_EQ(keys, 3u) << out;
    EXPECT_EQ(values(out, false)[name], "abc");
}

TEST(Params, CorpusAgreesWithPython) {
    std::vector<std::string> corpus = {
        "; a=1; b=2",
        "; x=\"semi;colon\"; y=2",
        "; title*=iso-8859-1'en'%A3%20rate",
        "; f*0=abc; g=1; f*1=def",
        "; f*0*=utf-8''%e2%82; f*1*=%ac",
        "; name*=windows-1252''%80uro",
        "; name*=koi8-r''%d0%d2%c9%d7%c5%d4",
        "; name*=shift_jis''%82%a0",
        "; n*0*=us-ascii''a%20; n*1=b%20c",
        "; a=\"quoted \\\"inner\\\"\"",
        "; boundary=\"----=_Part_1\"; charset=utf-8",
        "; filename*0=\"long \"; filename*1=\"name.txt\"",
        "; f*0=a; f*2=c",
        "; a=1 b=2",
    };
    // deliberate differences: a value is empty when "=" is followed by white space, a
    // parameter whose charset cannot be converted is dropped, sections without a section 0
    // are dropped, "*" inside a name is a name character, and a lenient bare value runs
    // to ";" or white space
    std::vector<std::pair<std::string, Map>> differences = {
        {"; a= b", {{"a", ""}}},
        {"; n*=x-unknown''abc", {}},
        {"; f*1=x", {}},
        {"; na*me=1", {{"na*me", "1"}}},
        {"; a=b,c; d=1", {{"a", "b,c"}, {"d", "1"}}},
    };
    auto theirs = python(corpus);
    ASSERT_EQ(theirs.size(), corpus.size());
    for (std::size_t i = 0; i < corpus.size(); ++i) EXPECT_EQ(values(corpus[i], false), theirs[i]) << corpus[i];
    std::vector<std::string> texts;
    for (auto const& [text, ours] : differences) texts.push_back(text);
    auto differing = python(texts);
    for (std::size_t i = 0; i < differences.size(); ++i) {
        EXPECT_EQ(values(differences[i].first, false), differences[i].second) << differences[i].first;
        // An entry on which Python has come to agree fails here, which keeps the list of
        // deliberate differences true.
        EXPECT_NE(differing[i], differences[i].second) << differences[i].first << " no longer differs";
    }
}

TEST(Params, WhatWeWriteReadsBackHereAndInPython) {
    // The fixed seed and plain use of % give the same values on every run and platform, so a
    // failure can be repeated.
    std::mt19937 random(5);
    static char const* pieces[] = {"a", "Z", "0", " ", "\"", "\\", ";", "=", "\xc3\xa9", "\xe2\x82\xac", "-", ".", "\t", "%"};
    static char const* names[] = {"a", "name", "filename", "longparametername"};  // Python reads extended names of word characters only
    std::vector<std::string> written;
    std::vector<Map> expected;
    for (int round = 0; round < 40; ++round) {
        Params params;
        Map map;
        for (int n = 0; n < 3; ++n) {
            std::string value;
            // The first 20 rounds ask for 1 to 12 bytes, the later ones for up to 120 so that
            // values must be split. Whole pieces are appended, so UTF-8 characters stay intact and
            // a value may end up to two bytes over the length.
            std::size_t length = 1 + random() % (round < 20 ? 12 : 120);
            // Python's reader drops empty values and misreads a bare "'"; both are covered above
            value = "v";
            while (value.size() < length) value += pieces[random() % (sizeof pieces / sizeof *pieces)];
            // Three consecutive indexes modulo 4 are distinct, so no set in a round replaces an
            // earlier one: round 3 uses names 3, 0 and 1.
            char const* name = names[(round + n) % 4];
            params.set(name, value);
            map[name] = value;
        }
        std::string out = write(params, round % 2 == 1);
        EXPECT_EQ(values(out, false), map) << out;
        // Strict mode must accept the output too, which shows that the writer does not lean on
        // lenient parsing.
        EXPECT_EQ(values(out, true), map) << out;
        written.push_back(out);
        expected.push_back(map);
    }
    auto theirs = python(written);
    ASSERT_EQ(theirs.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        // Python drops the tab of an extended value's text; compare without tabs there
        Map ours = expected[i];
        for (auto& [name, value] : theirs[i]) {
            // The name is checked before ours[name], which would otherwise insert it and distort
            // the size comparison below.
            ASSERT_TRUE(ours.count(name)) << name << " in " << written[i];
            std::string& mine = ours[name];
            if (mine != value) {
                std::string stripped;
                for (char c : mine)
                    if (c != '\t') stripped += c;
                EXPECT_EQ(stripped, value) << written[i];
            }
        }
        // The loop walks Python's names, so a parameter that Python did not see shows up in this
        // count alone.
        EXPECT_EQ(theirs[i].size(), ours.size()) << written[i];
    }
}
