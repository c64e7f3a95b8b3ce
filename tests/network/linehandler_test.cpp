/*
 * Checks how a line handler cuts buffered bytes into lines and what it does with the number of
 * bytes onLine reports as consumed. Lines records each line and replies from a script. The
 * LineSplitting tests call onData directly with their own buffer, so each step is immediate and
 * the rest left behind can be inspected. The LineSocket tests send over a loopback connection,
 * because there the socket is moved or its watcher replaced from within onLine, and delivery has
 * to stop at that line.
 */
#include <gtest/gtest.h>
#include "loopback.h"
#include "network/tcp/tcpactivewatcher.h"
#include "network/tcp/tcplinehandler.h"

using namespace Loopback;
using Tavolen::Event::ThreadLoop;
using Tavolen::Network::TcpActiveWatcher;
using Tavolen::Network::TcpLineHandler;

namespace {

// Collects lines; answers with a scripted consumption per line (default: all).
class Lines : public TcpLineHandler {
public:
    using TcpLineHandler::TcpLineHandler;
    std::vector<std::string> lines;
    std::vector<std::size_t> answers;    // consumed bytes per call, in order
    int overflows = 0;
    bool terminated = true;
    // Runs after the line is recorded and before the answer is returned, so it can change the
    // socket in the middle of a delivery.
    std::function<void(TcpSocket*)> during;

    std::size_t onLine(TcpSocket* socket, char const* text, std::size_t length) override {
        lines.emplace_back(text, length);
        // Reads the byte behind the line, which the handler must have set to NUL. One missing
        // terminator keeps the flag false.
        terminated = terminated && text[length] == '\0';
        if (during) during(socket);
        // The answer is picked by the number of recorded lines, so clearing lines starts the
        // script again at its first entry. Past its end each line is consumed whole.
        if (lines.size() <= answers.size()) return answers[lines.size() - 1];
        return length;
    }
    void onOverflow(TcpSocket*, Buffer*) override { ++overflows; }
};

std::string contents(Buffer const& buffer) {
    std::string out(buffer.size(), '\0');
    buffer.copyto(out.data());
    return out;
}

class LineSplitting : public ::testing::Test {
protected:
    // The socket is never connected; it is only passed on to the callbacks. What the handler does
    // not consume stays in the buffer for the next call.
    void feed(std::string const& data) {
        buffer.append(data.data(), data.size());
        handler.onData(&socket, &buffer);
    }
    ThreadLoop loop;
    Lines handler;
    TcpSocket socket{&loop, &handler};
    Buffer buffer;
};

using Strings = std::vector<std::string>;

} // namespace

TEST_F(LineSplitting, LineEndsAreStripped) {
    feed("EHLO x\r\n");
    EXPECT_EQ(buffer.size(), 0u);
    // Four lines: any CRs directly before the LF belong to the line end, so the second and third
    // come out empty.
    feed("plain\n\r\n\r\r\nboth\r\r\n");
    EXPECT_EQ(handler.lines, (Strings{"EHLO x", "plain", "", "", "both"}));
    EXPECT_TRUE(handler.terminated);
    EXPECT_EQ(buffer.size(), 0u);
}

TEST_F(LineSplitting, HalfLineWaitsForItsEnd) {
    feed("one\r\ntwo\r\nthr");
    EXPECT_EQ(handler.lines, (Strings{"one", "two"}));
    EXPECT_EQ(contents(buffer), "thr");
    feed("ee\r\n");
    EXPECT_EQ(handler.lines, (Strings{"one", "two", "three"}));
}

TEST_F(LineSplitting, PartialConsumptionKeepsTheRestWithItsLineEnd) {
    // Consuming less than the line ends the delivery, so "next" is not handed over.
    handler.answers = {0};
    feed("abcd\r\nnext\r\n");
    EXPECT_EQ(handler.lines, (Strings{"abcd"}));
    EXPECT_EQ(contents(buffer), "abcd\r\nnext\r\n");
    // One line is recorded already, so the repeated "abcd" gets the second answer. Its 2 bytes
    // remove "ab", and "cd" keeps its line end.
    handler.answers = {0, 2};
    handler.onData(&socket, &buffer);
    EXPECT_EQ(handler.lines, (Strings{"abcd", "abcd"}));
    EXPECT_EQ(contents(buffer), "cd\r\nnext\r\n");
    handler.answers.clear();
    handler.onData(&socket, &buffer);
    EXPECT_EQ(handler.lines, (Strings{"abcd", "abcd", "cd", "next"}));
    EXPECT_EQ(buffer.size(), 0u);
    // a CR CR LF end goes back whole
    handler.lines.clear();
    handler.answers = {1};
    feed("xy\r\r\n");
    EXPECT_EQ(contents(buffer), "y\r\r\n");
}

TEST_F(LineSplitting, OverflowOnlyPastTheMaximum) {
    // Exactly 10240 bytes without an LF are still allowed; one more reports the overflow. The
    // handler itself removes nothing, so all 10241 bytes are there when the LF arrives.
    feed(std::string(10240, 'a'));
    EXPECT_EQ(handler.overflows, 0);
    feed("b");
    EXPECT_EQ(handler.overflows, 1);
    EXPECT_TRUE(handler.lines.empty());
    EXPECT_EQ(buffer.size(), 10241u);
    // a long line with its LF is still delivered
    feed("\n");
    ASSERT_EQ(handler.lines.size(), 1u);
    EXPECT_EQ(handler.lines[0].size(), 10241u);
}

TEST_F(LineSplitting, LinesAcrossChunkBoundaries) {
    std::string text;
    Strings expected;
    for (int i = 0; i < 200; ++i) {
        // 7 and 300 share no factor, so the 200 lengths all differ, from 0 for an empty line to at
        // most 299.
        expected.push_back(pattern(std::size_t(i * 7 % 300)));
        text += expected.back() + "\r\n";
    }
    // arrive in odd pieces
    for (std::size_t at = 0; at < text.size(); at += 977) feed(text.substr(at, 977));
    EXPECT_EQ(handler.lines, expected);
    EXPECT_EQ(buffer.size(), 0u);
}

// Over a real connection: the owner moves the socket, or replaces its watcher
// (as starting TLS does), while a line is handed over.
class LineSocket : public ::testing::Test {
protected:
    void connect() {
        ASSERT_TRUE(client.connect(localhost(), server.port(), 2.0));
        // Both ends must be ready: the client's connect can complete before the server has taken
        // the connection in.
        ASSERT_TRUE(runner.until([&] { return clientEvents.count("connected") == 1 && server.clients.size() == 1; }));
    }
    ThreadLoop loop;
    Runner runner{&loop};
    Lines lines;
    Server server{&loop, &lines};
    Recorder clientEvents;
    TcpSocket client{&loop, &clientEvents};
};

TEST_F(LineSocket, MoveInsideOnLineStopsDelivery) {
    connect();
    std::unique_ptr<TcpSocket> owner;
    lines.during = [&](TcpSocket* socket) {
        // Only the first line moves the socket. When report() delivers the others, owner is set
        // and they pass normally.
        if (!owner) owner = std::make_unique<TcpSocket>(std::move(*socket));
    };
    client.write("one\r\ntwo\r\nthree\r\n", 17, true);
    ASSERT_TRUE(runner.until([&] { return !lines.lines.empty(); }));
    // Gives the loop time in which a wrongly continued delivery would show.
    runner.idle(0.05);
    EXPECT_EQ(lines.lines, (Strings{"one"}));
    // the new owner continues with the lines left in the buffer
    owner->report();
    EXPECT_EQ(lines.lines, (Strings{"one", "two", "three"}));
}

TEST_F(LineSocket, ReplacingTheWatcherInsideOnLineStopsDelivery) {
    connect();
    bool replaced = false;
    lines.during = [&](TcpSocket* socket) {
        if (replaced) return;
        // "hidden" travels in the same write as STARTTLS. It must not be handed over after the
        // switch, or plain text sent ahead would count as input of the new watcher.
        replaced = socket->install(std::make_unique<TcpActiveWatcher>(socket->loop(), socket));
    };
    client.write("STARTTLS\r\nhidden\r\n", 18, true);
    ASSERT_TRUE(runner.until([&] { return replaced; }));
    runner.idle(0.05);
    EXPECT_EQ(lines.lines, (Strings{"STARTTLS"}));
    // the new watcher reads what comes next
    client.write("after\r\n", 7, true);
    // Exactly two lines with "after" as the last show that "hidden" did not turn up with the new
    // data either.
    ASSERT_TRUE(runner.until([&] { return lines.lines.size() == 2; }));
    EXPECT_EQ(lines.lines.back(), "after");
}
