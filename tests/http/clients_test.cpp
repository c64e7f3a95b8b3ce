// Real clients against the server on loopback: curl (keep-alive, uploads, forms, HTTPS
// with the test CA, the redirect) and haproxy passing clients on with PROXY headers.
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>
#include <thread>
#include <unistd.h>
#include "../network/daemon.h"
#include "fixture.h"
#include "openssl/tls/sslcontext.h"
#include "site.h"

using namespace Site;

namespace {

// The error stream is merged in because curl writes its -v log there. The arguments pass through a
// shell, so a text with characters such as & must be quoted by the caller.
std::string curl(std::string const& arguments) {
    return Testing::capture("curl -s --max-time 10 " + arguments + " 2>&1");
}

// Called with a port and a path it gives a plain address on loopback. HTTPS requests pass
// "localhost" as the host, since curl compares the name with the certificate.
std::string url(std::uint16_t port, char const* path, char const* scheme = "http", char const* host = "127.0.0.1") {
    return std::string(scheme) + "://" + host + ":" + std::to_string(port) + path;
}

} // namespace

TEST(HttpdCurl, PlainRequests) {
    Running running;
    Testing::TempDir dir;
    // two URLs in one call share the connection: the same client port answers both
    std::string twice = curl(url(running.port, "/peer") + " " + url(running.port, "/peer"));
    ASSERT_EQ(twice.size() % 2, 0u) << twice;
    EXPECT_EQ(twice.substr(0, twice.size() / 2), twice.substr(twice.size() / 2));
    EXPECT_EQ(twice.rfind("127.0.0.1 ", 0), 0u) << twice;

    // The first value of a repeated name is kept, so a is 1 and not 2. "%41+%42" decodes to "A B",
    // with the plus as a space.
    EXPECT_EQ(curl("-d 'a=1&a=2&c=%41+%42' " + url(running.port, "/form")), "form:a=1;c=A B;");

    // The stream is a temporary: it is closed at the end of this statement, so the file is
    // complete before curl opens it.
    std::ofstream(dir.file("upload")) << std::string(200000, 'u');
    std::string upload = "-H 'Content-Type: application/octet-stream' --data-binary @" + dir.file("upload") + " ";
    // The handler must see the same 200000 bytes whether they come in chunks or, as in the next
    // call, with a length.
    EXPECT_EQ(curl(upload + "-H 'Transfer-Encoding: chunked' " + url(running.port, "/up")), "raw:200000:");
    // With -v the log and the answer are mixed, so both are searched for instead of being
    // compared. The log marks received header lines with "< ".
    std::string verbose = curl("-v " + upload + "-H 'Expect: 100-continue' " + url(running.port, "/up"));
    EXPECT_NE(verbose.find("< HTTP/1.1 100 Continue"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("raw:200000:"), std::string::npos) << verbose;
}

TEST(HttpdCurl, HttpsAndRedirect) {
    std::string certs = Testing::fixtureDir("tlscerts");
    if (certs.empty()) GTEST_SKIP() << "needs the tlscerts fixture";
    Tavolen::OpenSSL::SslContext context((certs + "/server-chain.crt").c_str(), (certs + "/server.key").c_str());
    std::uint16_t secure = 0;
    // Port 0 lets the system choose a free port, so the TLS port is known only after listen has
    // returned.
    Running running(0, &context, [&](Tavolen::Httpd::Server& server) {
        ASSERT_TRUE(server.listen(DNS::Ip("127.0.0.1"), 0, false));
        ASSERT_TRUE(server.listen(DNS::Ip("127.0.0.1"), 0, true));
        secure = server.port(true);
    });
    // A failed ASSERT inside the callback leaves just the callback, not the test. The port is then
    // still 0 and is caught here.
    ASSERT_NE(secure, 0);

    // a TLS client that says nothing is dropped without an answer
    bool dropped = false;
    // Runs beside the other checks because the wait may take up to eight seconds. Until the join,
    // the checks have to be EXPECT: an ASSERT would return from the test and destroy a thread that
    // is still joinable, which ends the whole program.
    std::thread quiet([&] {
        int fd = dial(secure);
        dropped = closedByPeer(fd, 8.0);
        close(fd);
    });

    std::string ca = "--cacert " + certs + "/ca.crt ";
    std::string peer = curl(ca + url(secure, "/peer", "https", "localhost"));
    EXPECT_EQ(peer.rfind("127.0.0.1 ", 0), 0u) << peer;
    EXPECT_EQ(peer.substr(peer.size() - 7), " secure") << peer;

    // plain requests are sent to the same resource over TLS
    std::string head = curl("-i " + url(running.port, "/a?b=%41", "http", "localhost"));
    std::string location = "https://localhost:" + std::to_string(secure) + "/a?b=%41";
    // The query stays as it was sent: "%41" is passed on in the location and not decoded to "A".
    EXPECT_EQ(undated(head), "HTTP/1.1 301 Moved Permanently\r\ncontent-length: 0\r\nconnection: close\r\n"
                             "cache-control: no-cache\r\nlocation: " + location + "\r\n\r\n");
    // With -L curl follows the redirect itself, so this also shows that the location leads to a
    // working resource.
    EXPECT_EQ(curl(ca + "-L " + url(running.port, "/a?b=%41", "http", "localhost")), "GET /a?b=%41");

    std::string notFound = closing("1.1", 404, "Not Found", "");
    // no host to redirect to (a 1.1 request without one is refused before)
    EXPECT_EQ(converse(running.port, "GET /a HTTP/1.0\r\n\r\n"), closing("1.0", 404, "Not Found", ""));
    // A request with a body is not redirected, and neither is the WebSocket upgrade that follows;
    // both get a plain 404.
    EXPECT_EQ(converse(running.port, "POST /a HTTP/1.1\r\nhost: h\r\ncontent-length: 1\r\n\r\nx"), notFound);
    EXPECT_EQ(converse(running.port, "GET /a HTTP/1.1\r\nhost: h\r\nconnection: upgrade\r\nupgrade: websocket\r\n"
                                     "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n"),
              notFound);
    // the host of the location is checked, never copied as it came
    for (char const* host : {"evil.example/path", "a b", "x\"><script>", "[::1", "[zz::1]", ":80"})
        EXPECT_EQ(converse(running.port, std::string("GET /a HTTP/1.1\r\nhost: ") + host + "\r\n\r\n"), notFound)
            << host;
    for (auto const& [host, name] : std::vector<std::pair<char const*, char const*>>{
             {"[::1]:8080", "[::1]"}, {"A-b.example:80", "A-b.example"}, {"192.0.2.1", "192.0.2.1"}}) {
        std::string answer = converse(running.port, std::string("GET /a HTTP/1.1\r\nhost: ") + host + "\r\n\r\n");
        EXPECT_NE(answer.find("\r\nlocation: https://" + std::string(name) + ":" + std::to_string(secure) + "/a\r\n"),
                  std::string::npos)
            << answer;
    }
    // The thread writes dropped without a lock, so the value may be read only after the join.
    quiet.join();
    EXPECT_TRUE(dropped);
}

// the standard ports are preferred and left out of the location
TEST(HttpdCurl, RedirectToStandardPort) {
    std::string certs = Testing::fixtureDir("tlscerts");
    if (certs.empty()) GTEST_SKIP() << "needs the tlscerts fixture";
    if (geteuid() != 0) GTEST_SKIP() << "needs the right to listen on ports 80 and 443";
    Tavolen::OpenSSL::SslContext context((certs + "/server-chain.crt").c_str(), (certs + "/server.key").c_str());
    // an address of its own on loopback, so that the standard ports are free
    DNS::Ip address("127.0.0.77");
    std::uint16_t plain = 0;
    // The standard port is added second for plain connections and first for TLS, so the preference
    // cannot come from the order of the calls.
    Running running(0, &context, [&](Tavolen::Httpd::Server& server) {
        ASSERT_TRUE(server.listen(address, 0, false));
        // Has to be read before port 80 is added, because from then on port(false) answers 80.
        plain = server.port(false);
        ASSERT_TRUE(server.listen(address, 80, false));
        ASSERT_TRUE(server.listen(address, 443, true));
        ASSERT_TRUE(server.listen(address, 0, true));
    });
    EXPECT_EQ(running.server().port(false), 80);
    EXPECT_EQ(running.server().port(true), 443);
    // The request goes to the port the system chose and names port 8080. Neither appears in the
    // location, and 443 is left out as the default of https.
    EXPECT_EQ(converse(plain, "GET /a?b=1 HTTP/1.1\r\nhost: h:8080\r\n\r\n", true, "127.0.0.77"),
              "HTTP/1.1 301 Moved Permanently\r\ncontent-length: 0\r\nconnection: close\r\n"
              "cache-control: no-cache\r\nlocation: https://h/a?b=1\r\n\r\n");
}

TEST(HttpdProxy, ThroughHaproxy) {
    Running running(0, nullptr, [](Tavolen::Httpd::Server& server) {
        // Connections from this address must now begin with a PROXY header, which haproxy writes
        // because of send-proxy-v2 in its configuration.
        server.trusted().add("127.0.0.1");
        ASSERT_TRUE(server.listen(DNS::Ip("127.0.0.1"), 0, false));
    });
    Testing::TempDir dir;
    std::uint16_t front = Daemon::freePort();
    std::string config = dir.file("haproxy.cfg");
    std::ofstream(config) << "global\n  maxconn 64\n"
                          << "defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 5s\n  timeout server 5s\n"
                          << "frontend plain\n  bind 127.0.0.1:" << front << "\n  default_backend plain\n"
                          << "backend plain\n  server s1 127.0.0.1:" << running.port << " send-proxy-v2\n";
    // With -db haproxy stays in the foreground, so the process started here is the one that
    // serves.
    Daemon::Process haproxy({"haproxy", "-db", "-f", config});
    ASSERT_TRUE(haproxy.waitPort(front)) << "haproxy did not start";

    // The client's port is fixed in advance. Without the header the server would see the port of
    // haproxy's own connection, and the address alone would not show the difference, as both are
    // 127.0.0.1.
    std::uint16_t local = Daemon::freePort();
    EXPECT_EQ(curl("--local-port " + std::to_string(local) + " " + url(front, "/peer")),
              "127.0.0.1 " + std::to_string(local));
    // a trusted peer that starts without the header is dropped
    EXPECT_EQ(converse(running.port, "GET /peer HTTP/1.1\r\n\r\n"), "");
}

// behind a proxy in HTTP mode that denies /admin, no request hidden in another's body
// or framing reaches the handler
TEST(HttpdProxy, NoSmugglingThroughHaproxy) {
    Running running;
    Testing::TempDir dir;
    std::uint16_t front = Daemon::freePort();
    std::string config = dir.file("haproxy.cfg");
    std::ofstream(config) << "global\n  maxconn 64\n"
                          << "defaults\n  mode http\n  timeout connect 2s\n  timeout client 5s\n  timeout server 5s\n"
                          << "frontend web\n  bind 127.0.0.1:" << front << "\n"
                          << "  http-request deny if { path_beg /admin }\n  default_backend app\n"
                          << "backend app\n  server s1 127.0.0.1:" << running.port << "\n";
    Daemon::Process haproxy({"haproxy", "-db", "-f", config});
    ASSERT_TRUE(haproxy.waitPort(front)) << "haproxy did not start";

    // 39 bytes, a complete request in itself: a server that ended the outer request too early
    // would read it as the next one.
    std::string const hidden = "GET /admin/secret HTTP/1.1\r\nhost: x\r\n\r\n";
    std::string const chunks = "25\r\n" + hidden + "\r\n0\r\n\r\n";
    std::string const attempts[] = {
        "GET /a HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden,
        "GET /a HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n" + chunks,
        "HEAD /a HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden,
        "POST /a HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked, identity\r\n\r\n" + chunks,
        "POST /a HTTP/1.1\r\nhost: x\r\ncontent-length: 4\r\ntransfer-encoding: chunked\r\n\r\n" + chunks,
        "GET /admin/secret HTTP/1.1\r\nhost: x\r\n\r\n",
    };
    for (auto const& attempt : attempts) {
        // A new connection for each attempt, so that a connection closed by one cannot affect the
        // next.
        int fd = dial(front);
        ASSERT_GE(fd, 0);
        send(fd, attempt);
        // a second request on the same connection, as a browser would send it
        send(fd, "GET /after HTTP/1.1\r\nhost: x\r\n\r\n");
        // The handler echoes the method and target, so "GET /after" marks the answer to the second
        // request. An attempt that is refused may not bring it, and the wait is then limited to
        // five seconds.
        std::string answer = receive(fd, 5.0, [](std::string const& in) { return in.find("GET /after") != in.npos; });
        EXPECT_EQ(answer.find("/admin"), std::string::npos) << attempt;
        close(fd);
    }
    // The answers alone could miss a hidden request whose reply was not passed on, so the targets
    // that reached the handler are checked too.
    for (auto const& target : running.echo.seen()) EXPECT_EQ(target.find("/admin"), std::string::npos) << target;
    // With an empty list the loop above would check nothing and pass.
    EXPECT_FALSE(running.echo.seen().empty());
}
