// The heartbeats of a broker connection while the process's wall clock is set back or
// forward (the test steps it): the connection keeps sending them and keeps its broker,
// against the private broker of the fixture (heartbeat interval of a few seconds).
#include <gtest/gtest.h>

#include "fixture.h"
#include "openssl/library/library.h"
#include "steppedclock.h"
#include "transporttest.h"

namespace {

std::string value(char const* key) { return Testing::fixtureValue("rabbitmq", key); }

TEST(SteppedClock, HeartbeatsGoOnWhenTheWallClockIsSet) {
    if (value("port").empty()) GTEST_SKIP() << "no broker fixture";
    AMQP::openssl(Tavolen::OpenSSL::handle());
    std::string const address =
        "amqp://" + value("user") + ":" + value("password") + "@" + value("host") + ":" + value("port") + "/";
    double const interval = std::stod(value("heartbeat"));
    for (double step : {-3600.0, -30.0, 10.0, 3600.0}) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        Testing::TestLoop loop;
        Testing::Recorder handler(loop.loop());
        AMQP::TcpConnection connection(&handler, AMQP::Address(address));
        ASSERT_TRUE(loop.runUntil([&] { return handler.ready; })) << handler.error;
        Testing::SteppedClock::step(step);
        // longer than the broker waits for a silent client, and than this side waits
        // for a silent broker
        loop.runFor(3 * interval + 2);
        Testing::SteppedClock::step(-step);
        EXPECT_EQ(handler.error, "");
        EXPECT_TRUE(connection.ready());
        connection.close(true);
        loop.runUntil([&] { return handler.detached; });
    }
}

} // namespace
