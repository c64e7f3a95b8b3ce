#pragma once
#include <cstddef>

struct iovec;

namespace Tavolen::Event {
class Loop;
}

namespace Tavolen::Network {

class TcpSocket;

// The state of a TcpSocket: the one object that does its I/O (connecting,
// connected, listening, TLS). The socket forwards every data operation to it;
// the watcher reports events back through the socket's report calls, each of
// which may delete the watcher, so a watcher returns at once after one.
class TcpWatcher {
public:
    explicit TcpWatcher(TcpSocket* socket) : socket_(socket) {}
    TcpWatcher(TcpWatcher const&) = delete;
    TcpWatcher& operator=(TcpWatcher const&) = delete;
    virtual ~TcpWatcher() = default;

    // stops watching; the connection stays open
    virtual bool detach() { return false; }
    // watches on the loop
    virtual bool attach(Event::Loop* loop) {
        (void)loop;
        return false;
    }
    virtual bool close() { return false; }
    // no output pending and no close in progress
    virtual bool tlsStartable() const { return false; }
    // bytes taken
    virtual std::size_t write(void const* data, std::size_t size, bool buffered) {
        (void)data;
        (void)size;
        (void)buffered;
        return 0;
    }
    // the byte write for each slice in turn, until one is not taken whole
    virtual std::size_t write(iovec const* slices, int count, bool buffered);
    // queue bytes without trying to send them now
    virtual std::size_t buffer(void const* data, std::size_t size) {
        (void)data;
        (void)size;
        return 0;
    }
    // the byte buffer for the slices after the first skip bytes
    virtual std::size_t buffer(iovec const* slices, int count, std::size_t skip);
    // one onWritable when the socket can take more
    virtual bool wait() { return false; }
    // hands held input to the handler again
    virtual void report() {}
    // writes pending output synchronously (the socket was made blocking)
    virtual bool flush() { return false; }
    // bytes queued for sending
    virtual std::size_t pending() const { return 0; }

    TcpSocket* socket() const { return socket_; }
    // a moved socket points its watcher at the new object
    void socket(TcpSocket* socket) { socket_ = socket; }

protected:
    TcpSocket* socket_;
};

} // namespace Tavolen::Network
