// URLs, response headers and address lists of the HTTP client.
#include <gtest/gtest.h>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>
#include "http/client/header.h"
#include "http/client/ipaddresses.h"
#include "http/client/url.h"

using Tavolen::Browse::Header;
using Tavolen::Browse::IpAddresses;
using Tavolen::Browse::Url;

namespace {

// the message of the std::runtime_error that a call throws, "(no error)" when none
template <typename Make>
std::string failure(Make&& make) {
    try {
        make();
    } catch (std::runtime_error const& error) {
        return error.what();
    }
    return "(no error)";
}

} // namespace

TEST(BrowseUrl, Parts) {
    struct Case {
        char const* text;
        char const* scheme;
        char const* user;
        char const* password;
        char const* host;
        uint16_t port;
        char const* path;
    } const cases[] = {
        {"https://joe:se:cret@Example.COM:8443/a/b?x=1&y#frag", "https", "joe", "se:cret", "Example.COM", 8443,
         "/a/b?x=1&y"},
        {"http://example.com", "http", "", "", "example.com", 0, ""},
        {"http://user@example.com/", "http", "user", "", "example.com", 0, "/"},
        {"http://[::1]:8080/x", "http", "", "", "::1", 8080, "/x"},
        {"http://[2001:db8::1]/", "http", "", "", "2001:db8::1", 0, "/"},
        {"http://192.0.2.1:99999/", "http", "", "", "192.0.2.1", 0, "/"},
        {"http://a.example/p@q:r", "http", "", "", "a.example", 0, "/p@q:r"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        Url url(c.text, std::strlen(c.text));
        EXPECT_EQ(url.scheme(), c.scheme);
        EXPECT_EQ(url.user(), c.user);
        EXPECT_EQ(url.password(), c.password);
        EXPECT_EQ(url.hostname(), c.host);
        EXPECT_EQ(url.port(), c.port);
        EXPECT_EQ(url.path(), c.path);
        EXPECT_EQ(url.text().find('#'), std::string::npos);
    }
    EXPECT_EQ(failure([] { Url("example.com/x"); }), "Invalid URL example.com/x");
}

TEST(BrowseUrl, Comparison) {
    Url a(std::string("http://Example.com/Path"));
    EXPECT_EQ(a, Url(std::string("HTTP://example.COM/Path")));
    EXPECT_NE(a, Url(std::string("http://example.com/path")));
    EXPECT_NE(a, Url(std::string("http://example.com:81/Path")));
    EXPECT_NE(a, Url(std::string("http://u@example.com/Path")));
    // the scheme decides first, a prefix is smaller
    EXPECT_LT(Url(std::string("http://z.example/")), Url(std::string("https://a.example/")));
    EXPECT_FALSE(Url(std::string("https://a.example/")) < Url(std::string("http://z.example/")));
}

TEST(BrowseUrl, QueryParametersAndJoins) {
    Url url(std::string("http://example.com"));
    url.add("q", "a b&c");
    EXPECT_EQ(url.text(), "http://example.com/?q=a+b%26c");
    url.add("n\xc3\xa9", "-._~/");
    EXPECT_EQ(url.text(), "http://example.com/?q=a+b%26c&n%c3%a9=-._~%2f");
    EXPECT_EQ(url.path(), "/?q=a+b%26c&n%c3%a9=-._~%2f");
    Url withPath(std::string("http://example.com/x"));
    withPath.add("a", "1");
    EXPECT_EQ(withPath.text(), "http://example.com/x?a=1");

    struct Join {
        char const* base;
        char const* location;
        char const* result;
    } const joins[] = {
        {"http://example.com", "a.png", "http://example.com/a.png"},
        {"http://example.com", "/a.png", "http://example.com/a.png"},
        {"http://example.com/dir/page?x=/y", "/root", "http://example.com/root"},
        {"http://example.com/dir/page?x=/y", "other", "http://example.com/dir/other"},
        {"https://example.com/dir/page", "://cdn.example/z", "https://cdn.example/z"},
    };
    for (auto const& j : joins) {
        Url base(std::string(j.base));
        EXPECT_EQ(Url(base, j.location).text(), j.result) << j.base << " + " << j.location;
    }
}

namespace {

std::string headerFailure(std::string text) {
    return failure([&] { Header(text.data(), text.size(), false, true); });
}

} // namespace

TEST(BrowseHeader, Parse) {
    std::string text =
        "HTTP/1.1 200 OK\r\nContent-Length: 42\r\nSet-Cookie: a=1\r\nX-Other:  v\r\nset-cookie: b=2\r\n\r\nbody";
    Header header(text.data(), text.size(), true, true);
    EXPECT_EQ(header.major(), 1u);
    EXPECT_EQ(header.minor(), 1u);
    EXPECT_EQ(header.status(), 200u);
    EXPECT_TRUE(header.secure());
    EXPECT_EQ(header.size(), text.size() - 4);
    EXPECT_EQ(header.contentLength(), 42u);
    EXPECT_STREQ(header.get("x-other"), "v");
    char const* cookie = header.get("SET-COOKIE");
    ASSERT_NE(cookie, nullptr);
    EXPECT_STREQ(cookie, "a=1");
    EXPECT_STREQ(header.next(cookie), "b=2");
    EXPECT_EQ(header.next(header.next(cookie)), nullptr);
    EXPECT_EQ(header.get("missing"), nullptr);
    EXPECT_FALSE(header.chunked());
    // the caller's bytes stay untouched with a copy
    EXPECT_EQ(text.find('\0'), std::string::npos);

    // without a copy the parse writes into the given bytes
    std::string inPlace = "HTTP/1.0 404 Not Found\r\nTransfer-Encoding: Chunked\r\n\r\n";
    Header own(inPlace.data(), inPlace.size(), false, false);
    EXPECT_TRUE(own.chunked());
    EXPECT_NE(inPlace.find('\0'), std::string::npos);
}

TEST(BrowseHeader, Refusals) {
    struct Case {
        char const* text;
        char const* message;
    } const cases[] = {
        {"HTTX/1.1 200 OK\r\n\r\n", "Unrecognized HTTP header"},
        {"HTTP/1,1 200 OK\r\n\r\n", "Unrecognized HTTP header"},
        {"HTTP/.1 200 OK\r\n\r\n", "number missing"},
        {"HTTP/1.1x200 OK\r\n\r\n", "whitespace missing"},
        {"HTTP/1.1 OK\r\n\r\n", "number missing"},
        {"HTTP/1.1 200\r\n\r\n", "whitespace missing"},
        {"HTTP/1.1 200 OK", "newline missing"},
        {"HTTP/1.1 200 OK\r\n", "empty line after header is missing"},
        {"HTTP/1.1 200 OK\r\nA: b\r\n\n", "empty line after header is missing"},
        {"HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n", "colon is missing"},
        {"HTTP/1.1 200 OK\r\nA: b", "end-of-line at http header missing"},
        {"HTTP", "Unrecognized HTTP header"},
        {"", "Unrecognized HTTP header"},
    };
    for (auto const& c : cases) EXPECT_EQ(headerFailure(c.text), c.message) << c.text;
    // a reason phrase makes it whole
    EXPECT_EQ(headerFailure("HTTP/1.1 200 \r\n\r\n"), "(no error)");
}

TEST(BrowseHeader, KeepAlive) {
    struct Case {
        char const* text;
        bool keep;
    } const cases[] = {
        {"HTTP/1.0 200 OK\r\n\r\n", false},
        {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nConnection: close, keep-alive\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nConnection: upgrade,  CLOSE\r\n\r\n", false},
        {"HTTP/1.0 200 OK\r\nConnection: upgrade\r\n\r\n", false},
        {"HTTP/2.0 200 OK\r\n\r\n", true},
    };
    for (auto const& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(Header(text.data(), text.size(), false, true).keepAlive(), c.keep) << c.text;
    }
}

TEST(BrowseAddresses, Entries) {
    std::string text = "10.0.0.0/8;[::1]:443,192.168.1.1:25, 2001:db8::/32 ;;";
    IpAddresses list(text.data(), text.size());
    ASSERT_EQ(list.size(), 4u);
    struct Expected {
        char const* address;
        unsigned bits;
        uint16_t port;
    } const expected[] = {
        {"10.0.0.0", 8, 0}, {"::1", 128, 443}, {"192.168.1.1", 32, 25}, {"2001:db8::", 32, 0}};
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].first.address(), DNS::Ip(expected[i].address)) << i;
        EXPECT_EQ(list[i].first.mask().bits(), expected[i].bits) << i;
        EXPECT_EQ(list[i].second, expected[i].port) << i;
    }
    EXPECT_TRUE(list.contains(DNS::Ip("10.1.2.3"), 80));
    EXPECT_TRUE(list.contains(DNS::Ip("::1"), 443));
    EXPECT_FALSE(list.contains(DNS::Ip("::1"), 80));
    EXPECT_TRUE(IpAddresses("", 0).empty());

    struct Failure {
        char const* text;
        char const* message;
    } const failures[] = {
        {"192.0.2.1:0", "invalid port number"},
        {"192.0.2.1:x", "invalid port number"},
        {"192.0.2.1:", "invalid port number"},
        {"192.0.2.1:65616", "invalid port number"},
        {"192.0.2.1:99999999999999999999", "invalid port number"},
        {"[::1]:-1", "invalid port number"},
        {"example.com", "invalid IP address supplied"},
    };
    for (auto const& f : failures) {
        EXPECT_EQ(failure([&] { IpAddresses(f.text, std::strlen(f.text)); }), f.message) << f.text;
    }
    EXPECT_EQ(Tavolen::Browse::parse_port("65535", 5), 65535);
}

// Addresses and headers also come from message documents: any bytes give a value or a
// std::runtime_error, never a crash or a read beyond the input.
TEST(BrowseInput, AnyBytes) {
    unsigned state = 12345;
    auto next = [&] { return (state = state * 1103515245u + 12345u) >> 16; };
    char const alphabet[] = "HTP/1.0 :;,[]@#?%\r\n\t-abc9\xff";
    for (int round = 0; round < 3000; ++round) {
        size_t size = next() % 48;
        std::string text;
        for (size_t i = 0; i < size; ++i) {
            // mostly the bytes that drive the parsers, now and then any byte
            text += next() % 8 == 0 ? char(next() & 0xff) : alphabet[next() % (sizeof alphabet - 1)];
        }
        std::string prefixed = (round % 2 ? "http://" : "HTTP/1.1 200 ") + text;
        // exact sizes: the sanitizer sees every read beyond the bytes
        std::vector<char> bytes(prefixed.begin(), prefixed.end());
        try {
            Url url(bytes.data(), bytes.size());
            (void)url.port();
            url.add(text.c_str(), text.c_str());
        } catch (std::runtime_error const&) {
        }
        try {
            Header header(bytes.data(), bytes.size(), false, round % 3 == 0);
            (void)header.keepAlive();
        } catch (std::runtime_error const&) {
        }
        std::vector<char> list(text.begin(), text.end());
        try {
            IpAddresses addresses(list.data(), list.size());
        } catch (std::runtime_error const&) {
        }
    }
}
