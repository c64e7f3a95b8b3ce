#pragma once
// The envelope of one outbox message as the SMTP commands write it: its addresses in
// both forms and its DSN options, held for as long as the commands are built.
#include "smtp/client/commands.h"

namespace Email {
class Message;
}

namespace Smtp {

// Points into the message, which must outlive it.
class MessageEnvelope : public Envelope {
public:
    // throws InvalidCommand when the recipient is not a valid address or an address
    // holds a NUL byte
    explicit MessageEnvelope(Email::Message const& message);
    MessageEnvelope(MessageEnvelope const&) = delete;
    MessageEnvelope& operator=(MessageEnvelope const&) = delete;
};

} // namespace Smtp
