#include "network/tcp/tcplinehandler.h"
#include <algorithm>
#include "base/event/watchable.h"
#include "network/tcp/buffer.h"
#include "network/tcp/tcpsocket.h"

namespace Tavolen::Network {

void TcpLineHandler::onMoved(TcpSocket* from, TcpSocket* to) {
    (void)from;
    (void)to;
    ++moved_;
}

std::size_t TcpLineHandler::onLine(TcpSocket* socket, char const* text, std::size_t length) {
    return onLine(socket, std::string(text, length));
}

std::size_t TcpLineHandler::onLine(TcpSocket* socket, std::string const& line) {
    (void)socket;
    (void)line;
    return 0;
}

void TcpLineHandler::onData(TcpSocket* socket, Buffer* buffer) {
    Event::Monitor monitor(buffer);
    Event::Loop* loop = socket->loop();
    unsigned long moved = moved_;
    while (buffer->size()) {
        std::size_t lf = buffer->find('\n');
        if (lf == Buffer::npos) {
            if (buffer->size() > maximum_) onOverflow(socket, buffer);
            return;
        }
        char* block = buffer->buffer(0, lf + 1);
        if (!block) return;
        // strip the line end, remembering how many CRs stood before the LF
        std::size_t length = lf;
        block[length] = '\0';
        while (length > 0 && block[length - 1] == '\r') block[--length] = '\0';
        std::size_t stripped = lf + 1 - length;
        std::size_t consumed = std::min(onLine(socket, block, length), length);
        // the buffer went with its watcher (TLS started, socket ended)
        if (!monitor.valid()) return;
        if (consumed == length) {
            buffer->shrink(lf + 1);
        } else {
            buffer->shrink(consumed);
            // the line end goes back as it was: the rest of the line stays in
            // the same chunk, shrinking never moves stored bytes
            char* end = block + length;
            for (std::size_t i = 0; i + 1 < stripped; ++i) end[i] = '\r';
            end[stripped - 1] = '\n';
            return;
        }
        if (moved_ != moved || socket->loop() != loop) return;
    }
}

} // namespace Tavolen::Network
