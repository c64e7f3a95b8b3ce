// Prints a TCP port on 127.0.0.1 that is free at this moment (the fixture scripts
// use it to give each private server its own port); see freeport.h.
#include <cstdio>
#include "freeport.h"

int main() {
    int port = Testing::freePort();
    if (port == 0) return 1;
    std::printf("%d\n", port);
    return 0;
}
