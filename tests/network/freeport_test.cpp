// The free ports tests and fixture scripts choose: reserved against other processes
// until the process that chose one ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include "../support/freeport.h"
#include "fixture.h"

TEST(FreePort, ReservedUntilTheProcessThatChoseItEnds) {
    // this process has its descriptor of the shared file already, as after other tests
    // here: the child's reservations are still its own
    ASSERT_TRUE(Testing::reservePort(Testing::bindablePort(0)));
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int port = Testing::freePort();
        (void)!write(ready[1], &port, sizeof port);
        char c;
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    int port = 0;
    ASSERT_EQ(read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ASSERT_NE(port, 0);
    // bindable, and yet not ours while the other process lives
    EXPECT_EQ(Testing::bindablePort(port), port);
    EXPECT_FALSE(Testing::reservePort(port));
    (void)!write(done[1], "x", 1);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_TRUE(Testing::reservePort(port));
    // and a port is given once in a process
    EXPECT_FALSE(Testing::reservePort(port));
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// the fixture scripts' tool: its port stays reserved after it ends (the server the script
// starts binds it later), and none of its caller's descriptors is kept open meanwhile
TEST(FreePort, TheScriptsToolKeepsThePortAndNoPipeOfItsCaller) {
    int pipe_[2];
    ASSERT_EQ(pipe(pipe_), 0); // inherited by the tool, as a test's pipes to its peers are
    int status = -1;
    std::string printed = Testing::capture(BUILD_DIR "/tests/support/pv-freeport", &status);
    ASSERT_EQ(status, 0) << printed;
    int port = std::stoi(printed);
    EXPECT_FALSE(Testing::reservePort(port));
    close(pipe_[1]);
    pollfd end{pipe_[0], POLLIN, 0};
    ASSERT_EQ(poll(&end, 1, 10000), 1) << "the pipe is still held";
    char c;
    EXPECT_EQ(read(pipe_[0], &c, 1), 0);
    close(pipe_[0]);
}
