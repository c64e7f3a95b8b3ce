// A tiny blocking echo server on 127.0.0.1: the example server of the fixture pattern.
// Usage: pv-echo-server <port>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <thread>

// Sends back whatever each client writes, with one detached thread per connection, until the
// process is ended. It exits with 2 on a wrong argument count and 1 when the port cannot be bound.
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Allows a quick restart on the same port while old connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
        std::perror("echo server");
        return 1;
    }
    for (;;) {
        int client = accept(fd, nullptr, nullptr);
        if (client < 0) continue;
        // The descriptor is captured by value, since the loop goes on to the next client; the
        // thread closes it.
        std::thread([client] {
            char buffer[4096];
            ssize_t n;
            while ((n = read(client, buffer, sizeof buffer)) > 0) {
                if (write(client, buffer, static_cast<size_t>(n)) != n) break;
            }
            close(client);
        }).detach();
    }
}
