#include "network/tcp/tcpwatcher.h"
#include <sys/uio.h>

namespace Tavolen::Network {

std::size_t TcpWatcher::write(iovec const* slices, int count, bool buffered) {
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) {
        std::size_t taken = write(slices[i].iov_base, slices[i].iov_len, buffered);
        total += taken;
        if (taken < slices[i].iov_len) break;
    }
    return total;
}

std::size_t TcpWatcher::buffer(iovec const* slices, int count, std::size_t skip) {
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) {
        std::size_t length = slices[i].iov_len;
        if (skip >= length) {
            skip -= length;
            continue;
        }
        total += buffer(static_cast<char const*>(slices[i].iov_base) + skip, length - skip);
        skip = 0;
    }
    return total;
}

} // namespace Tavolen::Network
