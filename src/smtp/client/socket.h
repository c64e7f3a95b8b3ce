#pragma once
// The last stage of the content chain of an outgoing connection. Pieces are gathered
// and go to the socket in one vectored write: small or passing pieces are copied into a
// buffer, large persistent ones are referred to where they are (they stay valid while
// the chain's end lives). A non-persistent large piece, a full buffer or too many
// pieces write what is gathered at once. When a watcher asked for the raw content it
// keeps a copy and sends it as one "sent" event at the end. The buffer is the thread's
// own, taken for the life of the stage and given back (when it did not grow large), so
// a message allocates none.
#include <cstdint>
#include <string>
#include <sys/uio.h>
#include "mime/filter/result.h"

namespace Tavolen::Network {
class TcpSocket;
}
namespace Web {
class Spies;
}

namespace Smtp {

class Socket : public Tavolen::Filter::Result {
public:
    static constexpr std::size_t threshold = 4096;
    // pieces gathered before a write
    static constexpr int slices = 64;

    // the watchers may be null
    Socket(Tavolen::Network::TcpSocket* socket, Web::Spies* spies);
    // writes what is gathered; sends the copy to the watchers that want it
    ~Socket() override;

    using Result::append;
    std::size_t append(char const* data, std::size_t size, bool stable) override;

    // every byte the stage took
    std::uint64_t bytes() const { return bytes_; }
    // bytes that went (or go) to the socket without the buffer
    std::uint64_t direct() const { return direct_; }
    // bytes copied into the buffer and not yet written
    std::size_t pending() const { return buffer_.size(); }

private:
    // writes the gathered pieces, and the one given (which is not kept) after them
    void drain(char const* data = nullptr, std::size_t size = 0);

    Tavolen::Network::TcpSocket* socket_;
    Web::Spies* spies_;
    bool copy_;
    std::string copied_;
    std::string buffer_;
    // the gathered pieces: a null base marks a range of the buffer, which starts at the
    // piece's entry of `offsets_` and is resolved at the write (the buffer may move)
    iovec pieces_[slices + 1];
    std::size_t offsets_[slices + 1];
    int count_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t direct_ = 0;
};

} // namespace Smtp
