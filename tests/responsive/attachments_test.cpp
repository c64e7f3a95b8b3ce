// Attachments and embedded items of responsive documents: reading the JSON entries,
// Content-IDs, preparing against a scripted resource stand-in, counting elements, and
// whole messages (raw and fetched files from the Python resource server on 127.0.0.1)
// read back with Python's email package.
#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "fixture.h"
#include "mime/values.h"
#include "responsive/document/attachment.h"
#include "responsive/document/document.h"
#include "responsive/downloads/downloader.h"
#include "responsive/document/embeddeditem.h"
#include "responsive/document/implementation.h"
#include "responsive/output/mime.h"
#include "responsive/elements/variables.h"
#include "resource_server.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

// Reads from a C string, so a NUL byte in the text would end it there.
JSON::Value json(std::string const& text) { return JSON::Parsed(text.c_str()).value(); }

// Ends with a slash because script names are appended to it directly.
std::string const checks = POSTVANE_SOURCE_DIR "/tests/responsive/checks/";

// Python's reading of a message text (checks/parts_check.py)
JSON::Value readBack(std::string const& text) {
    Testing::TempDir dir;
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before Python opens it. Binary mode keeps the line ends as they were written.
    std::ofstream(dir.file("m.eml"), std::ios::binary) << text;
    int status = 0;
    std::string out = Testing::capture("/usr/bin/python3 " + checks + "parts_check.py " + dir.file("m.eml"), &status);
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. On a failure
    // the script's output is shown.
    EXPECT_EQ(status, 0) << out;
    return json(out);
}

// An encoder of the test's own, so that the expected data does not come from the library being
// tested.
std::string base64(std::string const& bytes) {
    static char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size is unsigned: size - 2 would wrap to a huge number for
    // fewer than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Three bytes make 24 bits, which are read as four 6-bit indexes: "hel" is 0x68656C,
        // giving 26, 6, 21 and 44, or "aGVs". The casts to unsigned char keep a byte such as 0xFF
        // from being widened to a negative number that would set the higher bits.
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    // One or two bytes are left over and filled up with zero bits: "a" gives "YQ==", and "lo"
    // gives "bG8=".
    if (std::size_t left = bytes.size() - i) {
        unsigned v = (unsigned char)bytes[i] << 16 | (left == 2 ? (unsigned char)bytes[i + 1] << 8 : 0);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += left == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// A resource stand-in: records every request and answers when the test says so.
class Scripted : public Resources {
public:
    // One recorded fetch. The address is copied into a string, because the pointer given to raw()
    // or get() need not last beyond that call.
    struct Request {
        std::string url;
        ResourceCallback callback;
    };
    // the address as the file asked for it, not normalised
    void raw(char const* url, ResourceCallback const& callback) override { requests.push_back({url, callback}); }
    // Recorded in the same way as raw(), so the tests see the address but not which of the two
    // calls was used.
    void get(char const* url, ResourceCallback const& callback) override { requests.push_back({url, callback}); }
    // Requests in the order they were made. Nothing is answered by itself: a test calls a callback
    // with a resource, or with null for a failed fetch, and may call the same one again.
    std::vector<Request> requests;
};

// A resource with fixed contents. The bytes are owned, but the type is kept as a bare pointer, so
// it has to be a literal or something else that outlives the object.
class Bytes : public Resource {
public:
    Bytes(std::string data, char const* type) : data_(std::move(data)), type_(type) {}
    char const* name() const override { return "file"; }
    char const* data() const override { return data_.data(); }
    char const* type() const override { return type_; }
    std::size_t size() const override { return data_.size(); }

private:
    std::string data_;
    char const* type_;
};

// Runs the step and returns the message of the runtime_error it throws, or an empty string when it
// throws nothing. Exceptions of other types pass through and fail the test.
std::string failure(std::function<void()> const& step) {
    try {
        step();
    } catch (std::runtime_error const& error) {
        return error.what();
    }
    return "";
}

Version const v28(28);

} // namespace

TEST(PartFiles, EntriesMakeRawOnlineOrNothing) {
    struct Case {
        char const* entry;
        PartFile::Kind kind;
    };
    // A "data" string wins over "url"; data of another type is passed over and the url is tried.
    // An empty url still makes an online file, whose fault shows at prepare(). Anything but an
    // object makes no file.
    Case const cases[] = {
        {R"({"data":"aGVsbG8=","url":"http://a.example/x"})", PartFile::Kind::raw},
        {R"({"data":5,"url":"http://a.example/x"})", PartFile::Kind::online},
        {R"({"url":""})", PartFile::Kind::online},
        {R"({"url":5})", PartFile::Kind::none},
        {R"({"data":null})", PartFile::Kind::none},
        {R"({"name":"a.txt","id":"<a>"})", PartFile::Kind::none},
        {R"(["data","aGVsbG8="])", PartFile::Kind::none},
        {R"("aGVsbG8=")", PartFile::Kind::none},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.entry);
        JSON::Value entry = json(c.entry);
        EXPECT_EQ(PartFile::kind(entry), c.kind);
        auto attachment = Attachment::create(v28, entry);
        auto item = EmbeddedItem::create(v28, entry);
        // create() returns null for an entry that makes no file. Attachments and embedded items
        // have to agree on this, so both are built from the same entry.
        EXPECT_EQ(bool(attachment), c.kind != PartFile::Kind::none);
        EXPECT_EQ(bool(item), c.kind != PartFile::Kind::none);
        EXPECT_EQ(bool(std::dynamic_pointer_cast<RawAttachment const>(attachment)), c.kind == PartFile::Kind::raw);
        EXPECT_EQ(bool(std::dynamic_pointer_cast<OnlineEmbeddedItem const>(item)), c.kind == PartFile::Kind::online);
    }
    // a document keeps the entries that make a file, in order
    auto implementation = std::make_shared<DocumentImplementation>(json(
        R"({"version":28,"attachments":[{"data":"YQ==","name":"a"},{"url":5},7,{"url":"http://x.example/b","name":"b"}],)"
        R"("embedded":{"data":"YQ=="},"content":{"blocks":[]}})"));
    // Of the four entries, the one with a numeric url and the bare 7 are dropped, so "b" moves up
    // to index 1.
    ASSERT_EQ(implementation->attachments().size(), 2u);
    EXPECT_EQ(implementation->attachments().list()[1]->name(), "b");
    EXPECT_EQ(implementation->embedded().size(), 0u) << "not an array";
}

TEST(PartFiles, RawBytesDecodedOnceAndShared) {
    struct Case {
        char const* data;
        std::string bytes;
    };
    // The binary case gives its length, because its first byte is a NUL and a plain literal would
    // be empty.
    Case const cases[] = {
        {"aGVsbG8=", "hello"},
        {"", ""},
        {"AAEC/w==", std::string("\0\1\2\xff", 4)},
        {"aGVsbG8", "hello"},  // no padding: the incomplete group at the end is decoded too
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.data);
        JSON::Value entry = json(std::string(R"({"data":")") + c.data + R"(","type":"text/plain"})");
        RawAttachment attachment(v28, entry);
        RawEmbeddedItem item(v28, entry);
        EXPECT_EQ(attachment.bytes(), c.bytes);
        EXPECT_EQ(item.bytes(), c.bytes);
    }
    // malformed text gives what decodes, without an error
    EXPECT_NO_THROW(RawAttachment(v28, json(R"({"data":"a*b$c%%"})")));

    // The name holds a template, so the copy has to differ from the original in its name while
    // still using the same decoded bytes.
    RawAttachment attachment(v28, json(R"({"data":"aGVsbG8=","name":"{$first}.txt"})"));
    Variables data(json(R"({"first":"Ann"})"));
    auto copy = attachment.personalize(&data);
    auto const& raw = dynamic_cast<RawAttachment const&>(*copy);
    // Compares addresses, so equal bytes in a second buffer would fail: personalising for many
    // recipients must not decode or copy the file again.
    EXPECT_EQ(&raw.bytes(), &attachment.bytes()) << "copies share the decoded bytes";
    EXPECT_EQ(raw.shared(), attachment.shared());
    EXPECT_EQ(raw.name(), "Ann.txt");
    EXPECT_EQ(attachment.name(), "{$first}.txt") << "never personalised: the raw template text";
    EXPECT_FALSE(raw.type()) << "no \"type\": none passed on, so the message detects it";
}

TEST(ContentId, ParsedGeneratedAndAsAddress) {
    struct Case {
        std::string text;
        char const* id;  // null: the parser refuses it
    };
    // Blanks before the "<" are skipped, including vertical tab and form feed, and text after the
    // ">" is ignored. Without both brackets the text is refused, while "<>" passes.
    Case const cases[] = {
        {"  <abc> tail", "<abc>"}, {"\t\r\n\v\f<x@y>", "<x@y>"}, {"<>", "<>"},
        {"abc", nullptr},          {"<abc", nullptr},            {"", nullptr},
        {"   ", nullptr},          {std::string("<a\0b>", 5), nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.id) {
            // The text with a NUL runs through neither branch: its expected value cannot be
            // written as a plain C string, so it is checked on its own after the loop.
            EXPECT_EQ(Mime::ContentID(c.text.data(), c.text.size()).value(), c.id);
        } else if (c.text.find('\0') == std::string::npos) {
            EXPECT_EQ(failure([&] { Mime::ContentID(c.text.data(), c.text.size()); }), "Invalid content-id: " + c.text);
        }
    }
    // a NUL inside the brackets is kept: the parser reads the given length
    EXPECT_EQ(Mime::ContentID("<a\0b>", 5).value(), std::string("<a\0b>", 5));

    // The generated identifier depends on the number alone. 4294967297 is 2^32 + 1 and gives the
    // same text as 1, so the upper 32 bits do not count.
    EXPECT_EQ(Mime::ContentID(std::uint64_t(1)).value(), "<JfTBauuAR/+ML2e4SB@87v9+BwCJw8wg>");
    EXPECT_EQ(Mime::ContentID(std::uint64_t(4294967297)).value(), "<JfTBauuAR/+ML2e4SB@87v9+BwCJw8wg>");
    // The address form drops the angle brackets and puts "cid:" in front, so an empty identifier
    // leaves the bare scheme.
    EXPECT_EQ(Mime::ContentID("<abc>", 5).url(), "cid:abc");
    EXPECT_EQ(Mime::ContentID("<>", 2).url(), "cid:");

    // the identifier text of an item: a string as it is, other values as their JSON text
    struct Item {
        char const* entry;
        char const* error;  // null: prepared
    };
    // A missing id and a null one both count as empty text and are refused, while the number 5 is
    // refused under its printed form.
    Item const items[] = {
        {R"({"data":"","id":"  <abc> tail"})", nullptr},
        {R"({"data":"","id":5})", "Invalid content-id: 5"},
        {R"({"data":"","id":"abc"})", "Invalid content-id: abc"},
        {R"({"data":""})", "Invalid content-id: "},
        {R"({"data":"","id":null})", "Invalid content-id: "},
        {R"({"url":"http://x.example/a","id":"<abc"})", "Invalid content-id: <abc"},
    };
    for (auto const& c : items) {
        SCOPED_TRACE(c.entry);
        Scripted resources;
        auto item = EmbeddedItem::create(v28, json(c.entry));
        // create() accepts all of these entries; a bad identifier shows when the item is prepared.
        EXPECT_EQ(failure([&] { item->prepare(&resources, 0); }), c.error ? c.error : "");
    }
}

TEST(PartFiles, OnlinePrepareFetchesThePersonalisedAddress) {
    Variables data(json(R"({"host":"files.example","none":""})"));
    struct Case {
        char const* url;
        char const* asked;   // null: prepare throws
        char const* error;
    };
    // The address is personalised before it is fetched. A template that comes out empty is treated
    // like a url that was empty from the start.
    Case const cases[] = {
        {"http://{$host}/a.pdf", "http://files.example/a.pdf", nullptr},
        {"http://{$host/a.pdf", "http://{$host/a.pdf", nullptr},  // a template error leaves the text
        {"{$none}", nullptr, "without url."},
        {"", nullptr, "without url."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        std::string entry = std::string(R"({"url":")") + c.url + R"(","id":"<i>"})";
        // The entry carries an id so that the embedded item gets past its own identifier check;
        // the attachment is made from the same text.
        auto attachment = Attachment::create(v28, json(entry))->personalize(&data);
        auto item = EmbeddedItem::create(v28, json(entry))->personalize(&data);
        Scripted resources;
        // Lenient does not help against an empty address: prepare() throws with both flag
        // settings, and nothing is requested.
        for (unsigned flags : {0u, Flags::lenient}) {
            std::string a = failure([&] { attachment->prepare(&resources, flags); });
            std::string e = failure([&] { item->prepare(&resources, flags); });
            if (c.asked) {
                EXPECT_EQ(a, "");
                EXPECT_EQ(e, "");
            } else {
                EXPECT_EQ(a, "Attachment: Attachment without url.");
                EXPECT_EQ(e, "Embedded: Item without url.");
            }
        }
        // Two parts under two flag settings make four requests, or none when prepare() throws. In
        // that case the loop below does not run and the null in c.asked is not compared.
        ASSERT_EQ(resources.requests.size(), c.asked ? 4u : 0u);
        for (auto const& request : resources.requests) EXPECT_EQ(request.url, c.asked);
    }
}

TEST(PartFiles, FailedFetchesAndNameErrors) {
    Variables data(json(R"({"who":"Ann"})"));
    auto attachment = Attachment::create(v28, json(R"({"url":"http://x.example/f","name":"{$who}.bin"})"))
                          ->personalize(&data);
    auto item = EmbeddedItem::create(v28, json(R"({"url":"http://x.example/f","name":"{$who}.png","id":"<p>"})"))
                    ->personalize(&data);
    for (unsigned flags : {0u, Flags::lenient}) {
        SCOPED_TRACE(flags);
        Scripted resources;
        // Work is split in two steps: prepare() on the attachment starts the fetch and returns a
        // generator, and the generator's own prepare() adds the part to a message once the file is
        // there.
        auto a = attachment->prepare(&resources, flags);
        auto e = item->prepare(&resources, flags);
        ASSERT_EQ(resources.requests.size(), 2u);
        // no resource: an error unless lenient, and no part either way
        std::string first = failure([&] { resources.requests[0].callback(nullptr); });
        std::string second = failure([&] { resources.requests[1].callback(nullptr); });
        EXPECT_EQ(first, flags ? "" : "Attachment: Unable to retrieve attachment http://x.example/f");
        EXPECT_EQ(second, flags ? "" : "Embedded: Unable to retrieve item http://x.example/f");
        // Adding to a message after a failed fetch is no error; the generators simply leave no
        // part in it.
        MIME empty;
        a->prepare(empty);
        e->prepare(empty);
        EXPECT_TRUE(empty.attachments().empty());
        EXPECT_TRUE(empty.embedded().empty());
        // a later resource replaces the missing one
        resources.requests[0].callback(std::make_shared<Bytes>("abc", "application/pdf"));
        // The empty type stands for a server that named none, so the type has to be worked out
        // from the three bytes.
        resources.requests[1].callback(std::make_shared<Bytes>("png", ""));
        MIME mime;
        a->prepare(mime);
        e->prepare(mime);
        // Asserted, because the lines below index the first element.
        ASSERT_EQ(mime.attachments().size(), 1u);
        ASSERT_EQ(mime.embedded().size(), 1u);
        Mail::Attachment view(mime.attachments()[0]);
        EXPECT_EQ(view.name(), "Ann.bin");
        // rfind with position 0 tests for a prefix, so parameters after the type do not matter.
        EXPECT_EQ(view.type().str(false).rfind("application/pdf", 0), 0u);
        Mail::Embedded embedded(mime.embedded()[0]);
        EXPECT_EQ(embedded.id().value(), "<p>");
        EXPECT_EQ(embedded.name(), "Ann.png");
        EXPECT_EQ(embedded.type().str(false).rfind("text/plain", 0), 0u) << "an empty type is detected";
    }

    // the name is always personalised strictly: a template error fails the part
    Variables some(json(R"({"x":1})"));
    // Both a raw and an online file, with a template that is not closed. An address with this
    // fault would be used as it stands, but a name with it fails the part.
    for (char const* entry : {R"({"data":"YQ==","name":"{$x"})", R"({"url":"http://x.example/f","name":"{$x"})"}) {
        for (unsigned flags : {0u, Flags::lenient}) {
            SCOPED_TRACE(entry);
            Scripted resources;
            auto copy = Attachment::create(v28, json(entry))->personalize(&some);
            // The argument selects how a fault is reported: with true compile() returns false, and
            // with false it throws.
            EXPECT_FALSE(copy->compile(true));
            EXPECT_EQ(failure([&] { copy->compile(false); }).rfind("Personalization: ", 0), 0u);
            // prepare() still succeeds here, because the name is personalised later, when the
            // generator adds the part.
            auto generator = copy->prepare(&resources, flags);
            // A raw file asks for nothing, so there is a callback to answer in the online case
            // alone.
            if (!resources.requests.empty()) resources.requests[0].callback(std::make_shared<Bytes>("a", "text/plain"));
            MIME mime;
            EXPECT_EQ(failure([&] { generator->prepare(mime); }).rfind("Personalization: ", 0), 0u);
            EXPECT_TRUE(mime.attachments().empty());

            // Inserts after the opening brace at index 0, which turns {"data":... into
            // {"id":"<q>","data":... and gives the item the id it needs.
            std::string itemEntry = std::string(entry).insert(1, R"("id":"<q>",)");
            auto itemCopy = EmbeddedItem::create(v28, json(itemEntry))->personalize(&some);
            Scripted more;
            auto itemGenerator = itemCopy->prepare(&more, flags);
            if (!more.requests.empty()) more.requests[0].callback(std::make_shared<Bytes>("a", "text/plain"));
            EXPECT_EQ(failure([&] { itemGenerator->prepare(mime); }).rfind("Personalization: ", 0), 0u);
            EXPECT_TRUE(mime.embedded().empty());
        }
    }
}

TEST(PartFiles, ElementCountsLookIntoColumns) {
    Document document(json(R"({"version":28,"content":{"blocks":[{"type":"text","content":"a"},
        {"type":"columns","columns":[
            {"blocks":[{"type":"text"},{"type":"text"}]},
            {"blocks":[{"type":"text"},{"type":"text"},{"type":"text"}]}]}]}})"));
    // One text and one columns element at the top, then two and three texts inside the columns: 1
    // + 1 + 2 + 3 = 7, of which 6 are texts. The type is compared with its case, so "Text" counts
    // none.
    EXPECT_EQ(document.count(), 7u);
    EXPECT_EQ(document.count("text"), 6u);
    EXPECT_EQ(document.count("columns"), 1u);
    EXPECT_EQ(document.count("Text"), 0u);
    // a container's children are not looked into
    Document nested(json(R"({"version":28,"content":{"blocks":[{"type":"container","blocks":[{"type":"text"}]}]}})"));
    EXPECT_EQ(nested.count(), 1u);
    EXPECT_EQ(nested.count("text"), 0u);
}

namespace {

// a message of a document on either route: the MIME class on the caller's resources,
// or a rendering result's message text
struct Message {
    std::string text;
    Errors errors;
};

// Builds the message of a document by one of the two routes, waits for its fetches and returns the
// text with the errors, so that the tests can expect the same from both.
Message render(Document const& document, unsigned flags, bool result) {
    Message message;
    DefaultResources resources{Restrictions()};
    std::unique_ptr<MIME> mime;
    if (result) {
        // The callback fills message by reference, so resources.run() has to finish the fetches
        // before the function returns. The errors are copied because they arrive as a reference.
        document.mimeString(&resources, [&](std::string&& text, Document::Errors const& errors) {
            message.text = std::move(text);
            message.errors.assign(errors.begin(), errors.end());
        }, flags);
        resources.run();
        return message;
    }
    int calls = 0;
    // The object stays in mime beyond the callback, because its text is read after run().
    mime = std::make_unique<MIME>(&resources, document, flags, [&](MIME*, Errors const& errors) {
        message.errors = errors;
        ++calls;
    });
    resources.run();
    // The callback has to come exactly once, however many files the document has; a second call
    // would overwrite the errors.
    EXPECT_EQ(calls, 1);
    message.text = mime->object()->str(false);
    return message;
}

// the leaf parts Python found, by file name
JSON::Value partNamed(JSON::Value const& read, std::string const& name) {
    // A part without a file name may hold something other than a string there, so the type is
    // checked before the text is compared.
    JSON::Value parts = read.get("parts");
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (parts.get(int(i)).get("filename").type() == fjson_type_string && parts.get(int(i)).get("filename").str() == name)
            return parts.get(int(i));
    // Records the failure and returns an empty value, since a function with a result cannot use
    // ASSERT. The caller checks the type and moves on.
    ADD_FAILURE() << "no part named " << name;
    return JSON::Value();
}

} // namespace

TEST(PartMessages, RawAndFetchedFilesReadBackByPython) {
    auto& server = Server::instance();
    ASSERT_TRUE(server.ready());
    std::string pdf, logo;
    // Posted without a name and type, and its "%PDF-" start is what the detection has to go by.
    std::string const nameless = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n";
    // 7919 leaves 239 modulo 256, which is odd, so the sequence 0, 239, 222 and so on runs through
    // all 256 byte values before it repeats. The logo below counts down from 255 and also covers
    // them all, including NUL and line breaks.
    for (int i = 0; i < 3000; ++i) pdf += char((i * 7919) % 256);
    for (int i = 0; i < 500; ++i) logo += char(255 - i % 256);
    JSON::Value source(fjson_type_object);
    source.set("version", JSON::Value(28));
    source.set("subject", JSON::Value("Files for {$first}"));
    source.set("from", JSON::Value("shop@example.com"));
    source.set("to", JSON::Value("ann@example.org"));
    source.set("text", JSON::Value("Plain {$first}"));
    // Two of the pictures carry names of embedded items, one of them after personalising, and have
    // to become "cid:" references. The third has no item and keeps its address.
    source.set("content", JSON::Value(R"(<html><body><p>Hi {$first}</p><img src="logo.png"><img src="{$first}.gif">)"
                                      R"(<img src="other.png"></body></html>)"));
    JSON::Value attachments(fjson_type_array);
    auto entry = [](std::initializer_list<std::pair<char const*, std::string>> members) {
        JSON::Value value(fjson_type_object);
        for (auto const& [name, text] : members) value.set(name, JSON::Value(text));
        return value;
    };
    // The name mixes characters outside ASCII with a template, so it has to be personalised first
    // and then encoded for the header.
    attachments.append(entry({{"data", base64(pdf)}, {"name", "R\xc3\xa9sum\xc3\xa9 {$first} \xe2\x82\xac.pdf"},
                              {"type", "application/pdf"}}));
    // No type is given, so the one the server sends is used.
    attachments.append(entry({{"url", server.url("/blob")}, {"name", "blob.bin"}}));
    attachments.append(entry({{"data", base64("hostile")}, {"name", "{$evil}"}, {"type", "text/plain"}}));
    attachments.append(entry({{"data", ""}, {"name", "empty.txt"}, {"type", "text/plain"}}));
    // neither name nor type: the type is worked out from the bytes
    attachments.append(entry({{"data", base64(nameless)}}));
    source.set("attachments", attachments);
    JSON::Value embedded(fjson_type_array);
    embedded.append(entry({{"data", base64(logo)}, {"name", "logo.png"}, {"id", "<logo@example>"}, {"type", "image/png"}}));
    embedded.append(entry({{"url", server.url("/gif")}, {"name", "{$first}.gif"}, {"id", "  <gif@example> tail"}}));
    source.set("embedded", embedded);
    // A name that tries to end its header: line breaks, a Bcc field, an empty line, and a quote
    // that would close the quoted value. It comes in through a variable, so it appears only after
    // personalising.
    std::string const evil = "a\r\nBcc: x@example.net\r\n\r\nbody\";.txt";
    JSON::Value data(fjson_type_object);
    data.set("first", JSON::Value("Ann"));
    data.set("evil", JSON::Value(evil));
    auto personal = Document(source).personalize(data);

    // The same files fetched directly, as the bytes to expect. The server supplies them, so the
    // test does not repeat their contents.
    Tavolen::Browse::BlockingFile blob{Tavolen::Browse::Url(server.url("/blob"))};
    Tavolen::Browse::BlockingFile gif{Tavolen::Browse::Url(server.url("/gif"))};
    for (bool result : {false, true}) {
        SCOPED_TRACE(result ? "result route" : "MIME route");
        Message message = render(*personal, 0, result);
        // The streamed part is evaluated on a failure alone, so front() is not called on an empty
        // list.
        EXPECT_TRUE(message.errors.empty()) << message.errors.front();
        JSON::Value read = readBack(message.text);
        EXPECT_EQ(read.get("defects").numeric(), 0);
        // 998 characters is the most a mail line may hold without its CRLF.
        EXPECT_LE(read.get("longest").numeric(), 998);
        // The alternatives sit with the two pictures in a related part, and that part sits with
        // the attachments in the mixed one. The attachments follow in document order; the last
        // application/pdf is the nameless file with its detected type.
        EXPECT_TRUE(json(R"({"multipart/mixed":[{"multipart/related":[{"multipart/alternative":["text/plain","text/html"]},)"
                         R"("image/png","image/gif"]},"application/pdf","application/octet-stream","text/plain",)"
                         R"("text/plain","application/pdf"]})")
                        .equals(read.get("tree")))
            << read.get("tree").c_str();

        struct Expected {
            std::string name;
            std::string bytes;
            char const* disposition;
        };
        // The expected bytes of the fetched files are built with their length, so a NUL inside
        // does not cut them short.
        Expected const files[] = {
            {"R\xc3\xa9sum\xc3\xa9 Ann \xe2\x82\xac.pdf", pdf, "attachment"},
            {"blob.bin", std::string(blob.body(), blob.size()), "attachment"},
            {evil, "hostile", "attachment"},
            {"empty.txt", "", "attachment"},
            {"logo.png", logo, "inline"},
            {"Ann.gif", std::string(gif.body(), gif.size()), "inline"},
        };
        for (auto const& file : files) {
            SCOPED_TRACE(file.name);
            JSON::Value part = partNamed(read, file.name);
            if (part.type() != fjson_type_object) continue;
            // The data stays in base64 for the comparison, since raw bytes would not survive as
            // JSON text.
            EXPECT_EQ(part.get("data").str(), base64(file.bytes));
            EXPECT_EQ(part.get("encoding").str(), "base64");
            EXPECT_EQ(part.get("disposition").str(), file.disposition);
            if (std::string(file.disposition) == "attachment") {
                EXPECT_EQ(part.get("name").str(), file.name);
            }
            // a part's header holds its own fields only, whatever the name held
            JSON::Value fields = part.get("fields");
            // A line break that escaped from a file name would show up here as a field without the
            // "Content-" prefix.
            for (std::size_t i = 0; i < fields.size(); ++i)
                EXPECT_EQ(fields.get(int(i)).str().rfind("Content-", 0), 0u) << fields.get(int(i)).str();
        }
        EXPECT_EQ(partNamed(read, "logo.png").get("cid").str(), "<logo@example>");
        EXPECT_EQ(partNamed(read, "Ann.gif").get("cid").str(), "<gif@example>");
        // the nameless attachment is there with an empty file name
        JSON::Value parts = read.get("parts");
        // This attachment has no name to look it up by, so it is found by its bytes, and exactly
        // one part may have them.
        int unnamed = 0;
        for (std::size_t i = 0; i < parts.size(); ++i)
            if (parts.get(int(i)).get("data").str() == base64(nameless)) {
                ++unnamed;
                EXPECT_EQ(parts.get(int(i)).get("filename").str(), "");
            }
        EXPECT_EQ(unnamed, 1);
        // every "cid:" of the HTML names an embedded part; other pictures stay
        JSON::Value references = read.get("references");
        // Asserted, so that a missing reference stops the test instead of leaving the loop below
        // with nothing to check.
        ASSERT_EQ(references.size(), 2u) << read.get("html").c_str();
        for (std::size_t i = 0; i < references.size(); ++i) {
            // A "cid:" address carries the identifier without its brackets, while the Content-ID
            // field has them, so they are put back for the comparison.
            std::string cid = "<" + references.get(int(i)).str() + ">";
            EXPECT_TRUE(cid == "<logo@example>" || cid == "<gif@example>") << cid;
        }
        EXPECT_NE(read.get("html").str().find("src=\"other.png\""), std::string::npos);
        // The same check on the outer message: the file name must not have added a Bcc field.
        JSON::Value fields = read.get("fields");
        for (std::size_t i = 0; i < fields.size(); ++i) EXPECT_NE(fields.get(int(i)).str(), "Bcc");
    }
}

TEST(PartMessages, FailedFetchesAndTheBodyLimit) {
    auto& server = Server::instance();
    ASSERT_TRUE(server.ready());
    std::string const missing = server.url("/missing"), nothing = server.url("/nothing");
    // One byte more than a fetched body may have, so it fails like a missing file and with the
    // same message.
    std::string const big = server.url("/big/" + std::to_string(DefaultResources::maxBody + 1));
    // Three attachments that cannot be had and a good one after them, which shows that one failure
    // does not stop the files behind it.
    JSON::Value source = json(R"({"version":28,"subject":"S","text":"T","content":{"blocks":[{"type":"text","content":"B"}]},)"
                              R"("attachments":[{"url":")" + missing + R"(","name":"m.bin"},{"url":")" + big +
                              R"(","name":"big.bin"},{"url":"{$none}","name":"n.bin"},{"data":"YQ==","name":"a.txt"}],)"
                              R"("embedded":[{"url":")" + nothing + R"(","name":"x.png","id":"<x>"}]})");
    auto personal = Document(source).personalize(json(R"({"none":""})"));
    for (bool result : {false, true}) {
        SCOPED_TRACE(result ? "result route" : "MIME route");
        Message failed = render(*personal, 0, result);
        std::vector<std::string> errors(failed.errors.begin(), failed.errors.end());
        // Fetches may finish in any order, so the errors are sorted before they are compared.
        std::sort(errors.begin(), errors.end());
        EXPECT_EQ(errors, (std::vector<std::string>{"Attachment: Attachment without url.",
                                                    "Attachment: Unable to retrieve attachment " + big,
                                                    "Attachment: Unable to retrieve attachment " + missing,
                                                    "Embedded: Unable to retrieve item " + nothing}));
        // lenient: the files that could not be fetched are left out silently; an empty
        // address is still an error of its own
        Message lenient = render(*personal, Flags::lenient, result);
        EXPECT_EQ(lenient.errors, (Errors{{"Attachment: Attachment without url."}}));
        JSON::Value read = readBack(lenient.text);
        // The embedded file is missing too, so there is no related part around the alternatives.
        // The remaining attachment is the single byte "a" without a type, which comes out as
        // application/octet-stream and not as text.
        EXPECT_TRUE(json(R"({"multipart/mixed":[{"multipart/alternative":["text/plain","text/html"]},)"
                         R"("application/octet-stream"]})")
                        .equals(read.get("tree")))
            << read.get("tree").c_str();
    }
    // a page alone fetches no file, so their failures do not empty it
    std::string page;
    // Called with strict flags, under which the same document gave four errors as a message.
    EXPECT_NO_THROW(page = personal->html(Restrictions(), 0));
    EXPECT_NE(page.find(">B<"), std::string::npos) << page;
    // The count belongs to the shared server, and it also shows that html() fetched nothing.
    // Another test in this program that asked for the same path would change it.
    EXPECT_EQ(server.hits("/missing"), 4) << "two routes, strict and lenient";
}
