// Prints a TCP port on 127.0.0.1 that is free at this moment (the fixture scripts
// use it to give each private server its own port); see freeport.h.
//
// The port's reservation would end with this program, before the server the script
// starts has bound it (a broker takes seconds). A child of ours that only sleeps keeps
// it for a minute, with every descriptor but that file's closed: no caller waits for
// the end of a pipe it holds (a test's sink stops when its input ends). With
// PV_FREEPORT_KEEPERS naming a file, the child's process id is added to it as a line,
// so that the caller can end the keepers it caused when it ends itself.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include "freeport.h"

int main() {
    int port = Testing::freePort();
    if (port == 0) return 1;
    std::printf("%d\n", port);
    std::fflush(stdout);
    // the descriptor that holds the reservation (the child inherits it; one it opened
    // itself would hold nothing)
    int const keep = Testing::portLockFile();
    if (keep < 0) return 0;
    std::signal(SIGCHLD, SIG_IGN);
    pid_t child = fork();
    if (child == 0) {
        setsid();
        if (keep > 0) close_range(0, unsigned(keep) - 1, 0);
        close_range(unsigned(keep) + 1, ~0U, 0);
        sleep(60);
        _exit(0);
    }
    char const* keepers = std::getenv("PV_FREEPORT_KEEPERS");
    if (child > 0 && keepers && *keepers) {
        if (FILE* list = std::fopen(keepers, "a")) {
            std::fprintf(list, "%d\n", int(child));
            std::fclose(list);
        }
    }
    return 0;
}
