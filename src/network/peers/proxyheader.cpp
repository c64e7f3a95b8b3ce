#include "network/peers/proxyheader.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <time.h>
#include <unistd.h>
#include "network/peers/netaddress.h"
#include "network/tcp/tcpsocket.h"

namespace Tavolen::Network {

namespace {

[[noreturn]] void fail() { throw std::runtime_error(std::strerror(errno)); }

double monotonic() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Reads exactly size bytes unless the peer ends the connection or the deadline
// passes first; returns the bytes read. System errors throw.
std::size_t readFully(int fd, unsigned char* data, std::size_t size, double deadline) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t result = ::read(fd, data + done, size - done);
        if (result > 0) {
            done += std::size_t(result);
            continue;
        }
        if (result == 0) return done;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) fail();
        double left = deadline - monotonic();
        if (left <= 0) return done;
        pollfd waiting{fd, POLLIN, 0};
        int ready = ::poll(&waiting, 1, int(std::ceil(left * 1000)));
        if (ready < 0 && errno != EINTR) fail();
        if (ready == 0) return done;
    }
    return done;
}

constexpr unsigned char signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

std::size_t blocksize(int family) {
    switch (family) {
    case 1: return 12;
    case 2: return 36;
    case 3: return 216;
    default: return 0;
    }
}

} // namespace

SocketFlags::SocketFlags(int fd) : fd_(fd) {
    flags_ = original_ = ::fcntl(fd, F_GETFL);
    if (flags_ < 0) fail();
}

bool SocketFlags::nonblocking() const { return (flags_ & O_NONBLOCK) != 0; }

bool SocketFlags::nonblocking(bool value) {
    int flags = value ? (flags_ | O_NONBLOCK) : (flags_ & ~O_NONBLOCK);
    if (flags == flags_) return true;
    if (::fcntl(fd_, F_SETFL, flags) != 0) return false;
    flags_ = flags;
    return true;
}

bool TempSocketFlags::restore() {
    if (fd_ < 0 || flags_ == original_) return true;
    if (::fcntl(fd_, F_SETFL, original_) != 0) return false;
    flags_ = original_;
    return true;
}

TempSocketFlags::~TempSocketFlags() {
    int saved = errno;
    restore();
    errno = saved;
}

TrustedProxies::TrustedProxies(std::initializer_list<char const*> entries) {
    for (char const* entry : entries) add(entry);
}

void TrustedProxies::add(char const* entry) {
    std::string text(entry ? entry : "");
    std::string address = text;
    long bits = -1;
    if (auto slash = text.find('/'); slash != std::string::npos) {
        address = text.substr(0, slash);
        std::string digits = text.substr(slash + 1);
        char* end = nullptr;
        bits = digits.empty() ? -1 : std::strtol(digits.c_str(), &end, 10);
        if (digits.empty() || *end != '\0' || bits < 0) throw std::runtime_error("invalid proxy address");
    }
    try {
        DNS::Ip ip(address.c_str());
        long max = ip.version() == 4 ? 32 : 128;
        if (bits < 0) bits = max;
        if (bits > max) throw std::runtime_error("invalid proxy address");
        entries_.push_back(Entry{ip, unsigned(bits)});
    } catch (std::runtime_error const&) {
        throw std::runtime_error("invalid proxy address");
    }
}

bool TrustedProxies::contains(DNS::Ip const& address) const {
    for (auto const& entry : entries_) {
        if (entry.network.version() != address.version()) continue;
        unsigned char const* a = entry.network.data();
        unsigned char const* b = address.data();
        unsigned bits = entry.bits, i = 0;
        for (; bits >= 8; bits -= 8, ++i)
            if (a[i] != b[i]) break;
        if (bits >= 8) continue;
        if (bits == 0) return true;
        unsigned char mask = static_cast<unsigned char>(0xff << (8 - bits));
        if ((a[i] & mask) == (b[i] & mask)) return true;
    }
    return false;
}

ProxyHeader::ProxyHeader(TcpSocket const& socket, TrustedProxies const& trusted, double timeout) {
    read(socket.fd(), trusted, timeout);
}

ProxyHeader::ProxyHeader(int fd, TrustedProxies const& trusted, double timeout) { read(fd, trusted, timeout); }

void ProxyHeader::read(int fd, TrustedProxies const& trusted, double timeout) {
    // the real peer decides whether the header may name another client
    if (!trusted.contains(PeerAddress::initialize(fd).ip()))
        throw std::runtime_error("PROXY header not accepted from an untrusted peer");

    double deadline = monotonic() + timeout;
    // reads never block: they wait in poll, bounded by the deadline; the flags
    // go back as they were when this object leaves, on every path
    TempSocketFlags flags(fd);
    if (!flags.nonblocking(true)) fail();

    if (readFully(fd, fixed_, sizeof fixed_, deadline) < sizeof fixed_)
        throw std::runtime_error("HAProxy header is not available");

    // a wrong header is refused before anything more is read from the connection
    std::size_t block = blocksize(family());
    // a version 1 text line: its byte 13 reads as a family whose address block the line
    // does not hold, so it is reported as a short header (without reading on for it)
    if (std::memcmp(fixed_, "PROXY ", 6) == 0 && block > 0)
        throw std::runtime_error("HAProxy header was not available");
    if (std::memcmp(fixed_, signature, sizeof signature) != 0 || (fixed_[12] >> 4) != 2 || length() < block)
        throw std::runtime_error("HAProxy header is not correct");

    if (readFully(fd, block_, block, deadline) < block) throw std::runtime_error("HAProxy header was not available");

    std::size_t rest = length() - block;
    if (rest > 0) {
        tlvs_.reset(new unsigned char[rest]);
        if (readFully(fd, tlvs_.get(), rest, deadline) < rest)
            throw std::runtime_error("Haproxy value vector was malformed or incomplete");
        tlvsize_ = std::uint16_t(rest);
    }
    if (!flags.restore()) fail();
}

namespace {

DNS::Ip addressAt(int family, unsigned char const* bytes) {
    if (family == 1) {
        in_addr v4;
        std::memcpy(&v4, bytes, sizeof v4);
        return DNS::Ip(v4);
    }
    in6_addr v6;
    std::memcpy(&v6, bytes, sizeof v6);
    return DNS::Ip(v6);
}

} // namespace

DNS::Ip ProxyHeader::source() const {
    if (family() == 1 || family() == 2) return addressAt(family(), block_);
    return DNS::Ip("0.0.0.0");
}

DNS::Ip ProxyHeader::destination() const {
    if (family() == 1) return addressAt(1, block_ + 4);
    if (family() == 2) return addressAt(2, block_ + 16);
    return DNS::Ip("0.0.0.0");
}

std::uint16_t ProxyHeader::sourcePort() const {
    if (family() == 1) return std::uint16_t((block_[8] << 8) | block_[9]);
    if (family() == 2) return std::uint16_t((block_[32] << 8) | block_[33]);
    return 0;
}

std::uint16_t ProxyHeader::destinationPort() const {
    if (family() == 1) return std::uint16_t((block_[10] << 8) | block_[11]);
    if (family() == 2) return std::uint16_t((block_[34] << 8) | block_[35]);
    return 0;
}

bool ProxyHeader::secure() const {
    if (command() != 1) return false;
    // every step stays inside the area: an entry that runs past its end, or an
    // SSL entry without its client byte, ends the walk with false
    std::size_t offset = 0;
    while (offset + 3 <= tlvsize_) {
        unsigned type = tlvs_[offset];
        std::size_t size = (std::size_t(tlvs_[offset + 1]) << 8) | tlvs_[offset + 2];
        if (offset + 3 + size > tlvsize_) return false;
        if (type == 0x20) return size >= 1 && tlvs_[offset + 3] != 0;
        offset += 3 + size;
    }
    return false;
}

} // namespace Tavolen::Network
