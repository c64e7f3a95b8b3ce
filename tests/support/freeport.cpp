// Prints a TCP port on 127.0.0.1 that is free at this moment (the fixture scripts
// use it to give each private server its own port); see freeport.h.
//
// The port's reservation would end with this program, before the server the script
// starts has bound it (a broker takes seconds). A child of ours that only sleeps keeps
// it for a minute, with the standard streams closed so that no caller waits for it.
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include "freeport.h"

int main() {
    int port = Testing::freePort();
    if (port == 0) return 1;
    std::printf("%d\n", port);
    std::fflush(stdout);
    std::signal(SIGCHLD, SIG_IGN);
    if (fork() == 0) {
        setsid();
        int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
        if (null > 2) close(null);
        sleep(60);
        _exit(0);
    }
    return 0;
}
