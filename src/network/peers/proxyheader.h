#pragma once
// The version 2 PROXY header that a load balancer sends at the start of each
// connection it passes on: the real client, the address it connected to, and
// whether it spoke TLS to the balancer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "dns/core/ip.h"

namespace Tavolen::Network {

class TcpSocket;

// The file status flags of a descriptor: those it has now and those it had when
// the object was made.
class SocketFlags {
public:
    // reads the flags (F_GETFL); throws std::runtime_error with the system's text
    explicit SocketFlags(int fd);
    virtual ~SocketFlags() = default;

    int fd() const { return fd_; }
    int flags() const { return flags_; }
    int original() const { return original_; }
    bool nonblocking() const;
    // switches O_NONBLOCK (F_SETFL); false with errno set when that fails
    bool nonblocking(bool value);

protected:
    int fd_;
    int flags_ = 0;
    int original_ = 0;
};

// Flags that are changed for a while: the destructor writes the earlier flags back
// when they differ from the current ones.
class TempSocketFlags : public SocketFlags {
public:
    using SocketFlags::SocketFlags;
    ~TempSocketFlags() override;
    // writes the earlier flags back now; false with errno set when that fails
    bool restore();
};

// The addresses that may send a PROXY header: single addresses and ranges in
// prefix form ("192.0.2.1", "10.0.0.0/8", "2001:db8::/32").
class TrustedProxies {
public:
    TrustedProxies() = default;
    TrustedProxies(std::initializer_list<char const*> entries);
    virtual ~TrustedProxies() = default;

    // throws std::runtime_error "invalid proxy address" for bad text
    void add(char const* entry);
    bool contains(DNS::Ip const& address) const;
    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        DNS::Ip network;
        unsigned bits;
    };
    std::vector<Entry> entries_;
};

class ProxyHeader {
public:
    // how long the header may take to arrive, in seconds
    static constexpr double defaultTimeout = 5.0;

    // Reads the header from a freshly accepted connection, byte by byte exactly as
    // far as the header goes, waiting at most the time-out for all of it. Only a
    // connection whose real peer is one of the trusted proxies may send one.
    // Throws std::runtime_error on any failure; the descriptor's flags are the
    // same afterwards as before, on every path.
    ProxyHeader(TcpSocket const& socket, TrustedProxies const& trusted, double timeout = defaultTimeout);
    ProxyHeader(int fd, TrustedProxies const& trusted, double timeout = defaultTimeout);
    virtual ~ProxyHeader() = default;

    // 0 LOCAL (the balancer's own connection: its ends apply), 1 PROXY
    int command() const { return fixed_[12] & 0x0f; }
    // 0 unspecified, 1 IPv4, 2 IPv6, 3 local socket
    int family() const { return fixed_[13] >> 4; }
    int protocol() const { return fixed_[13] & 0x0f; }
    // length of everything after the 16-byte fixed part
    std::size_t length() const { return (std::size_t(fixed_[14]) << 8) | fixed_[15]; }

    // the addresses of the block (0.0.0.0 and port 0 for other families)
    DNS::Ip source() const;
    DNS::Ip destination() const;
    std::uint16_t sourcePort() const;
    std::uint16_t destinationPort() const;

    // whether the client used TLS towards the balancer; false for a LOCAL header
    bool secure() const;

    // the TLV area
    unsigned char const* tlvs() const { return tlvs_.get(); }
    std::size_t tlvsize() const { return tlvsize_; }

private:
    void read(int fd, TrustedProxies const& trusted, double timeout);

    unsigned char fixed_[16] = {};
    unsigned char block_[216] = {};
    std::unique_ptr<unsigned char[]> tlvs_;
    std::uint16_t tlvsize_ = 0;
};

} // namespace Tavolen::Network
