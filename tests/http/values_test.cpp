// The request header parser and the values read from it, without sockets.
#include <ctime>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include "http/server/connection.h"
#include "http/server/header.h"
#include "mime/filter/codecs.h"
#include "mime/filter/sinks.h"

using namespace Tavolen::Httpd;

namespace {

// a header over its own writable copy of the text
struct Parsed {
    // bytes has to stay declared before header: members are initialised in declaration order, and
    // the header is parsed from the storage that bytes already owns. A text the parser refuses
    // throws out of this constructor, so refused texts go through failure() instead.
    explicit Parsed(std::string text) : bytes(std::move(text)), header(bytes.data(), bytes.size()) {}
    std::string bytes;
    Header header;
};

// Gives the parser's message, or an empty string when the text is accepted, so a wrongly accepted
// text shows up as a mismatch with the expected message. Only std::runtime_error is caught; an
// exception of an unrelated type escapes and fails the test. The text is taken by value because
// the parser wants writable bytes.
std::string failure(std::string text) {
    try {
        Header header(text.data(), text.size());
    } catch (std::runtime_error const& error) {
        return error.what();
    }
    return "";
}

} // namespace

TEST(HttpdHeader, RequestLine) {
    struct Case {
        char const* text;
        int kind;
        char const* target;
        int major, minor;
    } cases[] = {
        {"GET /a?b=1 HTTP/1.1\r\n\r\n", Method::GET, "/a?b=1", 1, 1},
        {"POST /x HTTP/1.0\r\n\r\n", Method::POST, "/x", 1, 0},
        // the version is read; the connection refuses one it does not speak
        {"PATCH / HTTP/2.0\r\n\r\n", Method::PATCH, "/", 2, 0},
        // whole words only, in their case
        {"GETX / HTTP/1.1\r\n\r\n", Method::unknown, "/", 1, 1},
        {"get / HTTP/1.1\r\n\r\n", Method::unknown, "/", 1, 1},
        // the absolute form is read as its path
        {"GET http://example.org/a?b HTTP/1.1\r\n\r\n", Method::GET, "/a?b", 1, 1},
        {"OPTIONS * HTTP/1.1\r\n\r\n", Method::OPTIONS, "*", 1, 1},
    };
    for (auto const& c : cases) {
        Parsed parsed(c.text);
        auto const& header = parsed.header;
        EXPECT_EQ(header.method().kind(), c.kind) << c.text;
        // The target is built from data() and length(), so the check does not rely on a
        // terminating zero after it.
        EXPECT_EQ(std::string(header.resource().data(), header.resource().length()), c.target) << c.text;
        EXPECT_EQ(header.version().major(), c.major) << c.text;
        EXPECT_EQ(header.version().minor(), c.minor) << c.text;
    }
}

TEST(HttpdHeader, LinesAndErrors) {
    Parsed parsed("GET / HTTP/1.1\r\nHost: example\r\nEmpty:\r\nX-Trail: value  \r\nx-trail: second\r\n\r\n");
    auto const& header = parsed.header;
    EXPECT_STREQ(header.get("host"), "example");
    EXPECT_STREQ(header.get("empty"), "");
    // blanks around a value are not part of it
    char const* first = header.get("X-TRAIL");
    // The pointer is kept because next() takes the value found last, not a name, and goes on from
    // there to the following line of the same name.
    EXPECT_STREQ(first, "value");
    EXPECT_STREQ(header.next(first), "second");
    // The inner call gives "second"; no third line has that name, so the outer one ends the walk
    // with a null pointer.
    EXPECT_EQ(header.next(header.next(first)), nullptr);

    // a copy owns its bytes and outlives the original text
    auto* copy = new Header(header);
    // Overwriting with the same length changes every byte in place. A copy that still pointed into
    // this text would now read only 'z', and nothing below may use parsed.header or first again.
    parsed.bytes.assign(parsed.bytes.size(), 'z');
    EXPECT_STREQ(copy->get("host"), "example");
    EXPECT_EQ(std::string(copy->resource().data(), copy->resource().length()), "/");
    // The EXPECT checks above do not return on failure, so the copy is released in either case.
    delete copy;

    // A line feed without a carriage return is refused in both the request line and the header
    // lines. The absolute form needs a path after the host, and a line without a colon does not
    // borrow the one from the line after it.
    struct Failure {
        char const* text;
        char const* error;
    } const failures[] = {
        {"GET / HTTP/1.1", "invalid request line"},
        {"GET / HTTP/1.1\nHost: x\r\n\r\n", "invalid request line"},
        {"GET /a\r\n\r\n", "invalid request line"},
        {"DELETE  /many/blanks   HTTP/1.1\r\n\r\n", "invalid request line"},
        {"GET http://example.org HTTP/1.1\r\n\r\n", "invalid request line"},
        {"GET / HTTP/1.1\r\nbroken\r\nlater: colon\r\n\r\n", "invalid header line"},
        {"GET / HTTP/1.1\r\nname: value", "invalid header line"},
        {"GET / HTTP/1.1\r\nName :v\r\n\r\n", "invalid header line"},
        {"GET / HTTP/1.1\r\nname: a\nb: c\r\n\r\n", "invalid header line"},
        {"GET / HTTP/1.1\r\nname: a\r\n folded\r\n\r\n", "invalid header line"},
    };
    for (auto const& f : failures) EXPECT_EQ(failure(f.text), f.error) << f.text;
}

TEST(HttpdHeader, DerivedFlags) {
    // Version 1.1 keeps the connection unless "close" is listed, 1.0 drops it unless "keep-alive"
    // is. A websocket needs "upgrade" as a whole word of the connection list, hence the refusal of
    // "upgrades", together with version 13 and a proper key. The long key has 24 base64
    // characters, two of them padding: 6 * 3 - 2 = 16 bytes.
    struct Case {
        char const* lines;
        char const* version;
        bool keepalive, websocket;
    } cases[] = {
        {"", "1.1", true, false},
        {"", "1.0", false, false},
        {"connection: close, TE\r\n", "1.1", false, false},
        {"connection: TE\r\n", "1.1", true, false},
        {"connection: TE\r\n", "1.0", false, false},
        {"connection: Keep-Alive\r\n", "1.0", true, false},
        {"connection: keep-alive, Upgrade\r\nupgrade: websocket\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "sec-websocket-version: 13\r\n",
         "1.1", true, true},
        {"connection: Upgrade, keep-alive\r\nupgrade: WebSocket\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "sec-websocket-version: 13\r\n",
         "1.1", true, true},
        {"connection: upgrades\r\nupgrade: websocket\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n",
         "1.1", true, false},
        {"connection: upgrade\r\nupgrade: websocket\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 8\r\n",
         "1.1", true, false},
        // a key that is not 16 bytes in base64 is no handshake
        {"connection: upgrade\r\nupgrade: websocket\r\nsec-websocket-key: k\r\nsec-websocket-version: 13\r\n",
         "1.1", true, false},
    };
    for (auto const& c : cases) {
        // Each entry of lines ends its own lines, so the last "\r\n" is the blank line that closes
        // the header, also when lines is empty.
        Parsed parsed(std::string("GET / HTTP/") + c.version + "\r\n" + c.lines + "\r\n");
        EXPECT_EQ(parsed.header.keepalive(), c.keepalive) << c.lines << c.version;
        EXPECT_EQ(parsed.header.websocket(), c.websocket) << c.lines;
    }
    Parsed post("POST / HTTP/1.1\r\nexpect: 100-Continue\r\ntransfer-encoding: Chunked\r\n\r\n");
    EXPECT_TRUE(post.header.expect100continue());
    EXPECT_TRUE(post.header.chunked());
    EXPECT_FALSE(post.header.complete());
    // The same expectation is not reported for a GET that announces no body.
    Parsed get("GET / HTTP/1.1\r\nexpect: 100-continue\r\n\r\n");
    EXPECT_FALSE(get.header.expect100continue());
}

TEST(HttpdHeader, ContentLength) {
    // 4294967301 is 2^32 + 5, so a cut to 32 bits would give 5. 18446744073709551615 is the
    // largest 64-bit value, and one more is invalid instead of wrapping to 0. Repeated lines are
    // accepted when they agree, and an empty value is invalid, not absent.
    struct Case {
        char const* lines;
        BodyLength::Kind kind;
        std::uint64_t value;
    } cases[] = {
        {"", BodyLength::absent, 0},
        {"content-length: 5\r\n", BodyLength::valid, 5},
        {"content-length: 5 \r\n", BodyLength::valid, 5},
        // read in full, not cut to 32 bits
        {"content-length: 4294967301\r\n", BodyLength::valid, 4294967301ULL},
        {"content-length: 18446744073709551615\r\n", BodyLength::valid, 18446744073709551615ULL},
        {"content-length: 18446744073709551616\r\n", BodyLength::invalid, 0},
        {"content-length: 12x\r\n", BodyLength::invalid, 0},
        {"content-length: \r\n", BodyLength::invalid, 0},
        {"content-length: 0x10\r\n", BodyLength::invalid, 0},
        {"content-length: -1\r\n", BodyLength::negative, 0},
        {"content-length: 5\r\nContent-Length: 5\r\n", BodyLength::valid, 5},
        {"content-length: 5\r\nContent-Length: 6\r\n", BodyLength::invalid, 0},
    };
    for (auto const& c : cases) {
        Parsed parsed(std::string("POST / HTTP/1.1\r\n") + c.lines + "\r\n");
        auto length = parsed.header.contentLength();
        EXPECT_EQ(length.kind(), c.kind) << c.lines;
        // The value is 0 for every kind but valid, so the kind has to be looked at before the
        // number.
        EXPECT_EQ(length.value(), c.value) << c.lines;
    }
}

TEST(HttpdHeader, IfModifiedSince) {
    // The first five spellings name the same second: the two-digit year 94 is read as 1994 and the
    // fraction .250 is dropped. Text after a complete date voids the whole value.
    struct Case {
        char const* value;
        std::time_t expected;  // 0: not read (the condition does not count)
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"1994-11-06 08:49:37", 784111777},
        {"1994-11-06 08:49:37.250", 784111777},
        {"Sun, 06 Nov 1994 08:49:37 GMT and more", 0},
        {"yesterday", 0},
    };
    for (auto const& c : cases) {
        Parsed parsed(std::string("GET / HTTP/1.1\r\nif-modified-since: ") + c.value + "\r\n\r\n");
        std::time_t got = parsed.header.ifModifiedSince();
        EXPECT_EQ(got, c.expected) << c.value;
    }
    Parsed none("GET / HTTP/1.1\r\n\r\n");
    // A missing line gives the same 0 as an unreadable one, so a caller cannot tell them apart.
    EXPECT_EQ(none.header.ifModifiedSince(), 0);
}

TEST(HttpdValues, VariablesCookiesAndTags) {
    Parsed parsed("GET /p?a=1&a=2&b&c=%41+%42&e=%zz&f=%4 HTTP/1.1\r\n"
                  "cookie: s=1; t=%20x\r\ncookie:  s=2;;novalue; u=\r\n"
                  "if-none-match: \"a\", W/\"b\" ,*\r\nif-none-match: \"c\"\r\n\r\n");
    Variables variables(parsed.header.resource());
    // The first of two equal names wins.
    EXPECT_STREQ(variables.get("a"), "1");
    // A name without "=" is not stored, unlike "f" below, which is there with an empty value
    // because its cut-off "%4" is dropped.
    EXPECT_EQ(variables.get("b"), nullptr);
    EXPECT_STREQ(variables.get("c"), "A B");
    EXPECT_STREQ(variables.get("e"), "%zz");
    EXPECT_STREQ(variables.get("f"), "");
    EXPECT_EQ(variables.get("A"), nullptr);

    Cookies cookies(parsed.header);
    EXPECT_STREQ(cookies.get("s"), "1");
    EXPECT_STREQ(cookies.get("t"), " x");
    EXPECT_STREQ(cookies.get("u"), "");
    EXPECT_FALSE(cookies.contains("novalue"));
    // s, t and u remain: the second s adds no entry, and the empty part and "novalue" are skipped.
    EXPECT_EQ(cookies.size(), 3u);

    Features features(parsed.header);
    EXPECT_TRUE(features.etags().any());
    EXPECT_TRUE(features.etags().contains("\"a\""));
    // Tags are split at the commas; the blank before a comma stays with its tag, so the lookup has
    // to include it.
    EXPECT_TRUE(features.etags().contains("W/\"b\" "));
    EXPECT_FALSE(features.etags().contains("\"b\""));
    EXPECT_TRUE(features.etags().contains("\"c\""));
    // Equality, not a bit test: no other flag may be set. Keep-alive comes from version 1.1 alone,
    // as there is no connection line.
    EXPECT_EQ(features.flags(), Features::http11 | Features::keepAlive);

    // A missing query and an empty one both give no variables, not one with an empty name.
    for (char const* target : {"/p", "/p?"}) {
        Parsed plain(std::string("GET ") + target + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(Variables(plain.header.resource()).size(), 0u) << target;
    }
}

TEST(HttpdValues, UrlDecodeAcrossPieces) {
    std::string whole = "a+b%41%4a%zz%", out;
    EXPECT_EQ(Tavolen::Filter::UrlDecode::decode(whole.data(), whole.size()), "a bAJ%zz");
    // the same text cut at every position decodes the same
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        // The sink appends to out, so it is emptied for each cut; sink and decoder are new each
        // time, so no half-read escape carries over.
        out.clear();
        Tavolen::Filter::String sink(&out);
        Tavolen::Filter::UrlDecode decoder(&sink);
        decoder.process(whole.data(), cut, false);
        // At cut 4 the first piece is "a+b%" and this one starts with "41", so the decoder has to
        // keep the "%" between calls. The lone "%" at the end never reaches out.
        decoder.process(whole.data() + cut, whole.size() - cut, false);
        EXPECT_EQ(out, "a bAJ%zz") << cut;
    }
}

TEST(HttpdValues, StatusLines) {
    struct Case {
        int major, minor, outmajor, outminor;
    } versions[] = {{0, 9, 0, 9}, {1, 0, 1, 0}, {1, 1, 1, 1}, {1, 5, 1, 1}, {2, 0, 1, 0}, {3, 2, 1, 2}};
    for (auto const& c : versions) {
        // No row expects -1, so a number that answerVersion leaves unset fails the check.
        int major = -1, minor = -1;
        Connection::answerVersion(c.major, c.minor, major, minor);
        EXPECT_EQ(major, c.outmajor);
        EXPECT_EQ(minor, c.outminor);
    }
    EXPECT_STREQ(Connection::description(203), "Non-Authorative Information");
    EXPECT_STREQ(Connection::description(408), "Request Time-out");
    // A status without a text of its own still gets a printable one, not a null pointer.
    EXPECT_STREQ(Connection::description(299), "Unknown");
}
