#pragma once
// The login back end of an SMTP worker thread. A back end reports on the loop it was
// made for and keeps per-thread state (hashing work areas, file watches), so each
// worker has its own: made from the smtp-auth URL at the thread's first login check
// and kept until the thread ends, while its loop still exists.
#include <string>

namespace Tavolen::Auth {
class Context;
}
namespace Tavolen::Event {
class Loop;
}

namespace Smtp {

class LoginBackend {
public:
    // the calling thread's back end for the URL on its loop; throws what the back end
    // throws for a URL it does not take (the messages never quote the URL, which may
    // carry a password)
    static Tavolen::Auth::Context& of(Tavolen::Event::Loop* loop, std::string const& url);
};

} // namespace Smtp
