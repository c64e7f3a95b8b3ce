#include "smtp/client/envelope.h"
#include <string>
#include "email/message/address.h"
#include "email/message/message.h"
#include "email/message/options.h"

namespace Smtp {

namespace {

char const* checked(std::string const& text, char const* what) {
    if (text.find('\0') != std::string::npos) throw InvalidCommand(std::string(what) + " contains a NUL byte");
    return text.c_str();
}

} // namespace

MessageEnvelope::MessageEnvelope(Email::Message const& message) {
    if (message.envelope().valid()) {
        senderAscii = checked(message.envelope().ascii(), "envelope address");
        senderUtf8 = checked(message.envelope().utf8(), "envelope address");
    }
    if (!message.recipient().valid()) throw InvalidCommand("invalid recipient address");
    recipientAscii = checked(message.recipient().ascii(), "recipient address");
    recipientUtf8 = checked(message.recipient().utf8(), "recipient address");
    auto const& dsn = message.dsn();
    notify = dsn.notify();
    orcpt = dsn.orcpt();
    headersOnly = dsn.headersOnly();
    envid = dsn.envid();
}

} // namespace Smtp
