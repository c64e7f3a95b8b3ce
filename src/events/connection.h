#pragma once
// Live events of an outgoing SMTP connection, one class per kind.
#include <string>
#include "events/message.h"

namespace DNS {
class Ip;
}
namespace Tavolen::Dns {
class Hostname;
}
namespace Tavolen::Mail {
class Message;
}
namespace Tavolen::Mime {
class Mailbox;
class Targets;
} // namespace Tavolen::Mime

namespace Events {

// "connect" with "from" and "to", each {"ip", "hostname"}
class Connect : public Message {
public:
    class Address : public Tavolen::JSON::Value {
    public:
        // "hostname" is null for a name without text; an address without text form
        // throws std::runtime_error
        Address(DNS::Ip const& ip, Tavolen::Dns::Hostname const& hostname);
    };
    Connect(Address const& from, Address const& to);
};

class Timeout : public Message {
public:
    Timeout() : Message("timeout") {}
};

class Failure : public Message {
public:
    Failure() : Message("failure") {}
};

class Closed : public Message {
public:
    Closed() : Message("closed") {}
};

class Lost : public Message {
public:
    Lost() : Message("lost") {}
};

// one reply line as received
class Received : public Message {
public:
    Received(char const* line, std::size_t size);
    bool skippable() const override { return true; }
};

// bytes written: a command, or the whole content after dot-stuffing
class Sent : public Message {
public:
    Sent(char const* data, std::size_t size);
    explicit Sent(std::string const& data) : Sent(data.data(), data.size()) {}
    bool skippable() const override { return true; }
};

// the owner has no message for the connection; with the seconds until its next one
// when it knows them (negative: unknown, no "duration")
class Idle : public Message {
public:
    explicit Idle(double duration = -1);
};

// the message that was sent: subject, html, text, from, to, cc, bcc, replyto
class Email : public Message {
public:
    class Mailbox : public Tavolen::JSON::Value {
    public:
        explicit Mailbox(Tavolen::Mime::Mailbox const& mailbox);
    };
    class Mailboxes : public Tavolen::JSON::Value {
    public:
        explicit Mailboxes(Tavolen::Mime::Targets const& targets);
    };
    explicit Email(Tavolen::Mail::Message const* message);
    bool skippable() const override { return true; }
};

} // namespace Events
