#pragma once
#include <cstddef>
#include <string>
#include "network/tcp/tcphandler.h"

namespace Tavolen::Network {

// A handler for line-oriented protocols: cuts the input at LF and hands each
// line, without its line end (the LF and every CR before it), to onLine. The
// application answers how many bytes of the line it consumed: the line length
// finishes the line (its line end included); less stops delivery, removes that
// many bytes and keeps the rest until more data arrives or the owner calls
// report() on the socket. Delivery also stops when the socket is moved to
// another object or loop, or when its input buffer is destroyed (TLS started)
// during onLine.
class TcpLineHandler : public TcpHandler {
public:
    // maximum: bytes that may wait without an LF before onOverflow
    explicit TcpLineHandler(std::size_t maximum = 10240) : maximum_(maximum) {}

    void onData(TcpSocket* socket, Buffer* buffer) override;
    // counts moves; an override calls this one too
    void onMoved(TcpSocket* from, TcpSocket* to) override;

    // One line; the text is NUL-terminated inside the input buffer and valid
    // only during the call. Returns the bytes consumed (at most length). The
    // default calls the string form.
    virtual std::size_t onLine(TcpSocket* socket, char const* text, std::size_t length);
    virtual std::size_t onLine(TcpSocket* socket, std::string const& line);
    // the input holds more than the maximum without an LF
    virtual void onOverflow(TcpSocket* socket, Buffer* buffer) {
        (void)socket;
        (void)buffer;
    }

    std::size_t maximum() const { return maximum_; }

private:
    std::size_t maximum_;
    unsigned long moved_ = 0;
};

} // namespace Tavolen::Network
