// The free ports tests and fixture scripts choose: reserved against other processes
// until the process that chose one ends.
#include <gtest/gtest.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include "../support/freeport.h"

TEST(FreePort, ReservedUntilTheProcessThatChoseItEnds) {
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
