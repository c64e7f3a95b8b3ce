#pragma once
// The threads of the WebSockets of the management interface. Empty until the live
// monitors join: the web server and its connect handlers pass it along.

namespace Web {

class Pool {
public:
    Pool() = default;
    Pool(Pool const&) = delete;
    Pool& operator=(Pool const&) = delete;
    virtual ~Pool() = default;
};

} // namespace Web
