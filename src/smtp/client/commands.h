#pragma once
// The text of every command the SMTP client writes, built once by the constructor.
// The fixed commands (STARTTLS, AUTH CRAM-MD5, AUTH LOGIN, DATA, RSET, QUIT) are
// written as literals by the client.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace DNS {
class Ip;
}

namespace Smtp {

class Answer;
class Credentials;
class Features;

// A command argument that would break the dialogue (CR, LF or NUL in an address or
// a greeting name): the message cannot be sent as it is.
class InvalidCommand : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What MAIL FROM and RCPT TO write of one message: its envelope and recipient
// addresses in ASCII and UTF-8 form and its DSN options. A null sender means the
// null reverse path; null options are absent.
class Envelope {
public:
    virtual ~Envelope() = default;
    char const* senderAscii = nullptr;
    char const* senderUtf8 = nullptr;
    char const* recipientAscii = nullptr;
    char const* recipientUtf8 = nullptr;
    char const* notify = nullptr;
    char const* orcpt = nullptr;
    bool headersOnly = false;
    char const* envid = nullptr;
    // the message's size in bytes, declared as SIZE= when the server offers SIZE; 0: none
    std::uint64_t size = 0;
};

class OutgoingCommand {
public:
    virtual ~OutgoingCommand() = default;
    std::string const& text() const { return text_; }

protected:
    std::string text_;
};

// "EHLO <name>" / "HELO <name>". A name that is no host name (letters, digits,
// hyphens and dots) or address literal is replaced by the local address as a literal.
class EhloMessage : public OutgoingCommand {
public:
    EhloMessage(char const* name, DNS::Ip const& local);
};

class HeloMessage : public OutgoingCommand {
public:
    HeloMessage(char const* name, DNS::Ip const& local);
};

// the name to greet with: the given one when it is a valid host name or address
// literal, else the local address as a literal
std::string greetingName(char const* name, DNS::Ip const& local);

// "AUTH PLAIN " and Base64 of NUL, user, NUL, password (empty authorisation identity)
class AuthPlainMessage : public OutgoingCommand {
public:
    explicit AuthPlainMessage(Credentials const& credentials);
};

// Base64 of a text (null counts as empty) and CRLF: the AUTH LOGIN answers
class Base64Message : public OutgoingCommand {
public:
    explicit Base64Message(char const* text);
};

// The HMAC-MD5 of a CRAM-MD5 answer and its 32 lower-case hexadecimal digits.
class Hmac {
public:
    Hmac(char const* key, std::string const& challenge);
    virtual ~Hmac() = default;
    unsigned char const* digest() const { return digest_; }
    char const* hex() const { return hex_; }

private:
    unsigned char digest_[16] = {};
    char hex_[33] = {};
};

// The CRAM-MD5 answer to a 334 challenge line: Base64 of "<user> <hex digest>".
class AuthResponseMessage : public OutgoingCommand {
public:
    AuthResponseMessage(Credentials const& credentials, Answer const& challenge);
};

// MAIL FROM with BODY=8BITMIME when offered, RET and ENVID when dsn is true and
// the message has a NOTIFY value; " SMTPUTF8" when offered and an address of the
// transaction is written in a non-ASCII form. Throws InvalidCommand for an address
// with CR, LF or NUL.
class MailFromMessage : public OutgoingCommand {
public:
    MailFromMessage(Features const& features, Envelope const& envelope, bool dsn);
};

// RCPT TO with NOTIFY and ORCPT when dsn is true and the message has a valid
// NOTIFY value (NEVER, or a list of SUCCESS, FAILURE and DELAY). An ORCPT in the form
// SMTP carries goes as it is (its UTF-8 characters as "\x{...}" to a server without
// SMTPUTF8); a plain address is encoded with the type it needs; anything else is left out.
class RcptToMessage : public OutgoingCommand {
public:
    RcptToMessage(Features const& features, Envelope const& envelope, bool dsn);
};

// MAIL FROM, RCPT TO and DATA as one block, written at once.
class PipelineMessage : public OutgoingCommand {
public:
    PipelineMessage(Features const& features, Envelope const& envelope, bool dsn);
};

// The texts of MailFromMessage, RcptToMessage and PipelineMessage appended to a buffer
// the caller keeps (throw the same); what they appended before a throw is of no use.
void appendMailFrom(std::string& out, Features const& features, Envelope const& envelope, bool dsn);
void appendRcptTo(std::string& out, Features const& features, Envelope const& envelope, bool dsn);
void appendPipeline(std::string& out, Features const& features, Envelope const& envelope, bool dsn);

} // namespace Smtp
