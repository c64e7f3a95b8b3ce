#pragma once
// The SMTP server of the running program: the state every incoming session shares,
// handed to the worker pool as what its listening sockets do with an accepted
// connection (the workers open the listeners of smtp-ip, smtp-port and
// smtp-secure-port themselves). Built on the main loop before the worker pool and
// destroyed after it.
#include <memory>

namespace Config {
class SMTP;
}
namespace Rabbit {
class Publishers;
}
namespace Smtp {
class Server;
}
namespace Status {
class MtaData;
}
namespace Threads {
class Acceptor;
}

class SmtpService {
public:
    // state: what names the local addresses in the greeting and the documents (the
    // delivery tree's sending addresses); null while there is none, then an address
    // is named by its literal
    SmtpService(Config::SMTP const& smtp, Rabbit::Publishers* publishers, Status::MtaData const* state);
    SmtpService(SmtpService const&) = delete;
    SmtpService& operator=(SmtpService const&) = delete;
    ~SmtpService();

    Threads::Acceptor* acceptor() const;

private:
    struct NoAddresses;

    std::unique_ptr<NoAddresses> none_;
    std::unique_ptr<Smtp::Server> server_;
};
