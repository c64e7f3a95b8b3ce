#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "fixture.h"

// Shows the server fixture pattern: CTest started an echo server on a free
// loopback port before this test and stops it afterwards.
TEST(ServerFixture, EchoServerAnswers) {
    std::string port = Testing::fixtureValue("echo", "port");
    if (Testing::fixtureDir("echo").empty()) GTEST_SKIP() << "run through ctest to get the echo fixture";
    ASSERT_FALSE(port.empty());
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(write(fd, "hello", 5), 5);
    char buffer[5];
    ASSERT_EQ(read(fd, buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    close(fd);
}
