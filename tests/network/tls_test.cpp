// TLS on loopback sockets: both ends in process, and against openssl s_server and
// s_client, with certificates that the tlscerts fixture made.
#include <gtest/gtest.h>
#include <cerrno>
#include <csignal>
#include <ev.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include "../openssl/certs.h"
#include "../openssl/tlsa.h"
#include "loopback.h"
#include "network/peers/certificate.h"
#include "network/tcp/tcpsslwatcher.h"
#include "network/tcp/tls.h"
#include "openssl/tls/connection.h"
#include "openssl/library/functions.h"
#include "openssl/tls/sslcontext.h"

using namespace Loopback;
using Tavolen::Event::ThreadLoop;
using Tavolen::Network::TcpSslWatcher;
using Tavolen::OpenSSL::SslContext;
namespace OpenSSL = Tavolen::OpenSSL;

namespace {

// Tells the tests two things beyond the recorded events: the server name the client sent, and how
// often input was offered, whether or not it was consumed.
class TlsRecorder : public Recorder {
public:
    // Stays empty when the client sent no server name, which is what a start with a null host is
    // checked against.
    std::string sni;
    int dataCalls = 0;
    std::function<void(TcpSocket*)> whenSecured;

    void onSecured(TcpSocket* socket) override {
        events.push_back("secured");
        // Type 0 is the host_name entry of the server name extension. The result is null when no
        // name was sent, and otherwise points into memory owned by the TLS object, so it is copied
        // into sni.
        char const* name = OpenSSL::SSL_get_servername(socket->ssl(), 0);
        if (name) sni = name;
        if (whenSecured) whenSecured(socket);
    }
    // The count goes up before the base class decides whether to take the bytes, so a call that
    // leaves the buffer untouched is noticed too.
    void onData(TcpSocket* socket, Buffer* buffer) override {
        ++dataCalls;
        Recorder::onData(socket, buffer);
    }
};

// A plain loopback connection on a loop of its own, ready to be secured.
struct Link {
    // Waits for both ends, because a client can be connected in the kernel before the loop has
    // accepted it at the server, and peer() needs an entry in clients. The client's events are
    // then cleared, so that tests can compare the whole list with what TLS alone produced.
    Link() {
        EXPECT_TRUE(client.connect(localhost(), server.port(), 2.0));
        EXPECT_TRUE(runner.until([&] { return client.state() == TcpSocket::Connected && server.clients.size() == 1; }));
        clientEvents.events.clear();
    }
    TcpSocket& peer() { return *server.clients.front(); }
    // Gives null while the socket has a watcher of another type, so the tests use the result only
    // after a startTls that succeeded.
    TcpSslWatcher* watcher() { return dynamic_cast<TcpSslWatcher*>(client.watcher()); }

    // starts TLS at both ends and runs until both are secured or one ended; the
    // handshake time-out is generous, as a loaded machine under the sanitizers is slow
    bool secure(SslContext const& clientContext, char const* host, SslContext const& serverContext,
                double timeout = 10.0) {
        if (!peer().startTls(serverContext, timeout)) return false;
        if (!client.startTls(clientContext, timeout, host)) return false;
        // Ends as soon as the client has ended, even if the server has reported nothing, but a
        // server that ended alone does not stop it. The limit lies five seconds above the
        // handshake's own: with the default 10 the loop runs up to 15 seconds, so the time-out
        // under test can fire first.
        runner.until([&] {
            bool clientDone = clientEvents.count("secured") || clientEvents.ended();
            bool serverDone = serverEvents.count("secured") || serverEvents.ended();
            return (clientDone && serverDone) || clientEvents.ended();
        }, timeout + 5);
        // The result is the client's view alone. A client that was secured and then ended counts
        // as a failure, as does a second "secured".
        return clientEvents.count("secured") == 1 && !clientEvents.ended();
    }

    // Members are destroyed in reverse order, so the client goes before its recorder, the server
    // before its own, and the loop they all use goes last. Keep this order when adding members.
    ThreadLoop loop;
    Runner runner{&loop};
    TlsRecorder serverEvents;
    Server server{&loop, &serverEvents};
    TlsRecorder clientEvents;
    TcpSocket client{&loop, &clientEvents};
};

// Each certificate is paired with the same server.key, so a new certificate file must be issued
// for that key or the check below fails.
std::unique_ptr<SslContext> serverContext(std::string const& certificate = "server-chain.crt") {
    auto context =
        std::make_unique<SslContext>(Certs::path(certificate).c_str(), Certs::path("server.key").c_str());
    EXPECT_TRUE(context->check_private_key());
    // Sets the level explicitly, so that a stricter default in the system's OpenSSL configuration
    // does not decide whether the test certificates are accepted.
    context->set_security_level(1);
    return context;
}

// Without the CA file the context has no knowledge of the authority behind the test certificates,
// and verification is then expected to fail.
std::unique_ptr<SslContext> verifyingClient(bool withCa = true) {
    auto context = std::make_unique<SslContext>(SslContext::clientVerify);
    if (withCa) {
        EXPECT_EQ(context->set_CAfile(Certs::path("ca.crt").c_str()), 1);
    }
    return context;
}

// a port that was free a moment ago
std::uint16_t freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0 from the initializer, so the kernel picks an unused one.
    // The socket is closed before returning, because the server that is to use the port must bind
    // it itself.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::uint16_t port = portOf(fd);
    close(fd);
    return port;
}

// A command of the openssl tool, bounded by timeout(1), with its standard input
// and output (and errors) on pipes; ended when the object goes.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        // Running the command under timeout(1) ends it after 20 seconds even if the test process
        // dies before the destructor runs. This must come before argv is filled, as the insertion
        // moves the strings that argv points into.
        args.insert(args.begin(), {"timeout", "20"});
        // everything the child needs is made before the fork: it only execs or exits
        std::vector<char*> argv;
        // The pointers refer to the storage of the strings in args, which must not change from
        // here until the exec.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // Standard output and errors share one pipe, so readUntil finds a text whichever of
            // the two the tool prints it on.
            dup2(out[1], 2);
            // The child must not keep the write end of its own input: it would then never see end
            // of file when the parent closes its copy.
            close(in[1]);
            close(out[0]);
            execvp(argv[0], argv.data());
            // Reached only when the exec failed. _exit skips the exit handlers and the stdio
            // buffers copied from the parent, which exit() would run and flush a second time; 127
            // is the shell's status for a command that was not found.
            _exit(127);
        }
        // The parent gives up the child's ends. With out[1] still open here, the read in readUntil
        // could never return 0 after the child has gone.
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~Child() {
        // The signal goes to timeout(1), which passes it on to the command it runs. Waiting
        // afterwards reaps the process, so that none stays behind as a zombie.
        close(input_);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        close(output_);
    }
    void send(std::string const& text) { EXPECT_EQ(::write(input_, text.data(), text.size()), ssize_t(text.size())); }
    // what the command wrote, until the text appeared or the time ran out
    std::string readUntil(std::string const& text, double seconds, std::function<void()> between = {}) {
        double end = ev_time() + seconds;
        while (output.find(text) == std::string::npos && ev_time() < end) {
            pollfd p{output_, POLLIN, 0};
            // The wait is at most 10 ms, so that between keeps being called while the command is
            // silent. When the command has ended, poll reports the hang-up, read returns 0 and the
            // loop stops without waiting for the deadline.
            if (poll(&p, 1, 10) == 1) {
                char buffer[4096];
                ssize_t n = ::read(output_, buffer, sizeof buffer);
                if (n <= 0) break;
                output.append(buffer, std::size_t(n));
            }
            if (between) between();
        }
        return output;
    }
    std::string output;

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
};

} // namespace

TEST(Tls, ServerSeesTheServerNameAndAMegabyteEchoesIntact) {
    Link link;
    auto server = serverContext();
    SslContext client(SslContext::client);
    // the server echoes what it receives
    link.serverEvents.whenData = [](TcpSocket* socket, Buffer* buffer) {
        // Copies the input and then shrinks the buffer by the same amount, which marks it as
        // consumed. The echo is written with the flag that makes the socket accept all of it,
        // however slowly the client reads.
        std::string data(buffer->size(), '\0');
        buffer->copyto(data.data());
        buffer->shrink(data.size());
        EXPECT_EQ(socket->write(data.data(), data.size(), true), data.size());
    };
    ASSERT_TRUE(link.secure(client, "mail.example.test", *server));
    EXPECT_EQ(link.serverEvents.sni, "mail.example.test");
    EXPECT_NE(link.client.ssl(), nullptr);
    Tavolen::Network::Cipher cipher(&link.client);
    ASSERT_NE(cipher.name(), nullptr);
    EXPECT_TRUE(cipher.secure()) << cipher.name();
    // With TLS running, the socket no longer offers to start it.
    EXPECT_FALSE(link.client.tlsStartable());

    std::string data = pattern(1024 * 1024);
    EXPECT_EQ(link.client.write(data.data(), data.size(), true), data.size());
    // Waits for at least the expected size and then compares the whole, so surplus bytes fail as
    // well as missing ones. The comparison is inside EXPECT_TRUE because EXPECT_EQ would print
    // both megabytes on a mismatch.
    ASSERT_TRUE(link.runner.until([&] { return link.clientEvents.received.size() >= data.size(); }, 20));
    EXPECT_TRUE(link.clientEvents.received == data);
    EXPECT_FALSE(link.clientEvents.ended());
}

TEST(Tls, WritesBeforeTheHandshakeAndCloseDuringIt) {
    Link link;
    auto server = serverContext();
    SslContext client(SslContext::client);
    ASSERT_TRUE(link.peer().startTls(*server, 3.0));
    ASSERT_TRUE(link.client.startTls(client, 3.0, nullptr));
    // No handshake step has completed, so nothing can be sent yet: without the flag the write
    // takes 0 bytes, and with it the 5 bytes are queued until the connection is secured.
    EXPECT_EQ(link.client.write("early", 5, false), 0u);
    EXPECT_EQ(link.client.write("early", 5, true), 5u);
    EXPECT_EQ(link.client.write("", 0, true), 0u);
    // The close is accepted but carried out later: the handshake still completes and the queued
    // "early" is delivered first. From this call on, new writes take nothing and wait() is
    // refused.
    EXPECT_TRUE(link.client.close());
    EXPECT_EQ(link.client.write("late", 4, true), 0u);
    EXPECT_FALSE(link.client.wait());
    ASSERT_TRUE(link.runner.until([&] { return link.clientEvents.ended() && link.serverEvents.ended(); }));
    // The exact list shows that the handshake was finished before the close, and that the end was
    // reported once.
    EXPECT_EQ(link.clientEvents.events, (std::vector<std::string>{"secured", "closed"}));
    EXPECT_EQ(link.serverEvents.received, "early");
    // the close notification ends the peer's connection as lost
    EXPECT_EQ(link.serverEvents.events, (std::vector<std::string>{"secured", "lost"}));
    // The client was started with a null host, so it sent no server name.
    EXPECT_EQ(link.serverEvents.sni, "");
}

TEST(Tls, CloseNotifyOfThePeerGivesLostAndWaitReportsOnce) {
    Link link;
    auto server = serverContext();
    SslContext client(SslContext::client);
    ASSERT_TRUE(link.secure(client, "localhost", *server));
    // One wait() earns one "writable". The idle time after it gives a wrongly repeated report the
    // chance to show up before the count is checked again.
    EXPECT_TRUE(link.client.wait());
    ASSERT_TRUE(link.runner.until([&] { return link.clientEvents.count("writable") == 1; }));
    link.runner.idle(0.05);
    EXPECT_EQ(link.clientEvents.count("writable"), 1);

    // The data and the close are issued together, so the client must pass on "bye" before it acts
    // on the end. The side that called close hears "closed", the other side "lost".
    EXPECT_EQ(link.peer().write("bye", 3, true), 3u);
    EXPECT_TRUE(link.peer().close());
    ASSERT_TRUE(link.runner.until([&] { return link.clientEvents.ended() && link.serverEvents.ended(); }));
    EXPECT_EQ(link.serverEvents.count("closed"), 1);
    EXPECT_EQ(link.clientEvents.received, "bye");
    EXPECT_EQ(link.clientEvents.count("lost"), 1);
    EXPECT_EQ(link.clientEvents.fdInCallback, -1);
}

TEST(Tls, PeerThatNeverSpeaksTlsIsLostAfterTheTimeOut) {
    Link link;
    SslContext client(SslContext::client);
    double start = ev_time();
    // The server end never calls startTls, so the client's first message goes unanswered and only
    // the 0.3 second limit can end the wait.
    ASSERT_TRUE(link.client.startTls(client, 0.3, "localhost"));
    ASSERT_TRUE(link.runner.until([&] { return link.clientEvents.ended(); }, 5));
    double elapsed = ev_time() - start;
    EXPECT_EQ(link.clientEvents.events, (std::vector<std::string>{"lost"}));
    // The lower limit proves that the loss was not immediate, with 50 ms of allowance for timer
    // granularity; the upper one leaves room for a slow machine.
    EXPECT_GE(elapsed, 0.25);
    EXPECT_LT(elapsed, 2.0);
}

TEST(Tls, DetachAndAttachKeepTheDeadline) {
    Link link;
    SslContext client(SslContext::client);
    // detached for a second of the 1.5: a deadline started again at the attach would come
    // a second late, so the loss is expected well before that (a loaded machine's late
    // wake-up is not mistaken for it)
    ASSERT_TRUE(link.client.startTls(client, 1.5, "localhost"));
    // The deadline is read only once it is positive, so that the value saved here is the one that
    // is really running.
    ASSERT_TRUE(link.runner.until([&] { return link.watcher()->deadline() > 0; }));
    double deadline = link.watcher()->deadline();
    EXPECT_EQ(link.watcher()->state(), TcpSslWatcher::handshaking);
    ASSERT_TRUE(link.client.detach());
    link.runner.idle(1.0);
    EXPECT_TRUE(link.clientEvents.events.empty());

    ThreadLoop other;
    Runner otherRunner(&other);
    ASSERT_TRUE(link.client.attach(&other));
    // The deadline is an absolute time and must come through the detach and attach unchanged,
    // which is why two doubles can be compared exactly.
    EXPECT_EQ(link.watcher()->deadline(), deadline);
    ASSERT_TRUE(otherRunner.until([&] { return link.clientEvents.ended(); }, 5));
    // the deadline is on the monotonic clock
    double now = Tavolen::Event::Loop::monotonic();
    EXPECT_EQ(link.clientEvents.events, (std::vector<std::string>{"lost"}));
    // With the start at 0 the deadline is 1.5 and the loss is due then. A limit started afresh at
    // the attach, about 1.0, would end at 2.5, which is a second after the deadline and outside
    // the 0.9 allowed.
    EXPECT_GE(now, deadline - 0.05);
    EXPECT_LT(now, deadline + 0.9);
}

TEST(Tls, HalfARecordIsNeverReportedAsInput) {
    Link link;
    auto server = serverContext();
    SslContext client(SslContext::client);
    ASSERT_TRUE(link.secure(client, "localhost", *server, 2.0));
    link.runner.idle(0.05);  // session tickets and the like

    // the server's next records are written into a pair of our own and handed over
    // in pieces
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The peer's loop must let go of the connection first, since the test now uses its TLS object
    // directly.
    ASSERT_TRUE(link.peer().detach());
    ssl_st* ssl = link.peer().ssl();
    // Only the TLS object is redirected to the pair, while peer().fd() is still the TCP socket to
    // the client. Keys and record numbers remain those of the connection, so the client can
    // decrypt what is made here if it arrives complete and in the order it was written.
    ASSERT_EQ(OpenSSL::SSL_set_fd(ssl, pair[0]), 1);
    // Encrypts the text and returns the raw record bytes from the other end of the pair. A result
    // of more than 10 bytes is needed because the first piece sent below is 10 bytes long.
    auto record = [&](std::string const& text) {
        EXPECT_EQ(OpenSSL::SSL_write(ssl, text.data(), int(text.size())), int(text.size()));
        char buffer[1024];
        ssize_t n = ::read(pair[1], buffer, sizeof buffer);
        EXPECT_GT(n, 10);
        return std::string(buffer, n > 0 ? std::size_t(n) : 0);
    };
    std::string hello = record("hello");
    // A record starts with a header of 5 bytes, so 10 bytes are the header and 5 bytes of the
    // body: the client knows how much is to come but has nothing it can decrypt.
    ASSERT_EQ(::send(link.peer().fd(), hello.data(), 10, MSG_NOSIGNAL), 10);
    ASSERT_TRUE(link.runner.until([&] { return link.watcher()->state() == TcpSslWatcher::reading; }));
    EXPECT_GT(link.watcher()->deadline(), 0);
    // The recorder would now leave input alone, and a report is asked for explicitly. The count of
    // calls must still be 0, because half a record is not input for the handler.
    link.clientEvents.consume = false;
    link.client.report();
    EXPECT_EQ(link.clientEvents.dataCalls, 0);

    link.clientEvents.consume = true;
    ASSERT_EQ(::send(link.peer().fd(), hello.data() + 10, hello.size() - 10, MSG_NOSIGNAL),
              ssize_t(hello.size() - 10));
    ASSERT_TRUE(link.runner.until([&] { return !link.clientEvents.received.empty(); }));
    EXPECT_EQ(link.clientEvents.received, "hello");

    // the rest of a record that never comes: lost after the time-out
    std::string more = record("more");
    // This time the piece is the header and 2 bytes of the body. The loss is waited for up to 10
    // seconds, well above the 2 seconds given to secure.
    ASSERT_EQ(::send(link.peer().fd(), more.data(), 7, MSG_NOSIGNAL), 7);
    ASSERT_TRUE(link.runner.until([&] { return link.clientEvents.ended(); }, 10));
    EXPECT_EQ(link.clientEvents.count("lost"), 1);
    EXPECT_EQ(link.clientEvents.received, "hello");
    // SSL_set_fd does not hand over ownership of the descriptor, so the test closes both ends of
    // the pair itself.
    close(pair[0]);
    close(pair[1]);
}

TEST(Tls, HardFailureInsideWriteOrBufferIsReportedOnceFromTheLoop) {
    // Both ways of sending go through the same steps, each on a fresh connection, as the failure
    // ends it.
    for (bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffer" : "write");
        Link link;
        auto server = serverContext();
        SslContext client(SslContext::client);
        ASSERT_TRUE(link.secure(client, "localhost", *server));
        link.runner.idle(0.05);
        link.clientEvents.events.clear();
        // the peer stays connected and silent; this side can no longer send
        ASSERT_TRUE(link.peer().detach());
        // Shuts the sending side on the bare descriptor, without the socket object knowing. Its
        // next send fails at once, while the detached peer does not react to the end of file, so
        // the loss can come only from the failed send.
        ASSERT_EQ(::shutdown(link.client.fd(), SHUT_WR), 0);
        std::string data = pattern(64 * 1024);
        std::size_t taken = buffered ? link.client.buffer(data.data(), data.size())
                                     : link.client.write(data.data(), data.size(), true);
        EXPECT_EQ(taken, 0u);
        EXPECT_TRUE(link.clientEvents.events.empty()) << "never from inside the call";
        // The failure already counts before it is reported: even a write with the flag takes
        // nothing, and there is no point in waiting for room.
        EXPECT_EQ(link.client.write("x", 1, true), 0u);
        EXPECT_FALSE(link.client.wait());
        ASSERT_TRUE(link.runner.until([&] { return link.clientEvents.ended(); }, 2));
        // The extra run of the loop would bring out a second report, which the exact list below
        // would show.
        link.runner.idle(0.05);
        EXPECT_EQ(link.clientEvents.events, (std::vector<std::string>{"lost"}));
    }
}

TEST(Tls, VerifyingClients) {
    // host is the name the client asks for and, when verifying, the name the certificate must
    // carry. withCa matters only for verifying clients. The wildcard rows show that the wildcard
    // stands for exactly one label: it covers a.example.test, but neither a.b.example.test nor
    // example.test.
    struct Case {
        char const* certificate;
        bool verifying, withCa;
        char const* host;
        bool secured;
    } cases[] = {
        {"server-chain.crt", true, true, "localhost", true},
        {"server-chain.crt", true, true, "mail.example.test", true},
        {"server-chain.crt", true, true, "other.example.test", false},
        {"server-chain.crt", true, false, "localhost", false},
        {"expired.crt", true, true, "localhost", false},
        {"wildcard.crt", true, true, "a.example.test", true},
        {"wildcard.crt", true, true, "a.b.example.test", false},
        {"wildcard.crt", true, true, "example.test", false},
        // opportunistic clients complete with any certificate
        {"expired.crt", false, false, "other.example.test", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.certificate) + " " + c.host);
        Link link;
        auto server = serverContext(c.certificate);
        auto client = c.verifying ? verifyingClient(c.withCa) : std::make_unique<SslContext>(SslContext::client);
        EXPECT_EQ(link.secure(*client, c.host, *server), c.secured);
        // A rejected certificate shows as a plain loss, with no "secured" before it.
        if (!c.secured) {
            EXPECT_EQ(link.clientEvents.events, (std::vector<std::string>{"lost"}));
        }
    }
    // a verifying client without a name to check does not start
    Link link;
    auto client = verifyingClient();
    // The refused start must leave the connection as it was: the text written next arrives
    // readable at a server that never started TLS.
    EXPECT_FALSE(link.client.startTls(*client, 1.0, nullptr));
    EXPECT_EQ(link.client.write("plain", 5, true), 5u);
    ASSERT_TRUE(link.runner.until([&] { return link.serverEvents.received == "plain"; }));
}

TEST(Tls, DaneWithTheServersKeyDigest) {
    // The file holds the digest as hexadecimal text, so its 64 digits become the 32 bytes that a
    // SHA-256 record must have.
    std::string digest = Certs::fromHex(Certs::read("server.spki.sha256"));
    ASSERT_EQ(digest.size(), 32u);
    std::string wrong = digest;
    // Exclusive-or with a value other than 0 always changes the byte, so the digest is certain to
    // be wrong while its length stays valid.
    wrong[0] = char(wrong[0] ^ 0x55);
    struct Case {
        std::string data;
        bool secured;
    } cases[] = {{digest, true}, {wrong, false}};
    for (auto const& c : cases) {
        Link link;
        auto server = serverContext();
        SslContext client(SslContext::clientDane);
        // The numbers 3, 1, 1 mean: match the server's own certificate, by its public key, as a
        // SHA-256 digest. No CA file is set in this client, so the digest alone decides.
        OpenSSL::TlsaList records{{3, 1, 1, c.data}};
        ASSERT_TRUE(link.peer().startTls(*server, 3.0));
        ASSERT_TRUE(link.client.startTls(client, 3.0, records, "mail.example.test", "mail.example.test"));
        ASSERT_TRUE(link.runner.until([&] { return link.clientEvents.count("secured") || link.clientEvents.ended(); }));
        EXPECT_EQ(link.clientEvents.count("secured") == 1, c.secured);
        EXPECT_EQ(link.clientEvents.ended(), !c.secured);
    }
}

// Records of a lookup: DANE rests only on an authenticated answer. Records of an
// answer without the authenticated-data bit are not offered, so a wrong digest in
// them neither authenticates the server nor stops the handshake.
TEST(Tls, DaneWithTheRecordsOfALookup) {
    std::string digest = Certs::fromHex(Certs::read("server.spki.sha256"));
    ASSERT_EQ(digest.size(), 32u);
    std::string wrong = digest;
    wrong[0] = char(wrong[0] ^ 0x55);
    // The third row is the telling one: a wrong digest from an answer that was not authenticated
    // still gives a secured connection, but dane is false, as the certificate was not verified by
    // it.
    struct Case {
        std::string data;
        bool authenticated, secured, dane;
    } cases[] = {{digest, true, true, true}, {wrong, true, false, true}, {wrong, false, true, false}};
    for (auto const& c : cases) {
        Link link;
        auto server = serverContext();
        SslContext client(SslContext::clientDane);
        auto records = TlsaAnswers::records({{3, 1, 1, c.data}}, c.authenticated);
        ASSERT_TRUE(link.peer().startTls(*server, 3.0));
        ASSERT_TRUE(link.client.startTls(client, 3.0, records, "mail.example.test", "mail.example.test"));
        ASSERT_TRUE(link.runner.until([&] { return link.clientEvents.count("secured") || link.clientEvents.ended(); }));
        EXPECT_EQ(link.clientEvents.count("secured") == 1, c.secured) << c.authenticated;
        EXPECT_EQ(link.clientEvents.ended(), !c.secured) << c.authenticated;
        // the server's certificate counts as verified only through DANE
        if (c.secured) {
            // A verification result of 0 is OpenSSL's code for a verified certificate.
            EXPECT_EQ(Tavolen::Network::Certificate(&link.client).verification() == 0, c.dane);
        }
    }
}

TEST(Tls, ClientAgainstOpensslServer) {
    std::uint16_t port = freePort();
    // With -rev the server sends each line back reversed, and -naccept 1 makes it exit after one
    // connection.
    Child server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                  Certs::path("server.crt"), "-key", Certs::path("server.key"), "-naccept", "1", "-rev"});
    // s_server prints ACCEPT once it is listening; a connection attempted earlier would be
    // refused.
    ASSERT_NE(server.readUntil("ACCEPT", 10).find("ACCEPT"), std::string::npos) << server.output;

    ThreadLoop loop;
    Runner runner(&loop);
    TlsRecorder events;
    TcpSocket client(&loop, &events);
    ASSERT_TRUE(client.connect(localhost(), port, 2.0));
    ASSERT_TRUE(runner.until([&] { return client.state() == TcpSocket::Connected || events.ended(); }));
    auto context = verifyingClient();
    ASSERT_TRUE(client.startTls(*context, 5.0, "localhost"));
    ASSERT_TRUE(runner.until([&] { return events.count("secured") || events.ended(); }, 10));
    ASSERT_EQ(events.count("secured"), 1) << server.output;
    // The newline is needed, since the server reverses whole lines: "hello" comes back as "olleh"
    // with the newline still at the end.
    EXPECT_EQ(client.write("hello\n", 6, true), 6u);
    ASSERT_TRUE(runner.until([&] { return events.received.find('\n') != std::string::npos || events.ended(); }, 10));
    EXPECT_EQ(events.received, "olleh\n");
    EXPECT_TRUE(client.close());
    ASSERT_TRUE(runner.until([&] { return events.ended(); }, 10));
    EXPECT_EQ(events.count("closed"), 1);
}

TEST(Tls, ServerAgainstOpensslClient) {
    // each accepted connection starts TLS at once, before anything is read
    struct TlsServer : Server {
        using Server::Server;
        // The base class has to run first, as it puts the new socket at the end of clients, where
        // the next line finds it.
        void onConnect(TcpSocket* socket) override {
            Server::onConnect(socket);
            EXPECT_TRUE(clients.back()->startTls(*context, 5.0));
        }
        SslContext* context = nullptr;
    };
    ThreadLoop loop;
    Runner runner(&loop);
    TlsRecorder events;
    TlsServer server(&loop, &events);
    auto context = serverContext();
    // Must be set before the loop first runs, because onConnect dereferences the pointer on the
    // first connection.
    server.context = context.get();
    // the server answers "ping" with "pong" and closes
    events.whenData = [&](TcpSocket* socket, Buffer* buffer) {
        std::string data(buffer->size(), '\0');
        buffer->copyto(data.data());
        // Input is collected across calls, so "ping" is recognised even if it arrives in pieces.
        events.received += data;
        buffer->shrink(data.size());
        if (events.received.find("ping\n") != std::string::npos) {
            socket->write("pong\n", 5, true);
            // Closing right after the write must not cost the answer: the client is expected to
            // read "pong" all the same.
            socket->close();
        }
    };
    // Without -verify_return_error s_client would carry on after a failed verification, and the
    // test would prove nothing about the certificate. -quiet keeps the session details out of the
    // output.
    Child client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.port()), "-servername",
                  "mail.example.test", "-CAfile", Certs::path("ca.crt"), "-verify_return_error", "-verify_hostname",
                  "mail.example.test", "-quiet"});
    ASSERT_TRUE(runner.until([&] { return server.clients.size() == 1; }, 10));
    ASSERT_TRUE(runner.until([&] { return events.count("secured") || events.ended(); }, 10));
    ASSERT_EQ(events.count("secured"), 1);
    EXPECT_EQ(events.sni, "mail.example.test");
    client.send("ping\n");
    // The server runs on this same thread, so it can answer only if the loop is run between the
    // reads. The condition that is never true makes each turn last its full 10 ms.
    std::string out = client.readUntil("pong", 10, [&] { runner.until([] { return false; }, 0.01); });
    EXPECT_NE(out.find("pong"), std::string::npos) << out;
    ASSERT_TRUE(runner.until([&] { return events.ended(); }, 10));
    EXPECT_EQ(events.count("closed"), 1);
}
