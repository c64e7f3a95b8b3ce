#pragma once
#include "base/event/watchers.h"
#include "network/tcp/buffer.h"
#include "network/tcp/tcpwatcher.h"

namespace Tavolen::Network {

class TcpConnectWatcher;

// The watcher of a plain connection: reads everything that arrives into the
// input buffer and hands it to the handler, sends output directly and queues
// what the kernel does not take, and closes gracefully after the output drained.
class TcpActiveWatcher : public TcpWatcher, public Event::IoHandler {
public:
    // takes over the output that the connect watcher queued, when given; starts
    // watching when a loop is given
    TcpActiveWatcher(Event::Loop* loop, TcpSocket* socket, TcpConnectWatcher* connect = nullptr);
    ~TcpActiveWatcher() override;

    bool detach() override;
    bool attach(Event::Loop* loop) override;
    bool close() override;
    bool tlsStartable() const override;
    std::size_t write(void const* data, std::size_t size, bool buffered) override;
    std::size_t write(iovec const* slices, int count, bool buffered) override;
    std::size_t buffer(void const* data, std::size_t size) override;
    std::size_t buffer(iovec const* slices, int count, std::size_t skip) override;
    bool wait() override;
    void report() override;
    bool flush() override;
    std::size_t pending() const override { return output_.size(); }

    void onReadable(int fd) override;
    void onWritable(int fd) override;

protected:
    // read only, or read and write
    void interest(bool write);

    Event::Loop* loop_ = nullptr;
    Event::IoWatcher io_;
    Buffer output_;
    Buffer input_;
    bool closing_ = false;
};

} // namespace Tavolen::Network
