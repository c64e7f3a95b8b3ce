// A TLS library that lacks a function fails the connection with a message; nothing
// is thrown into the event loop. One library per process: the bindings last.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "transporttest.h"
#include "tools.h"

namespace {

using Strings = std::vector<std::string>;

TEST(TlsMissing, FailsTheConnection) {
    char const* path = std::getenv("PV_TLS_STUB");
    char const* expected = std::getenv("PV_TLS_ERROR");
    if (!path || !expected) POSTVANE_SETTING_ABSENT("run through CTest");
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    AMQP::openssl(library);

    Testing::ScriptedPeer peer; // listens; the handshake never gets that far
    Testing::TestLoop loop;
    Testing::Recorder handler(loop.loop());
    AMQP::TcpConnection connection(&handler, AMQP::Address("amqps://127.0.0.1:" + std::to_string(peer.port())));
    ASSERT_TRUE(loop.runUntil([&] { return handler.detached; }, 5));
    EXPECT_EQ(handler.error, expected);
    EXPECT_TRUE(connection.closed());
    loop.runFor(0.1);
}

} // namespace
