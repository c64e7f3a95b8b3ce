#pragma once
// A TCP port on 127.0.0.1 that is free at this moment, for a private server that a test
// or a fixture script starts.
//
// The port is chosen at random outside the kernel's range of ephemeral ports: a private
// server takes a while to start, and a port from that range could meanwhile become the
// local port of some outgoing connection (a broker that then failed with "address in
// use" was seen with many tests starting at once, and a test's web server likewise).
// Only when no such range is left does the kernel choose.
//
// A port given out is also reserved until the process ends, against every process that
// chooses ports here (tests, and the fixture scripts through pv-freeport): a lock on the
// port's byte of one shared file. Two tests starting at once could otherwise pick the
// same port before either had bound it, and one of them then talked to the other's
// server (a proxy that failed to bind while another test's server answered on its port).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

namespace Testing {

// binds 127.0.0.1:port (0: the kernel's choice) and gives the port bound, or 0
inline int bindablePort(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    int result = 0;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        result = ntohs(address.sin_port);
    close(fd);
    return result;
}

// the file whose bytes stand for ports; the same for every user of the machine
inline char const* portLocks() { return "/tmp/postvane-test-ports.lock"; }

// this process's own descriptor of that file (-1: it cannot be opened), opened at the
// first call. A forked child opens one of its own: the locks are the open file's, so
// through the parent's it would share them and see none of the parent's as taken.
// Called under reservePort's lock, or while the process has one thread.
inline int portLockFile() {
    static int fd = -1;
    static pid_t owner = 0;
    if (owner != ::getpid()) {
        owner = ::getpid();
        fd = ::open(portLocks(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) ::fchmod(fd, 0666); // whoever made it first, every user may lock in it
    }
    return fd;
}

// whether the port was not reserved yet, by this process or another; reserves it if so.
// Without the shared file (it cannot be opened), only this process's own are known.
inline bool reservePort(int port) {
    static std::mutex mutex;
    static std::set<int> mine;
    std::lock_guard<std::mutex> lock(mutex);
    int const fd = portLockFile();
    if (mine.count(port) != 0) return false;
    if (fd >= 0) {
        // a lock of the open file: it ends when the last descriptor of it is closed
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = port;
        range.l_len = 1;
        if (::fcntl(fd, F_OFD_SETLK, &range) != 0) return false;
    }
    mine.insert(port);
    return true;
}

// the port, or 0 when none can be bound
inline int freePort() {
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    // below the ephemeral range, above the usual services' ports; else above the range
    int first = 10000, last = low - 1;
    if (last - first < 1000) {
        first = high + 1;
        last = 65535;
    }
    if (last - first >= 1000) {
        std::random_device seed;
        std::mt19937 random(seed());
        std::uniform_int_distribution<int> pick(first, last);
        for (int attempt = 0; attempt < 200; ++attempt) {
            int const wanted = pick(random);
            // browsers refuse to load pages from 10080 (a port of their restricted list),
            // so a browser test given it fails
            if (wanted == 10080) continue;
            if (bindablePort(wanted) == wanted && reservePort(wanted)) return wanted;
        }
    }
    for (int attempt = 0; attempt < 20; ++attempt) {
        int const port = bindablePort(0);
        if (port == 0 || reservePort(port)) return port;
    }
    return 0;
}

} // namespace Testing
