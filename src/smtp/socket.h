#pragma once
// The last stage of the content chain of an outgoing connection: gathers small
// pieces into a buffer and writes large ones straight to the socket. When a watcher
// asked for the raw content it keeps a copy and sends it as one "sent" event at the
// end. The buffer is the thread's own, taken for the life of the stage and given back
// (when it did not grow large), so a message allocates none.
#include <cstdint>
#include <string>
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

    // the watchers may be null
    Socket(Tavolen::Network::TcpSocket* socket, Web::Spies* spies);
    // writes what is buffered; sends the copy to the watchers that want it
    ~Socket() override;

    using Result::append;
    std::size_t append(char const* data, std::size_t size, bool stable) override;

    // bytes that went to the socket without the buffer
    std::uint64_t direct() const { return direct_; }
    // bytes gathered and not yet written
    std::size_t pending() const { return buffer_.size(); }

private:
    void drain();

    Tavolen::Network::TcpSocket* socket_;
    Web::Spies* spies_;
    bool copy_;
    std::string copied_;
    std::string buffer_;
    std::uint64_t direct_ = 0;
};

} // namespace Smtp
