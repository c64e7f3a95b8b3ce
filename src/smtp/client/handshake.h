#pragma once
// The outcome of a proxy handshake (SOCKS5 or HTTP CONNECT) in front of an outgoing
// connection, reduced to done or failed with a one-line description.
#include "network/peers/httpproxyhandshake.h"
#include "network/peers/sockshandshake.h"

namespace Net {

class HandshakeHandler : public Tavolen::Network::SocksHandler, public Tavolen::Network::HttpProxyHandler {
public:
    ~HandshakeHandler() override = default;

    virtual void onCompleted() = 0;
    // the description may be null
    virtual void onFailed(char const* description) = 0;

private:
    void onCompleted(Tavolen::Network::SocksHandshake*, Tavolen::Network::SocksReply const&) final { onCompleted(); }
    void onCompleted(Tavolen::Network::HttpProxyHandshake*, Tavolen::Network::HttpProxyReply const&) final {
        onCompleted();
    }
    void onFailed(Tavolen::Network::SocksHandshake* handshake) final { onFailed(handshake->error()); }
    void onFailed(Tavolen::Network::HttpProxyHandshake* handshake) final { onFailed(handshake->error()); }
};

} // namespace Net
