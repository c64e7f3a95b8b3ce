#include "base/toolbox/random.h"
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

namespace Tavolen::Toolbox {

int32_t Random::rand() {
    thread_local std::random_device device("default");
    thread_local std::mt19937 twister(device());
    return static_cast<int32_t>(twister() % 2147483647u);
}

namespace {
// the character device, for kernels without the system call
bool fromDevice(unsigned char* bytes, size_t size) {
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return done == size;
}
} // namespace

void SecureRandom::fill(void* buffer, size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::getrandom(bytes + done, size - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOSYS && fromDevice(bytes + done, size - done)) return;
        int error = n < 0 ? errno : EIO;
        throw std::runtime_error(std::string("No random bytes from the kernel: ") + std::strerror(error));
    }
}

uint32_t SecureRandom::number() {
    uint32_t value;
    fill(&value, sizeof value);
    return value;
}

} // namespace Tavolen::Toolbox
