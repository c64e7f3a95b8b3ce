#pragma once
// The "extracted" summaries of message documents: header values, mailboxes, address
// lists, whole headers, single addresses, and the summaries of received and of edited
// messages, so that readers of a document need not parse MIME or addresses.
#include <string>
#include "base/json/value.h"

namespace Tavolen::Mime {
class Header;
class Mailbox;
class Targets;
class Value;
} // namespace Tavolen::Mime
namespace Tavolen::Mail {
class Message;
}

namespace Email {

class Address;
class Message;

class Extracted {
public:
    // a string with the value's text; null when it has none
    explicit Extracted(Tavolen::Mime::Value const& value);
    // the address text; null for null
    explicit Extracted(Tavolen::Mime::Mailbox const* mailbox);
    // the address texts of every mailbox of every target, groups unfolded
    explicit Extracted(Tavolen::Mime::Targets const& targets);
    // one member per lower-cased name: a string, or an array of the values in header
    // order when the name occurs more than once
    explicit Extracted(Tavolen::Mime::Header const& header);
    // {"domain": the Unicode domain or null, "local": the local part}
    explicit Extracted(Address const& address);
    // as the reference form; null for null
    explicit Extracted(Address const* address);
    // the form of an edited mail message: "subject" (decoded; "" when the header has an
    // empty Subject, null without one), "to" (every address of every To line that
    // parses), "from" (the From address or null), "headers"
    explicit Extracted(Tavolen::Mail::Message const& message);
    // the outbox form: the mail-message form of the assigned mail message with
    // "envelope" and "recipient" (address forms, when valid) after it; null without a
    // mail message
    explicit Extracted(Message const& message);
    virtual ~Extracted() = default;

    // The form of a received message: "subject", "to" and "from" as the text of their
    // first line ("" without one, encoded words kept), then "headers".
    static Extracted received(Tavolen::Mime::Header const& header);

    Tavolen::JSON::Value const& value() const { return form_; }

    // adds a value under a name, turning a repeated name into an array
    void add(std::string const& name, Tavolen::JSON::Value const& text);
    // sets "domain" and "local" of the address form
    void parseAddress(Address const& address);

private:
    Extracted() = default;
    // the same for a name of size bytes that a NUL ends
    void add(char const* name, std::size_t size, Tavolen::JSON::Value const& text);

    Tavolen::JSON::Value form_;
};

} // namespace Email
