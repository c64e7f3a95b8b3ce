#include "smtp/client/commands.h"
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include "dns/core/ip.h"
#include "email/message/options.h"
#include "mime/address.h"
#include "mime/filter/sinks.h"
#include "openssl/crypto/base64.h"
#include "openssl/library/functions.h"
#include "smtp/shared/credentials.h"
#include "smtp/client/features.h"
#include "smtp/client/filters.h"
#include "smtp/client/reply.h"

namespace Smtp {

namespace {

using Tavolen::OpenSSL::Base64;

std::string orEmpty(char const* value) { return value ? std::string(value) : std::string(); }

// a command argument must not end the line early
void check(char const* value, char const* what) {
    if (value == nullptr) return;
    for (char const* c = value; *c; ++c) {
        if (*c == '\r' || *c == '\n') throw InvalidCommand(std::string(what) + " contains a line break");
    }
}

bool ascii(char const* value) {
    if (value == nullptr) return true;
    for (auto const* c = reinterpret_cast<unsigned char const*>(value); *c; ++c) {
        if (*c >= 0x80) return false;
    }
    return true;
}

// letters, digits and hyphens in dot-separated labels
bool hostname(char const* name) {
    std::size_t length = std::strlen(name);
    if (length == 0 || length > 255) return false;
    std::size_t label = 0;
    for (std::size_t i = 0; i < length; ++i) {
        char c = name[i];
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
            if (++label > 63) return false;
        } else {
            return false;
        }
    }
    return true;
}

// "[a.b.c.d]" or "[IPv6:...]"
bool literal(char const* name) {
    std::size_t length = std::strlen(name);
    if (length < 3 || name[0] != '[' || name[length - 1] != ']') return false;
    std::string inner(name + 1, length - 2);
    if (inner.size() > 5 && strncasecmp(inner.c_str(), "IPv6:", 5) == 0) {
        auto ip = DNS::Ip::strict(inner.c_str() + 5);
        return ip && ip->version() == 6;
    }
    auto ip = DNS::Ip::strict(inner.c_str());
    return ip && ip->version() == 4;
}

// NEVER, or a comma list of SUCCESS, FAILURE and DELAY, any case
bool validNotify(char const* value) {
    if (value == nullptr || *value == '\0') return false;
    if (strcasecmp(value, "NEVER") == 0) return true;
    auto is = [](char const* word, std::size_t length, char const* name) {
        return length == std::strlen(name) && strncasecmp(word, name, length) == 0;
    };
    for (char const* word = value;;) {
        char const* comma = std::strchr(word, ',');
        std::size_t length = comma ? std::size_t(comma - word) : std::strlen(word);
        if (!is(word, length, "SUCCESS") && !is(word, length, "FAILURE") && !is(word, length, "DELAY")) return false;
        if (!comma) return true;
        word = comma + 1;
    }
}

// the filter's output of a text, appended
template <typename Encoder, typename... Options>
void appendEncoded(std::string& out, char const* value, Options... options) {
    Tavolen::Filter::String sink(&out);
    Encoder encoder(&sink, options...);
    encoder.process(value, std::strlen(value), false);
}

void appendXtext(std::string& out, char const* value) { appendEncoded<Tavolen::Filter::XtextEncode>(out, value); }

void appendUtf8xtext(std::string& out, char const* value, bool utf8) {
    appendEncoded<Tavolen::Filter::Utf8XtextEncode>(out, value, utf8);
}

// " ORCPT=..." for the original recipient of a valid NOTIFY
void appendOrcpt(std::string& out, Features const& features, char const* orcpt) {
    Email::OriginalRecipient const original(orcpt);
    if (original.encoded()) {
        // as the first client wrote it (RFC 3461 4.2); to a server without SMTPUTF8
        // each non-ASCII character goes as a "\x{...}" group (RFC 6533 3)
        std::size_t const before = out.size();
        out += " ORCPT=";
        if (features.smtputf8() || ascii(orcpt)) {
            out += orcpt;
            return;
        }
        std::size_t const start = out.size();
        out += original.type();
        out += ';';
        appendUtf8xtext(out, orcpt + original.type().size() + 1, false);
        // the groups may take it past the 500 characters a value has: left out then
        if (out.size() - start > 500) out.resize(before);
        return;
    }
    std::size_t const before = out.size();
    try {
        std::string const& text = original.address();
        Tavolen::Mime::Address address(text.data(), text.size(), true);
        if (address.international()) {
            out += " ORCPT=utf-8;";
            appendUtf8xtext(out, text.c_str(), features.smtputf8());
        } else {
            out += " ORCPT=rfc822;";
            appendXtext(out, text.c_str());
        }
    } catch (std::exception const&) {
        // not an address: the parameter is left out
        out.resize(before);
    }
}

void appendPath(std::string& out, char const* command, char const* address) {
    out += command;
    out += '<';
    if (address) out += address;
    out += '>';
}

} // namespace

void appendMailFrom(std::string& out, Features const& features, Envelope const& envelope, bool dsn) {
    char const* sender = features.smtputf8() ? envelope.senderUtf8 : envelope.senderAscii;
    char const* recipient = features.smtputf8() ? envelope.recipientUtf8 : envelope.recipientAscii;
    check(sender, "envelope address");
    check(recipient, "recipient address");
    appendPath(out, "MAIL FROM:", sender);
    if (features.eightbit()) out += " BODY=8BITMIME";
    if (features.size() && envelope.size != 0) {
        char digits[24];
        int length = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(envelope.size));
        out += " SIZE=";
        out.append(digits, std::size_t(length));
    }
    if (dsn && validNotify(envelope.notify)) {
        out += envelope.headersOnly ? " RET=HDRS" : " RET=FULL";
        if (envelope.envid != nullptr) {
            out += " ENVID=";
            appendXtext(out, envelope.envid);
        }
    }
    // a UTF-8 address must be declared, or conforming servers refuse it
    if (features.smtputf8() && (!ascii(sender) || !ascii(recipient))) out += " SMTPUTF8";
    out += "\r\n";
}

void appendRcptTo(std::string& out, Features const& features, Envelope const& envelope, bool dsn) {
    char const* recipient = features.smtputf8() ? envelope.recipientUtf8 : envelope.recipientAscii;
    check(recipient, "recipient address");
    appendPath(out, "RCPT TO:", recipient);
    if (dsn && validNotify(envelope.notify)) {
        out += " NOTIFY=";
        out += envelope.notify;
        if (envelope.orcpt != nullptr) appendOrcpt(out, features, envelope.orcpt);
    }
    out += "\r\n";
}

void appendPipeline(std::string& out, Features const& features, Envelope const& envelope, bool dsn) {
    appendMailFrom(out, features, envelope, dsn);
    appendRcptTo(out, features, envelope, dsn);
    out += "DATA\r\n";
}

std::string greetingName(char const* name, DNS::Ip const& local) {
    if (name != nullptr && (hostname(name) || literal(name))) return name;
    DNS::Printable printable(local);
    return (local.version() == 6 ? "[IPv6:" : "[") + std::string(printable.data(), printable.size()) + "]";
}

EhloMessage::EhloMessage(char const* name, DNS::Ip const& local) {
    text_ = "EHLO " + greetingName(name, local) + "\r\n";
}

HeloMessage::HeloMessage(char const* name, DNS::Ip const& local) {
    text_ = "HELO " + greetingName(name, local) + "\r\n";
}

AuthPlainMessage::AuthPlainMessage(Credentials const& credentials) {
    std::string plain;
    plain += '\0';
    plain += orEmpty(credentials.user());
    plain += '\0';
    plain += orEmpty(credentials.password());
    text_ = "AUTH PLAIN " + Base64::encode(plain) + "\r\n";
}

Base64Message::Base64Message(char const* value) {
    text_ = Base64::encode(orEmpty(value)) + "\r\n";
}

Hmac::Hmac(char const* key, std::string const& challenge) {
    unsigned length = sizeof digest_;
    char const* secret = key ? key : "";
    Tavolen::OpenSSL::HMAC(Tavolen::OpenSSL::EVP_md5(), secret, int(std::strlen(secret)),
                           reinterpret_cast<unsigned char const*>(challenge.data()), challenge.size(), digest_,
                           &length);
    static char const lower[] = "0123456789abcdef";
    for (unsigned i = 0; i < 16; ++i) {
        hex_[2 * i] = lower[digest_[i] >> 4];
        hex_[2 * i + 1] = lower[digest_[i] & 15];
    }
    hex_[32] = '\0';
}

AuthResponseMessage::AuthResponseMessage(Credentials const& credentials, Answer const& challenge) {
    std::string decoded = Base64::decode(challenge.text(), challenge.textSize());
    Hmac hmac(credentials.password(), decoded);
    text_ = Base64::encode(orEmpty(credentials.user()) + " " + hmac.hex()) + "\r\n";
}

MailFromMessage::MailFromMessage(Features const& features, Envelope const& envelope, bool dsn) {
    appendMailFrom(text_, features, envelope, dsn);
}

RcptToMessage::RcptToMessage(Features const& features, Envelope const& envelope, bool dsn) {
    appendRcptTo(text_, features, envelope, dsn);
}

PipelineMessage::PipelineMessage(Features const& features, Envelope const& envelope, bool dsn) {
    appendPipeline(text_, features, envelope, dsn);
}

} // namespace Smtp
