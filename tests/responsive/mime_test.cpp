// Messages of responsive documents: built on both routes (the MIME class and a rendering
// result), read back with Python's email package, their signatures checked with the
// distribution's DKIM verifier, and the text version fetched from the Python resource
// server on 127.0.0.1.
#include <gtest/gtest.h>
#include <cctype>
#include <map>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "fixture.h"
#include "mail/message.h"
#include "responsive/document/document.h"
#include "responsive/downloads/downloader.h"
#include "responsive/elements/generator.h"
#include "responsive/document/implementation.h"
#include "responsive/output/mime.h"
#include "responsive/output/result.h"
#include "responsive/output/textversion.h"
#include "resource_server.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

using Texts = std::list<std::string>;

// The text goes through c_str(), so anything after an embedded NUL byte would not reach the
// parser.
JSON::Value json(std::string const& text) { return JSON::Parsed(text.c_str()).value(); }

// Ends in a slash, so a script name is appended to it directly. The macro has to be a string
// literal, because it is joined with the path at compile time.
std::string const checks = POSTVANE_SOURCE_DIR "/tests/responsive/checks/";

// what Python's email package reads in a message text
struct Parsed {
    // Stores the message in a temporary directory, runs the script on it and keeps the JSON the
    // script prints. A non-zero exit status is recorded with EXPECT because gtest's fatal
    // assertions cannot be used in a constructor, so the output is parsed even then.
    explicit Parsed(std::string const& text) {
        Testing::TempDir dir;
        // The stream is a temporary that is closed at the end of this statement, so the file is
        // complete before Python opens it. Binary mode keeps the CRLF line ends as they are.
        std::ofstream(dir.file("m.eml"), std::ios::binary) << text;
        int status = 0;
        std::string out = Testing::capture("/usr/bin/python3 " + checks + "mime_check.py " + dir.file("m.eml"), &status);
        EXPECT_EQ(status, 0) << out;
        value = json(out);
    }
    // Returns the names in message order and keeps duplicates, which the tests for order and for
    // repeated headers depend on. Each entry of "headers" is a pair of name and value.
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        JSON::Value list = value.get("headers");
        for (std::size_t i = 0; i < list.size(); ++i) result.push_back(list.get(int(i)).get(0).str());
        return result;
    }
    std::string header(char const* name) const {
        JSON::Value list = value.get("headers");
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list.get(int(i)).get(0).str() == name) return list.get(int(i)).get(1).str();
        return "<none>";
    }
    // the tree of content types, e.g. {"multipart/alternative":["text/plain","text/html"]}
    bool tree(char const* expected) const {
        // Both sides are compared as JSON values, so spacing in the expected text does not matter.
        // On a mismatch the tree that was read is printed, since the caller's EXPECT_TRUE would
        // show no more than "false".
        bool same = json(expected).equals(value.get("tree"));
        if (!same) ADD_FAILURE() << value.get("tree").c_str();
        return same;
    }
    JSON::Value value;
};

std::string encoded(Mail::Message const& message) { return message.object()->str(false); }

// the MIME route on private resources: the message, the errors, and whether the
// callback came before the constructor returned
struct Built {
    std::unique_ptr<MIME> mime;
    Errors errors;
    int calls = 0;
    bool inside = false;
};

// Builds a message and waits for its downloads. The resources end with this function and the
// callback writes to the local result, so run() has to deliver the callback before the return. The
// MIME object lives on in the result.
Built build(Document const& document, unsigned flags) {
    Built built;
    DefaultResources resources{Restrictions()};
    bool constructing = true;
    built.mime = std::make_unique<MIME>(&resources, document, flags, [&](MIME* mime, Errors const& errors) {
        // While the constructor is still running, built.mime is null and there is nothing to
        // compare with, so the pointer is compared with itself. A later callback must name the
        // object that was constructed.
        EXPECT_EQ(mime, built.mime ? built.mime.get() : mime);
        built.errors = errors;
        // Takes the value of the flag at the moment of the call: true during make_unique, false
        // once the constructor has returned and run() delivers the answer.
        built.inside = constructing;
        ++built.calls;
    });
    constructing = false;
    resources.run();
    return built;
}

std::string document(std::string const& extra, char const* text = "Hi {$first}") {
    return R"({"version":28,"subject":"Hello {$first}","text":")" + std::string(text) + R"(")" + extra +
           R"(,"content":{"blocks":[{"type":"text","content":"Body for {$first}"}]}})";
}

// Runs the placeholders on the data, so with the default data "Hello {$first}" becomes "Hello
// Ann".
std::shared_ptr<Document> personal(std::string const& source, char const* data = R"({"first":"Ann"})") {
    return Document(json(source)).personalize(json(data));
}

} // namespace

TEST(ResponsiveMime, HeadersPartsAndOrder) {
    // In these raw literals \r\n is a JSON escape, so the parsed value of X-Inject holds a real
    // line break. Written out unchanged, it would start a Bcc line of its own.
    auto doc = personal(document(
        R"(,"from":{"name":"Shop","address":"shop@example.com"},"to":"ann@example.org","cc":["c@example.org"],)"
        R"("bcc":"hidden@example.org","replyTo":"reply@example.com",)"
        R"("headers":{"X-Number":5,"X-Null":null,"X-Who":"{$first}","X-Inject":"a\r\nBcc: evil@example.net"})"));
    // The same document takes both routes, and every expectation below must hold for each of them.
    for (bool result : {false, true}) {
        SCOPED_TRACE(result ? "result route" : "MIME route");
        std::string text;
        if (result) {
            text = doc->mimeString(Restrictions(), 0);
        } else {
            Built built = build(*doc, 0);
            ASSERT_EQ(built.calls, 1);
            EXPECT_TRUE(built.inside) << "nothing to fetch: complete inside the constructor";
            // gtest evaluates the streamed message after a failure and not otherwise, so front()
            // is never called on an empty list.
            EXPECT_TRUE(built.errors.empty()) << built.errors.front();
            text = encoded(*built.mime);
        }
        Parsed parsed(text);
        EXPECT_EQ(parsed.value.get("defects").numeric(), 0);
        EXPECT_TRUE(parsed.value.get("sevenbit").boolean());
        // Internet mail allows at most 998 characters on a line, not counting the CRLF.
        EXPECT_LE(parsed.value.get("longest").numeric(), 998);
        EXPECT_EQ(parsed.value.get("bare").numeric(), 0);
        EXPECT_EQ(parsed.header("Subject"), "Hello Ann");
        EXPECT_EQ(parsed.header("X-Number"), "5");
        // A null value leaves the header out, whereas the number 5 above is written as text.
        EXPECT_EQ(parsed.header("X-Null"), "<none>");
        EXPECT_EQ(parsed.header("X-Who"), "Ann");
        EXPECT_EQ(parsed.header("Bcc"), "<none>") << "neither the blind copies nor an injected line";
        EXPECT_EQ(parsed.header("To"), "ann@example.org");
        EXPECT_EQ(parsed.header("Cc"), "c@example.org");
        EXPECT_EQ(parsed.header("Reply-To"), "reply@example.com");
        EXPECT_EQ(parsed.header("From"), "Shop <shop@example.com>");
        // custom headers in member order, then To, Cc, Reply-To, then From
        std::vector<std::string> order;
        // rfind() with position 0 is a test for the prefix "X-". Names outside this filter, such
        // as Subject, are skipped, so their place in the message is not fixed by this test.
        for (auto const& name : parsed.names())
            if (name.rfind("X-", 0) == 0 || name == "To" || name == "Cc" || name == "Reply-To" || name == "From")
                order.push_back(name);
        EXPECT_EQ(order, (std::vector<std::string>{"X-Number", "X-Who", "X-Inject", "To", "Cc", "Reply-To", "From"}));
        EXPECT_TRUE(parsed.tree(R"({"multipart/alternative":["text/plain","text/html"]})"));
        EXPECT_EQ(parsed.value.get("text").str(), "Hi Ann");
        // The part read back from the message has CRLF line ends, so the page is converted before
        // the two are compared.
        EXPECT_EQ(parsed.value.get("html").str(), Testing::crlf(doc->html(Restrictions(), 0)));
        EXPECT_NE(parsed.value.get("html").str().find("Body for Ann"), std::string::npos);
    }
}

TEST(ResponsiveMime, TextVersion) {
    struct Case {
        char const* text;
        bool address;
    } const cases[] = {
        {"https://example.com/t", true},
        {"a://b", true},
        {"see https://example.com/t today", false},
        {"example.com/text", false},
        {"tab\thttp://x", true},
        {"", false},
    };
    // The table expects a text with "://" to count as an address unless it contains a space; a tab
    // does not rule it out. "example.com/text" has no scheme and is therefore the text itself.
    for (auto const& c : cases) EXPECT_EQ(TextGenerator::address(c.text), c.address) << c.text;

    // Stops the test when the server is not running, since the rows that download would otherwise
    // fail for an unrelated reason.
    auto& server = Server::instance();
    ASSERT_TRUE(server.ready());
    std::string letter = server.url("/letter"), missing = server.url("/missing");
    struct Fetch {
        std::string text;
        // Passed to the asynchronous build and again to the blocking calls, so both are checked
        // under the same flags.
        unsigned flags;
        char const* expected; // null: no plain-text part
        // The value "lenient" is a marker and not a message: it stands for a failed download that
        // must not be reported.
        char const* error;    // null: none
    } const fetches[] = {
        // a downloaded text is a template of its own
        {letter, 0, "Dear Ann,\nsee you\n", nullptr},
        {"Read " + letter + " now", 0, nullptr, nullptr},
        {missing, 0, nullptr, "Text: Unable to retrieve text "},
        {missing, Flags::lenient, nullptr, "lenient"},
    };
    for (auto const& f : fetches) {
        SCOPED_TRACE(f.text);
        auto doc = personal(document("", f.text.c_str()));
        Built built = build(*doc, f.flags);
        ASSERT_EQ(built.calls, 1);
        // A literal text needs no download, so the callback comes inside the constructor. With an
        // address it has to wait until the resources are run.
        EXPECT_EQ(built.inside, !TextGenerator::address(f.text));
        // Selects the row with a failed download under flags 0. The null check comes first because
        // a std::string must not be built from a null pointer.
        if (f.error && std::string(f.error) != "lenient") {
            ASSERT_EQ(built.errors.size(), 1u);
            // The message is the fixed prefix followed by the address itself, so the expected
            // value is put together from the row.
            EXPECT_EQ(built.errors.front(), f.error + f.text);
            // without 0x08 the message is not completed and the page stays empty
            EXPECT_EQ(built.mime->textPart(), nullptr);
            EXPECT_TRUE(built.mime->subject().empty());
            // The constructor without a resources object has no callback to report to, so the same
            // failure must come out as an exception.
            EXPECT_THROW(MIME(*doc, Restrictions(), f.flags), std::runtime_error);
            try {
                // The result route must throw as well. A try block is used here instead of
                // EXPECT_THROW in order to compare the message, and ADD_FAILURE is reached if
                // nothing is thrown.
                doc->mime(Restrictions(), f.flags);
                ADD_FAILURE() << "no error";
            } catch (std::runtime_error const& error) {
                EXPECT_EQ(error.what(), f.error + f.text);
            }
            // The checks below expect a finished message with a subject, which this row does not
            // have.
            continue;
        }
        EXPECT_TRUE(built.errors.empty());
        Parsed parsed(encoded(*built.mime));
        EXPECT_EQ(parsed.header("Subject"), "Hello Ann");
        // The row with spaces is compared with its own text: "Read ... now" must arrive unchanged
        // and undownloaded. It is tested before "expected", so the null in that row does not stand
        // for an absent part here.
        if (f.text.find(' ') != std::string::npos) {
            EXPECT_EQ(parsed.value.get("text").str(), Testing::crlf(f.text));
        } else if (f.expected) {
            EXPECT_EQ(parsed.value.get("text").str(), Testing::crlf(f.expected));
        } else {
            // Without a text version there is nothing to offer as an alternative, so the message
            // is a single text/html part and no multipart. The blocking constructor must not throw
            // either.
            EXPECT_EQ(built.mime->textPart(), nullptr);
            EXPECT_TRUE(parsed.tree(R"("text/html")"));
            EXPECT_NO_THROW(MIME(*doc, Restrictions(), f.flags));
        }
    }
}

TEST(ResponsiveMime, EmptyTextAndWebFlag) {
    auto doc = personal(R"({"version":28,"subject":"s","text":"",)"
                        R"("content":{"blocks":[{"type":"text","content":"mail part","visibility":{"output":"mailonly"}},)"
                        R"({"type":"text","content":"web part","visibility":{"output":"webonly"}}]}})");
    // the MIME route leaves an empty text out, the result route keeps an empty part
    Built built = build(*doc, 0);
    EXPECT_EQ(built.mime->textPart(), nullptr);
    // The same document on the result route, where the empty text still yields a part and the
    // message remains a multipart/alternative.
    auto message = doc->mime(Restrictions(), 0);
    ASSERT_NE(message->textPart(), nullptr);
    Parsed parsed(encoded(*message));
    EXPECT_EQ(parsed.value.get("text").str(), "");
    EXPECT_TRUE(parsed.tree(R"({"multipart/alternative":["text/plain","text/html"]})"));

    // the web page follows 0x40; a message is always the mail rendering
    std::string web = doc->html(Restrictions(), Flags::web);
    EXPECT_NE(web.find("web part"), std::string::npos);
    EXPECT_EQ(web.find("mail part"), std::string::npos);
    // The web flag is passed here too, yet the block marked "mailonly" must appear and the one
    // marked "webonly" must not, the reverse of the page above.
    std::string html = Parsed(doc->mimeString(Restrictions(), Flags::web)).value.get("html").str();
    EXPECT_NE(html.find("mail part"), std::string::npos);
    EXPECT_EQ(html.find("web part"), std::string::npos);
    // on the MIME route 0x40 leaves the text version out
    auto text = personal(document(""));
    // Shows that the document does get a text part under flags 0, so that its absence in the next
    // line can be put down to the flag.
    EXPECT_NE(build(*text, 0).mime->textPart(), nullptr);
    EXPECT_EQ(build(*text, Flags::web).mime->textPart(), nullptr);
}

TEST(ResponsiveMime, ResultAnswersInArrivalOrder) {
    auto& server = Server::instance();
    ASSERT_TRUE(server.ready());
    // nothing to fetch: ready inside the constructor, answered inside the request
    {
        auto doc = personal(document(""));
        DefaultResources resources{Restrictions()};
        Result result(doc->implementation(), &resources, 0, doc->implementation()->data());
        EXPECT_TRUE(result.ready());
        // Set by the callback and checked straight after the request, without running the
        // resources, which proves that the answer is synchronous.
        bool answered = false;
        result.html([&](Html::Dom::Document&&, Result::Errors const& errors) {
            answered = true;
            EXPECT_TRUE(errors.empty());
        });
        EXPECT_TRUE(answered);
    }
    // a failing text download: two pages and a message asked for before completion
    for (unsigned flags : {0u, Flags::lenient}) {
        SCOPED_TRACE(flags);
        std::string url = server.url("/missing");
        auto doc = personal(document("", url.c_str()));
        DefaultResources resources{Restrictions()};
        // Declared outside the inner block, because the callbacks write to these lists after that
        // block has ended.
        std::vector<std::string> answers;
        std::vector<Result::Errors> errors;
        {
            // This object goes out of scope while three requests are still waiting. The answers
            // collected after resources.run() show that pending requests survive it.
            Result result(doc->implementation(), &resources, flags, doc->implementation()->data());
            EXPECT_FALSE(result.ready());
            for (char const* name : {"html1", "html2"})
                result.html([&, name](Html::Dom::Document&& page, Result::Errors const& found) {
                    // Records the name and whether the page has its content: "html1+" for a built
                    // page, "html1-" for an empty one. The name is captured by value, since the
                    // loop variable is gone when the callback runs.
                    answers.push_back(name + std::string(page.html().find("Body for Ann") != std::string::npos ? "+" : "-"));
                    errors.push_back(found);
                });
            result.mime([&](std::shared_ptr<Mail::Message> const& message, Result::Errors const& found) {
                // The message is dereferenced unchecked, so a failed build must still hand over a
                // message object, just one without an HTML part.
                answers.push_back(std::string("mime") + (message->htmlPart() ? "+" : "-"));
                errors.push_back(found);
            });
        }
        resources.run();
        bool lenient = flags & Flags::lenient;
        // lenient: the page is built despite the error, which is still reported
        EXPECT_EQ(answers, (std::vector<std::string>{lenient ? "html1+" : "html1-", lenient ? "html2+" : "html2-",
                                                     lenient ? "mime+" : "mime-"}));
        // lenient: a text that cannot be fetched is left out without an error
        for (auto const& list : errors)
            EXPECT_EQ(list, lenient ? Result::Errors{} : Result::Errors{"Text: Unable to retrieve text " + url});
    }
}

namespace {

// RSA keys made by the openssl command, with their key records
struct Key {
    // The PEM text of the private key goes into the document, the record into the file from which
    // the verifier takes the public key.
    std::string pem, record;
};

Key makeKey(Testing::TempDir const& dir, char const* name) {
    int status = 0;
    std::string file = dir.file(name);
    // With -traditional the key is written in the PKCS#1 form, headed "BEGIN RSA PRIVATE KEY",
    // instead of PKCS#8.
    Testing::capture("openssl genrsa -traditional -out " + file + " 1024 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    // A DKIM record carries the public key as base64 of its DER form. The option -w0 turns off
    // line wrapping, so the record fits on one line of the records file.
    std::string body = Testing::capture("openssl rsa -in " + file + " -pubout -outform DER 2>/dev/null | base64 -w0");
    return {Testing::readFile(file), "v=DKIM1; k=rsa; p=" + body};
}

// Makes a PEM text fit for a JSON string. Line breaks are the one thing that needs escaping,
// because PEM contains neither quotes nor backslashes.
std::string escaped(std::string const& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += "\\n";
        else out.push_back(c);
    }
    return out;
}

std::string keyJson(char const* selector, std::string const& pem, int priority) {
    return R"({"domain":"example.com","selector":")" + std::string(selector) + R"(","key":")" + escaped(pem) +
           R"(","priority":)" + std::to_string(priority) + "}";
}

} // namespace

TEST(ResponsiveMime, DkimKeys) {
    Testing::TempDir dir;
    Key high = makeKey(dir, "high.pem"), low = makeKey(dir, "low.pem"), later = makeKey(dir, "later.pem");
    std::string addresses = R"(,"from":"shop@example.com","to":"ann@example.org")";
    // The keys are listed with priorities 1, 5 and 5, so the expected order differs from the order
    // of the document.
    std::string keys = R"(,"dkim":[)" + keyJson("low", low.pem, 1) + "," + keyJson("high", high.pem, 5) + "," +
                       keyJson("later", later.pem, 5) + "]";
    auto doc = personal(document(addresses + keys));
    Built built = build(*doc, 0);
    ASSERT_TRUE(built.errors.empty()) << built.errors.front();
    // highest priority first; among equals the key added last
    std::vector<std::string> order;
    // "later" and "high" share priority 5 and "later" was added last, so it leads; "low" with
    // priority 1 comes last.
    for (auto const& key : built.mime->dkimKeys()) order.push_back(key.selector());
    EXPECT_EQ(order, (std::vector<std::string>{"later", "high", "low"}));

    // the verifier passes every signature of the message
    std::ofstream(dir.file("records")) << "high example.com " << high.record << "\nlow example.com " << low.record
                                       << "\nlater example.com " << later.record << "\n";
    // Both routes must produce messages that verify. Each text overwrites m.eml, while the records
    // file stays the same.
    for (std::string text : {encoded(*built.mime), doc->mimeString(Restrictions(), 0)}) {
        std::ofstream(dir.file("m.eml"), std::ios::binary) << text;
        std::string out = Testing::capture("timeout 60 perl " + checks + "dkim_check.pl " + dir.file("records") + " " +
                                           dir.file("m.eml"));
        // One result for each of the three keys: a missing signature would change this line just
        // as a failing one would.
        EXPECT_EQ(out, "pass(pass) pass(pass) pass(pass)\n");
    }

    // a key that cannot sign: an error unless lenient, after the headers were written
    std::string broken = R"(,"dkim":[)" + keyJson("high", high.pem, 5) + R"(,{"domain":"example.com","selector":"x","key":"nothing"}])";
    auto bad = personal(document(addresses + broken));
    Built strict = build(*bad, 0);
    EXPECT_EQ(Texts(strict.errors), Texts{"Wrong DKIM key"});
    // The unusable key is left out, and the valid one beside it stays in the list.
    EXPECT_EQ(strict.mime->dkimKeys().size(), 1u);
    // The recipient is in the message although the build reported an error, which shows that the
    // headers came before the keys.
    EXPECT_EQ(Parsed(encoded(*strict.mime)).header("To"), "ann@example.org");
    try {
        bad->mime(Restrictions(), 0);
        ADD_FAILURE() << "no error";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "Wrong DKIM key");
    }
    // Under the lenient flag the unusable key is dropped silently, and again one key remains.
    Built lenient = build(*bad, Flags::lenient);
    EXPECT_TRUE(lenient.errors.empty());
    EXPECT_EQ(lenient.mime->dkimKeys().size(), 1u);
}

TEST(ResponsiveMime, SenderAndHeaderNames) {
    struct Case {
        char const* extra;
        unsigned flags;
        char const* from;
        Texts errors;
    } const cases[] = {
        // a sender that does not parse is dropped without an error
        {R"(,"from":"not an address")", 0, "<none>", {}},
        {R"(,"from":"{$first}@example.com")", 0, "Ann@example.com", {}},
        // header names that are no field names are skipped, reported unless lenient
        {R"(,"headers":{"Bad Name":"x","X-Ok":"y","Bad:Colon":"z"})", 0, "<none>",
         {"Invalid header name: Bad Name", "Invalid header name: Bad:Colon"}},
        {R"(,"headers":{"Bad Name":"x","X-Ok":"y"})", Flags::lenient, "<none>", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.extra);
        // The personalised document is a temporary that lives until the end of this statement, and
        // therefore throughout build(), including its downloads.
        Built built = build(*personal(document(c.extra)), c.flags);
        EXPECT_EQ(Texts(built.errors), c.errors);
        Parsed parsed(encoded(*built.mime));
        EXPECT_EQ(parsed.header("From"), c.from);
        EXPECT_EQ(parsed.value.get("defects").numeric(), 0);
        // A rejected name must not take its valid neighbours with it: X-Ok stands next to the bad
        // names in both rows that have it.
        if (std::string(c.extra).find("X-Ok") != std::string::npos) {
            EXPECT_EQ(parsed.header("X-Ok"), "y");
        }
        // Checks the message itself and not just the error list, so a bad name that was reported
        // but still written would be noticed.
        for (auto const& name : parsed.names()) EXPECT_EQ(name.find_first_of(" :"), std::string::npos) << name;
    }
}

TEST(ResponsiveMime, CustomHeadersNeitherDuplicateNorAddBcc) {
    // Mixes names the message sets itself, some in another case ("to", "BCC"), with names a
    // document may supply: Message-ID, Date and X-Ok.
    std::string const extra =
        R"(,"to":"ann@example.org","headers":{"to":"evil@example.net","BCC":"hidden@example.net","Subject":"other",)"
        R"("Content-Type":"text/plain","MIME-Version":"2.0","Content-Transfer-Encoding":"8bit",)"
        R"("Message-ID":"<own@example.com>","Date":"Mon, 1 Jan 2024 00:00:00 +0000","X-Ok":"y"})";
    // The cast gives both list elements the same type, which the initializer list needs for its
    // type to be deduced.
    for (unsigned flags : {0u, unsigned(Flags::lenient)}) {
        SCOPED_TRACE(flags);
        Built built = build(*personal(document(extra)), flags);
        if (flags == 0)
            EXPECT_EQ(Texts(built.errors), (Texts{"Header not allowed among custom headers: to",
                                                  "Header not allowed among custom headers: BCC",
                                                  "Header not allowed among custom headers: Subject",
                                                  "Header not allowed among custom headers: Content-Type",
                                                  "Header not allowed among custom headers: MIME-Version",
                                                  "Header not allowed among custom headers: Content-Transfer-Encoding"}));
        else
            EXPECT_TRUE(built.errors.empty());
        Parsed parsed(encoded(*built.mime));
        // Header names are case-insensitive, so they are counted in lower case. A custom "to" next
        // to the real "To" would give a count of 2 under "to".
        std::map<std::string, int> counts;
        for (auto const& name : parsed.names()) {
            std::string lower;
            // std::tolower is undefined for negative values other than EOF, hence the cast to
            // unsigned char.
            for (char c : name) lower += char(std::tolower(static_cast<unsigned char>(c)));
            ++counts[lower];
        }
        for (auto const& [name, count] : counts) EXPECT_EQ(count, 1) << name;
        EXPECT_EQ(counts.count("bcc"), 0u);
        EXPECT_EQ(parsed.header("To"), "ann@example.org");
        EXPECT_EQ(parsed.header("Subject"), "Hello Ann");
        // The document's own Message-ID is used, and the counts above show that no second one is
        // added.
        EXPECT_EQ(parsed.header("Message-ID"), "<own@example.com>");
        EXPECT_EQ(parsed.header("X-Ok"), "y");
        EXPECT_TRUE(parsed.tree(R"({"multipart/alternative":["text/plain","text/html"]})"));
    }
}

TEST(ResponsiveMime, ExpansionKeepsStaticBlocksInOrder) {
    std::string source = R"({"version":28,"subject":"s","content":{"blocks":[)"
                         R"({"type":"text","content":"one"},{"type":"text","content":"two"},{"type":"text","content":"three"}]}})";
    // The second source has an empty block list, so the empty case runs through the same checks.
    for (std::string const& text : {source, std::string(R"({"version":28,"subject":"s","content":{"blocks":[]}})")}) {
        Document original(json(text));
        // synchronous, and asynchronous answered inside the call when nothing is fetched
        Document expanded = original.expand(Restrictions());
        EXPECT_TRUE(expanded.json().equals(original.json())) << expanded.json().c_str();
        // The content is equal but the implementation is a separate object, so expanding does not
        // hand back the original.
        EXPECT_NE(expanded.implementation(), original.implementation());
        EXPECT_EQ(expanded.html(Restrictions(), 0), original.html(Restrictions(), 0));
        DefaultResources resources{Restrictions()};
        int calls = 0;
        original.expand(&resources, [&](Document&& result) {
            ++calls;
            EXPECT_EQ(result.count(), original.count());
        });
        // resources.run() is never called here, so the count proves that the callback ran inside
        // expand().
        EXPECT_EQ(calls, 1);
    }
}
