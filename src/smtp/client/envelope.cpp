#include "smtp/client/envelope.h"
#include "email/message/address.h"
#include "email/message/message.h"
#include "email/message/options.h"

namespace Smtp {

namespace {

std::string const& checked(std::string const& text, char const* what) {
    if (text.find('\0') != std::string::npos) throw InvalidCommand(std::string(what) + " contains a NUL byte");
    return text;
}

} // namespace

MessageEnvelope::MessageEnvelope(Email::Message const& message) {
    if (message.envelope().valid()) {
        senderAscii_ = checked(message.envelope().ascii(), "envelope address");
        senderUtf8_ = checked(message.envelope().utf8(), "envelope address");
        senderAscii = senderAscii_.c_str();
        senderUtf8 = senderUtf8_.c_str();
    }
    if (!message.recipient().valid()) throw InvalidCommand("invalid recipient address");
    recipientAscii_ = checked(message.recipient().ascii(), "recipient address");
    recipientUtf8_ = checked(message.recipient().utf8(), "recipient address");
    recipientAscii = recipientAscii_.c_str();
    recipientUtf8 = recipientUtf8_.c_str();
    auto const& dsn = message.dsn();
    notify = dsn.notify();
    orcpt = dsn.orcpt();
    headersOnly = dsn.headersOnly();
    envid = dsn.envid();
}

} // namespace Smtp
