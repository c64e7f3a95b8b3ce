/*
 * Takes documents from JSON through templates, addresses and blocks to their personalised copies,
 * and back to JSON. A template without data gives its source text; with data it is compiled on
 * demand, and a failure either throws or, when lenient, gives the source text again. A
 * personalised copy shares the parsed part and the compiled templates with its document but holds
 * its own data and block objects. Several tests therefore compare pointers as well as texts, and
 * check that the source JSON is still the same after its copies have been written.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <vector>
#include "fixture.h"
#include "responsive/document/document.h"
#include "responsive/document/implementation.h"
#include "responsive/elements/variables.h"
#include "template/data.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

JSON::Value json(std::string const& text) { return JSON::Parsed(text).value(); }

// Strict by default, so an error in a template throws and fails the calling test instead of
// passing as unprocessed text.
std::string run(Template const& tpl, JSON::Value const& data, bool lenient = false) {
    Variables variables(data);
    return tpl.process(&variables, lenient);
}

// Only runtime errors are turned into text; other exceptions pass through and fail the test. The
// fixed text for no error makes a missing exception visible in the comparison.
std::string error(std::function<void()> const& call) {
    try {
        call();
    } catch (std::runtime_error const& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(ResponsiveTemplate, NullDataLenientAndStrict) {
    Template broken(Responsive::Version(28), JSON::Value("{$a $b}"));
    // Without data the source comes back even in strict mode, and the next check shows that no
    // compilation was tried.
    EXPECT_EQ(broken.process(nullptr, false), "{$a $b}");
    EXPECT_FALSE(broken.compiled());
    Variables data(json(R"({"a":1})"));
    EXPECT_EQ(broken.process(&data, true), "{$a $b}");
    EXPECT_FALSE(broken.compile(true));
    EXPECT_FALSE(broken.compiled());  // a failure is not kept
    std::string message = error([&] { broken.process(&data, false); });
    // rfind with position 0 can match only at the start, so this tests for the prefix.
    EXPECT_EQ(message.rfind("Personalization: ", 0), 0u) << message;
    // The prefix alone is 17 characters long, so a longer message proves that the cause follows
    // it.
    EXPECT_GT(message.size(), 17u);
    // The earlier lenient failure must not hide the error: a strict compile reports the same
    // message as a strict run.
    EXPECT_EQ(error([&] { broken.compile(false); }), message);

    // a run-time error: the text when lenient, thrown otherwise
    Template divide(Responsive::Version(28), JSON::Value("x{1 / $zero}"));
    Variables zero(json(R"({"zero":0})"));
    // Division by zero is no syntax error: the template compiles, and the failure shows only once
    // the value of $zero is known.
    EXPECT_TRUE(divide.compile(false));
    EXPECT_EQ(divide.process(&zero, true), "x{1 / $zero}");
    EXPECT_EQ(error([&] { divide.process(&zero, false); }).rfind("Personalization: ", 0), 0u);

    EXPECT_EQ(Template(Responsive::Version(28), JSON::Value(12)).process(&data, false), "");
    // Template text ends at the first NUL, so five bytes become "ab". Values of variables differ:
    // they keep the bytes after a NUL, as the conversion test shows.
    EXPECT_EQ(Template(Responsive::Version(28), JSON::Value(std::string("ab\0cd", 5))).text(), "ab");
    // Versions up to 22 use syntax 1 and those from 23 use syntax 2. The comparison is unsigned,
    // so a version of -1 is the largest one and gets syntax 2.
    EXPECT_EQ(Template(Responsive::Version(22), JSON::Value("")).syntax(), 1);
    EXPECT_EQ(Template(Responsive::Version(23), JSON::Value("")).syntax(), 2);
    EXPECT_EQ(Template(Responsive::Version(std::uint64_t(-1)), JSON::Value("")).syntax(), 2);

    // copies share the compiled template
    Template hello(Responsive::Version(28), JSON::Value("Hello {$name}"));
    EXPECT_EQ(run(hello, json(R"({"name":"Ann"})")), "Hello Ann");
    Template copy = hello;
    EXPECT_EQ(copy.shared(), hello.shared());
}

TEST(ResponsiveVariables, Conversion) {
    Template tpl(Responsive::Version(28), JSON::Value("{$a.b[0] + 1}|{$a.b[1]}|{$a.b[2]}|{$a.c}|{$d}|{$e}"));
    // Numbers stay numbers, so 41 + 1 gives 42. True prints as a word and null as nothing.
    EXPECT_EQ(run(tpl, json(R"({"a":{"b":[41,"s",null],"c":true},"d":2.5,"e":"x"})")),
              "42|s||true|2.5|x");
    // bytes after a NUL stay in strings
    JSON::Value withNul(fjson_type_object);
    withNul.set("s", JSON::Value(std::string("a\0b", 3)));
    EXPECT_EQ(run(Template(Responsive::Version(28), JSON::Value("{$s}")), withNul), std::string("a\0b", 3));
    // an array gives no variables; smarty is still there
    Variables none(json(R"([1,2])"));
    Template now(Responsive::Version(28), JSON::Value("{if $smarty.now > 0}yes{/if}"));
    EXPECT_EQ(now.process(&none, false), "yes");
}

// The deepest value the JSON library reads (the bound of data from queued messages)
// converts and runs.
TEST(ResponsiveVariables, DeepNesting) {
    // the deepest nesting the JSON library reads
    auto nested = [](int depth) {
        // nested(2) gives {"v":[[7]]}: the object itself comes on top of the depth arrays.
        std::string text = "{\"v\":";
        for (int i = 0; i < depth; ++i) text += "[";
        text += "7";
        for (int i = 0; i < depth; ++i) text += "]";
        return text + "}";
    };
    // Finds the limit by trial instead of naming it: depth grows while one more level still
    // parses, and so ends at the deepest text that is accepted.
    int depth = 1;
    while (JSON::parse(nested(depth + 1).c_str(), 0).type() == fjson_type_object) ++depth;
    // Guards the probe: if the parser refused nearly everything, the rest would pass without
    // testing any real depth.
    ASSERT_GE(depth, 20);
    JSON::Value parsed = json(nested(depth));
    // One index for each array, so a depth of 2 runs {$v[0][0]} and reaches the 7.
    std::string path = "$v";
    for (int i = 0; i < depth; ++i) path += "[0]";
    EXPECT_EQ(run(Template(Responsive::Version(28), JSON::Value("{" + path + "}")), parsed), "7");
}

TEST(ResponsiveAddress, MailboxesAndJson) {
    struct Case {
        char const* json;
        char const* mailbox;
    };
    // A plain name stays bare, while the dot in "Ann B." forces quotes. Text without an at sign,
    // with two addresses or with a line break in the address gives an empty mailbox, since a line
    // break would start a new header in the mail.
    Case const cases[] = {
        {R"("ann@example.com")", "ann@example.com"},
        {R"({"address":"ann@example.com"})", "ann@example.com"},
        {R"({"name":"Ann","address":"ann@example.com"})", "Ann <ann@example.com>"},
        {R"({"name":"{$first} B.","address":"{$user}@example.com"})", "\"Ann B.\" <ann@example.com>"},
        {R"({"name":"Ann","address":"no-at-sign"})", ""},
        {R"("no-at-sign")", ""},
        {R"("ann@example.com\r\nBcc: eve@example.com")", ""},
        {R"("ann@example.com\nX: y")", ""},
        {R"("ann@example.com eve@example.com")", ""},
        {R"({"name":"Ann\r\nBcc: eve@example.com","address":"ann@example.com"})", nullptr},
        {R"(5)", ""},
    };
    Variables data(json(R"({"first":"Ann","user":"ann"})"));
    for (auto const& c : cases) {
        Address address(Responsive::Version(28), json(c.json));
        std::string text = address.mailbox(&data, false);
        // A null mailbox leaves the exact text open: for a line break in the name only the two
        // checks below count.
        if (c.mailbox) {
            EXPECT_EQ(text, c.mailbox) << c.json;
        }
        EXPECT_EQ(text.find('\n'), std::string::npos) << c.json;
        EXPECT_EQ(text.find('\r'), std::string::npos) << c.json;
    }
    // strict template errors give empty text too
    Address broken(Responsive::Version(28), json(R"({"name":"{$a $b}","address":"a@example.com"})"));
    // Unlike a template, an address never lets a strict error out in this case: the mailbox is
    // just empty. The lenient call uses the source text as the name, and braces and dollar signs
    // need no quotes there.
    EXPECT_EQ(broken.mailbox(&data, false), "");
    EXPECT_EQ(broken.mailbox(&data, true), "{$a $b} <a@example.com>");

    JSON::Value document = json(R"({"to":["a@example.com",{"name":"{$missing}","address":"{$missing}"},{"name":"C","address":"c@example.com"}],)"
                                R"("cc":"one@example.com","bcc":[{"name":""},7],"reply-to":{"address":"r@example.com"}})");
    Addresses to(Responsive::Version(28), document, "to");
    // The list counts entries before templates run. The middle one has an empty address once
    // $missing is resolved, so it drops out of the mailbox text and the JSON, and no stray comma
    // is left.
    EXPECT_EQ(to.list().size(), 3u);
    EXPECT_EQ(to.mailbox(&data, false), "a@example.com, C <c@example.com>");
    EXPECT_STREQ(to.json(&data, false).c_str(), R"([ { "address": "a@example.com" }, { "name": "C", "address": "c@example.com" } ])");
    // A single value in place of an array is a list of one.
    EXPECT_EQ(Addresses(Responsive::Version(28), document, "cc").list().size(), 1u);
    Addresses bcc(Responsive::Version(28), document, "bcc");
    EXPECT_EQ(bcc.list().size(), 2u);
    // Neither entry has an address, so the JSON is null and not an empty array, although the list
    // still counts two.
    EXPECT_EQ(bcc.json(&data, false).type(), fjson_type_null);
    EXPECT_EQ(bcc.mailbox(&data, false), "");
    EXPECT_TRUE(Addresses(Responsive::Version(28), document, "none").list().empty());
}

// Python's email package reads the mailbox texts back to the same names and addresses.
TEST(ResponsiveAddress, ReadBackByPython) {
    struct Case {
        std::string name, address;
    };
    // The names cover a plain phrase, one with a comma, one with quotes, and UTF-8 that has to be
    // encoded. The Japanese one is 57 bytes, or 76 characters in Base64, which is more than one
    // encoded word may hold.
    std::vector<Case> const cases = {
        {"Ann", "ann@example.com"},
        {"Ann B. Smith", "ann@example.com"},
        {"Smith, Ann", "smith@example.com"},
        {"Ann \"the\" Smith", "ann@example.com"},
        {"J\xc3\xbcrgen M\xc3\xbcller", "jm@example.de"},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xe3\x81\xae\xe5\x90\x8d\xe5\x89\x8d and a long tail to fold over the line",
         "jp@example.jp"},
        {"", "plain@example.com"},
    };
    Testing::TempDir dir;
    std::string input = dir.file("mailboxes");
    FILE* out = std::fopen(input.c_str(), "w");
    ASSERT_TRUE(out);
    for (auto const& c : cases) {
        JSON::Value value(fjson_type_object);
        value.set("name", JSON::Value(c.name));
        value.set("address", JSON::Value(c.address));
        // With null data the name and address are taken literally, so no template step can alter
        // what Python has to read back.
        std::string text = Address(Responsive::Version(28), value).mailbox(nullptr, false);
        ASSERT_FALSE(text.empty()) << c.name;
        // The unsigned type matters: where char is signed, a byte from 0x80 up would be negative
        // and pass the comparison.
        for (unsigned char ch : text) ASSERT_LT(ch, 0x80) << text;
        std::fprintf(out, "%s\n", text.c_str());
    }
    // Closing writes out the buffered lines, which must be in the file before Python opens it.
    std::fclose(out);
    int status = 0;
    std::string decoded = Testing::capture(
        "/usr/bin/python3 -c 'import sys\n"
        "from email.headerregistry import HeaderRegistry\n"
        "registry = HeaderRegistry()\n"
        "for line in open(sys.argv[1]):\n"
        "    header = registry(\"To\", line.rstrip(\"\\n\"))\n"
        "    box = header.addresses[0]\n"
        "    sys.stdout.buffer.write((box.display_name + \"|\" + box.addr_spec + \"\\n\").encode())' " +
            input,
        &status);
    ASSERT_EQ(status, 0) << decoded;
    // One line for each case in the order they were written, so a lost, added or swapped mailbox
    // shows up as well as a wrong one.
    std::string expected;
    for (auto const& c : cases) expected += c.name + "|" + c.address + "\n";
    EXPECT_EQ(decoded, expected);
}

TEST(ResponsiveDocument, Reading) {
    struct Case {
        char const* json;
        std::uint64_t version;
        char const* name;
        bool responsive;
        std::size_t blocks;
    };
    // A missing version means 28, null means 0, 22.9 is cut to 22 and -1 wraps to the largest
    // value. For the name, "name" wins over "templateName", and the text "null" stands for none.
    // Blocks come from content.blocks if that is an array, else from content.rows; raw text in
    // content hides the top-level rows, and only an object in content makes the document
    // responsive.
    Case const cases[] = {
        {R"({})", 28, "null", false, 0},
        {R"({"version":"27","name":12})", 27, "12", false, 0},
        {R"({"version":22.9,"templateName":"t"})", 22, "t", false, 0},
        {R"({"version":null,"template-name":"tn"})", 0, "tn", false, 0},
        {R"({"version":-1,"name":"n","templateName":"t"})", std::uint64_t(-1), "n", false, 0},
        {R"({"content":"<p>raw</p>","rows":[{"type":"a"}]})", 28, "null", false, 0},
        {R"({"content":{}})", 28, "null", true, 0},
        {R"({"content":{"blocks":"x","rows":[{"type":"a"},{"type":"b"}]}})", 28, "null", true, 2},
        {R"({"content":{"blocks":[{"type":"a"}],"rows":[{},{}]}})", 28, "null", true, 1},
        {R"({"rows":[{"type":"a"},{"type":"columns"}]})", 28, "null", false, 2},
        {R"({"content":[{"type":"a"}]})", 28, "null", false, 1},
    };
    for (auto const& c : cases) {
        Document document(json(c.json));
        EXPECT_EQ(document.version().value(), c.version) << c.json;
        EXPECT_EQ(document.name(), c.name) << c.json;
        EXPECT_EQ(document.implementation()->readOnly()->responsive(), c.responsive) << c.json;
        EXPECT_EQ(document.count(), c.blocks) << c.json;
    }
    // the text: "text" when present (even null), else "textVersion" or "text-version"
    EXPECT_EQ(Document(json(R"({"text-version":"tv"})")).text(), "tv");
    EXPECT_EQ(Document(json(R"({"textVersion":"a","text-version":"b"})")).text(), "a");
    EXPECT_EQ(Document(json(R"({"text":null,"textVersion":"a"})")).text(), "");
    // Blocks with an unknown type and the one without a type are all counted under "dummy"; none
    // is dropped.
    EXPECT_EQ(Document(json(R"({"content":{"blocks":[{"type":"a"},{"type":"a"},{}]}})")).count("dummy"), 3u);
    EXPECT_EQ(Document(json(R"({"from":{"name":"S","address":"s@example.com"}})")).from(), "S <s@example.com>");
    // A document that was not personalised has no data, so its getters return the template text.
    EXPECT_EQ(Document(json(R"({"from":"{$x}@example.com"})")).fromAddress(), "{$x}@example.com");
    // a nested context leaves out columns
    class Nested : public Context {
    public:
        bool nested() const override { return true; }
        int width() const override { return 100; }
        Responsive::Version const& version() const override { return version_; }
        // Held as a member because version() returns a reference, which has to stay valid as long
        // as the context.
        Responsive::Version version_;
    };
    // Only the string "columns" is left out. The element whose type is an array holding that word
    // stays, so two of three remain.
    Elements nested(std::make_shared<Nested const>(), json(R"([{"type":"columns"},{"type":"x"},{"type":["columns"]}])"));
    EXPECT_EQ(nested.size(), 2u);
}

// $empty is set to an empty string and $missing is never set, to tell a field that becomes empty
// from a variable that is unknown. The "rows" beside "blocks", the null "tracking" and the untyped
// block are there to prove that unused parts survive, and the DKIM entry lacks its key on purpose.
char const* const fixture = R"({
  "version": 28,
  "name": "welcome",
  "subject": "Hello {$first}",
  "text": "Dear {$first}, {$missing}",
  "from": {"name": "Shop {$shop}", "address": "shop@example.com"},
  "to": [{"name": "{$first}", "address": "{$user}@example.com"}, "{$empty}"],
  "cc": "{$empty}",
  "replyTo": {"address": "reply@example.com"},
  "headers": {"X-Campaign": "c-{$campaign}", "X-Empty": "{$empty}", "X-Null": null, "X-Number": 5},
  "dkim": {"domain": "example.com"},
  "tracking": null,
  "content": {"blocks": [{"type": "unknown", "text": "{$first}"}, {"no": "type"}], "rows": [1], "css": {"color": "red"}}
})";

TEST(ResponsiveDocument, JsonRoundTrip) {
    JSON::Value source = json(fixture);
    // A copy of the text as it is now, for the check near the end that personalising and writing
    // left the source alone.
    std::string before = source.c_str();
    Document document(source);

    JSON::Value plain = document.json();
    EXPECT_NE(plain.object(), source.object());
    EXPECT_TRUE(plain.equals(source)) << plain.c_str();
    // what a caller does with the written JSON never reaches the document
    plain.get("content").get("blocks").get(0).set("text", JSON::Value("changed"));
    EXPECT_STREQ(document.json().get("content").get("blocks").get(0).get("text").c_str(), "{$first}");

    auto personal = document.personalize(json(R"({"first":"Ann","user":"ann","shop":"S1","campaign":7,"empty":""})"));
    JSON::Value written = personal->json();
    EXPECT_STREQ(written.get("subject").c_str(), "Hello Ann");
    EXPECT_STREQ(written.get("text").c_str(), "Dear Ann, ");
    EXPECT_STREQ(written.get("from").c_str(), R"({ "name": "Shop S1", "address": "shop@example.com" })");
    // The second recipient resolves to an empty address and is left out, while the first gets both
    // of its templates filled.
    EXPECT_STREQ(written.get("to").c_str(), R"([ { "name": "Ann", "address": "ann@example.com" } ])");
    // empty results keep what the source has
    EXPECT_STREQ(written.get("cc").c_str(), "{$empty}");
    // Header values are handled one by one: an empty result keeps its source text, null stays
    // null, and the number 5 is written as a string.
    EXPECT_STREQ(written.get("headers").c_str(),
                 R"({ "X-Campaign": "c-7", "X-Empty": "{$empty}", "X-Null": null, "X-Number": "5" })");
    EXPECT_STREQ(written.get("replyTo").c_str(), R"({ "address": "reply@example.com" })");
    // The blocks were read from "blocks", so "rows" is passed on as it stood.
    EXPECT_TRUE(written.get("content").get("rows").equals(json("[1]")));
    EXPECT_EQ(written.get("content").get("blocks").size(), 2u);
    EXPECT_STREQ(written.get("name").c_str(), "welcome");
    EXPECT_EQ(personal->subject(), "Hello Ann");
    EXPECT_EQ(personal->from(), "Shop S1 <shop@example.com>");

    // the source is unchanged, its copies share the parsed part and compiled templates
    EXPECT_EQ(std::string(source.c_str()), before);
    EXPECT_EQ(document.subject(), "Hello {$first}");
    auto other = document.personalize(json(R"({"first":"Bob"})"));
    // Both copies and the document point to one parsed part. Nothing that depends on the data may
    // be stored there, or the later copy for Bob would change the subject already read for Ann.
    EXPECT_EQ(other->implementation()->readOnly(), personal->implementation()->readOnly());
    EXPECT_EQ(other->implementation()->readOnly(), document.implementation()->readOnly());
    EXPECT_TRUE(document.implementation()->readOnly()->subject().compiled());
    EXPECT_EQ(other->subject(), "Hello Bob");
    EXPECT_EQ(personal->subject(), "Hello Ann");
    // the blocks are personalised copies that share what was parsed
    auto const& original = document.implementation()->blocks().list();
    auto const& copied = personal->implementation()->blocks().list();
    ASSERT_EQ(copied.size(), original.size());
    // Each block is a new object with the data of its own copy, while the parsed part behind
    // shared() is the same object as in the original.
    EXPECT_NE(copied[0].get(), original[0].get());
    EXPECT_EQ(&copied[0]->shared(), &original[0]->shared());
    EXPECT_EQ(copied[0]->data(), personal->implementation()->data().get());
    // the keys and the broken DKIM key are read but never stop the document
    EXPECT_EQ(document.implementation()->readOnly()->dkim().size(), 1u);
    EXPECT_FALSE(document.implementation()->readOnly()->dkim().keys()[0].key());
    EXPECT_STREQ(document.xHeaders().get("X-Campaign").c_str(), "c-{$campaign}");
}

// Documents without templates come back as they are; with data, addresses come back in
// their object form, and what is written reads back to the same document.
TEST(ResponsiveDocument, FixturesRoundTrip) {
    char const* const documents[] = {
        R"({})",
        R"({"version":17,"subject":"plain","rows":[{"type":"text"},{"type":"image","src":"x"}]})",
        R"({"content":"<html><body><p>raw</p></body></html>","to":["a@example.com"],"headers":{"X-A":"b"}})",
        R"({"content":{"blocks":[{"type":"heading","text":"t","size":1}],"css":{"color":"red"},"background":{"color":"#fff"}},)"
        R"("font":{"family":"Georgia"},"replyTo":{"name":"R","address":"r@example.com"},"dkim":[{"domain":"d"}]})",
        R"({"content":{"rows":[{"type":"x"}]},"name":5,"from":"f@example.com"})",
    };
    for (char const* text : documents) {
        JSON::Value source = json(text);
        Document document(source);
        // The variable is used by no template, so the personalised copy takes the path with data
        // without any text changing.
        JSON::Value plain = document.json(), personal = document.personalize(json(R"({"unused":1})"))->json();
        // a responsive document always writes its blocks (null for none)
        if (document.implementation()->readOnly()->responsive() && !source.get("content").contains("blocks")) {
            // A deep clone, because source is still the JSON the document was built from and must
            // not gain a member. For the fixture with only content.rows, the expected blocks are
            // that row as the document writes it.
            JSON::Value expected = source.clone(true);
            JSON::Value content = expected.get("content");
            content.set("blocks", document.implementation()->blocks().json());
            expected.set("content", content);
            source = expected;
        }
        EXPECT_TRUE(plain.equals(source)) << text << " gave " << plain.c_str();
        Document again(personal);
        EXPECT_TRUE(again.personalize(json(R"({"unused":1})"))->json().equals(personal)) << personal.c_str();
        auto const& first = *document.implementation()->readOnly();
        auto const& second = *again.implementation()->readOnly();
        // Compared as mailbox text, since the same address may be a string in one document and an
        // object in the other.
        EXPECT_EQ(second.to().mailbox(nullptr, false), first.to().mailbox(nullptr, false));
        EXPECT_EQ(second.from().mailbox(nullptr, false), first.from().mailbox(nullptr, false));
        EXPECT_EQ(second.replyTo().mailbox(nullptr, false), first.replyTo().mailbox(nullptr, false));
        EXPECT_EQ(again.count(), document.count());
        EXPECT_EQ(again.name(), document.name());
    }
}

TEST(ResponsiveDocument, RawContentPersonalised) {
    // Content given as a string is one template, not a list of blocks, so it is filled in as a
    // whole and the block count stays 0.
    Document raw(json(R"({"content":"<p>{$first}</p>","subject":"s"})"));
    EXPECT_STREQ(raw.json().get("content").c_str(), "<p>{$first}</p>");
    auto personal = raw.personalize(json(R"({"first":"Ann"})"));
    EXPECT_STREQ(personal->json().get("content").c_str(), "<p>Ann</p>");
    EXPECT_EQ(personal->count(), 0u);
}

TEST(ResponsiveDocument, PersonalizationErrors) {
    Document syntax(json(R"({"subject":"{$a $b}"})"));
    // Personalising compiles the subject strictly, so a syntax error is thrown here and not when
    // the subject is first read.
    std::string message = error([&] { syntax.personalize(json(R"({"a":1})")); });
    EXPECT_EQ(message.rfind("Personalization: ", 0), 0u) << message;
    // the content and header values are always lenient: no error at personalize
    Document lenientParts(json(R"({"content":"{$a $b}","headers":{"X":"{$a $b}"}})"));
    auto copy = lenientParts.personalize(json(R"({})"));
    EXPECT_STREQ(copy->json().get("content").c_str(), "{$a $b}");

    // This subject compiles, so personalising succeeds and the error waits until subject() runs
    // it. Writing the JSON does not throw but keeps the source text, and the other fields still
    // work.
    Document runtime(json(R"({"subject":"x{1 / $zero}","text":"t"})"));
    auto personal = runtime.personalize(json(R"({"zero":0})"));
    EXPECT_EQ(error([&] { personal->subject(); }).rfind("Personalization: ", 0), 0u);
    EXPECT_STREQ(personal->json().get("subject").c_str(), "x{1 / $zero}");
    EXPECT_EQ(personal->text(), "t");

    // the data set is copied or moved into the copy
    Quillet::Data data;
    data.assign("first", Quillet::VariantValue("Ann"));
    Document hello(json(R"({"subject":"Hi {$first}"})"));
    // The cast selects the overload that copies. It has to come before the move, after which data
    // can no longer be relied on.
    auto copied = hello.personalize(static_cast<Quillet::Data const&>(data));
    auto moved = hello.personalize(std::move(data));
    EXPECT_EQ(copied->subject(), "Hi Ann");
    EXPECT_EQ(moved->subject(), "Hi Ann");
    EXPECT_NE(copied->implementation()->data(), moved->implementation()->data());
}

} // namespace
