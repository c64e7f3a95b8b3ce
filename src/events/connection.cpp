/*
 * Builds the JSON of the events of an SMTP connection. Each constructor names its kind to the
 * Message base and fills the members at once; addresses and mailboxes are JSON values themselves,
 * so they go into an event like any other member.
 */
#include "events/connection.h"
#include <stdexcept>
#include "dns/names/hostname.h"
#include "dns/core/ip.h"
#include "mail/message.h"
#include "mime/address.h"

namespace Events {

using Tavolen::JSON::Value;

Connect::Address::Address(DNS::Ip const& ip, Tavolen::Dns::Hostname const& hostname) : Value(fjson_type_object) {
    if (ip.size() == 0) throw std::runtime_error("Address family not supported by protocol");
    DNS::Printable text(ip);
    set("ip", Value(text.data(), text.size()));
    // A missing and an empty name both become null, so the member is there in either case.
    char const* name = hostname.unicode();
    set("hostname", name != nullptr && *name != '\0' ? Value(name) : Value());
}

Connect::Connect(Address const& from, Address const& to) : Message("connect") {
    set("from", from);
    set("to", to);
}

Received::Received(char const* line, std::size_t size) : Message("received") {
    set("message", Value(line, size));
}

Sent::Sent(char const* data, std::size_t size) : Message("sent") {
    set("message", Value(data, size));
}

Idle::Idle(double duration) : Message("idle") {
    // Zero is a known duration and is written; the default of -1 leaves the member out.
    if (duration >= 0) set("duration", Value(duration));
}

Email::Mailbox::Mailbox(Tavolen::Mime::Mailbox const& mailbox) : Value(fjson_type_object) {
    set("name", Value(mailbox.name().value()));
    set("address", Value(mailbox.address().full()));
}

Email::Mailboxes::Mailboxes(Tavolen::Mime::Targets const& targets) : Value(fjson_type_array) {
    // The targets are flattened: one with two mailboxes and one with a single mailbox give three
    // entries in a row.
    for (auto const& target : targets.targets()) {
        for (auto const& mailbox : target->mailboxes()) append(Mailbox(*mailbox));
    }
}

Email::Email(Tavolen::Mail::Message const* message) : Message("email") {
    if (message == nullptr) return;
    // Tells an empty subject line from none: the first gives "subject" as an empty string, the
    // second no member.
    bool header = message->mime() != nullptr && message->mime()->header().contains("subject");
    if (!message->subject().empty() || header) set("subject", Value(message->subject()));
    if (char const* html = message->html()) set("html", Value(html));
    if (char const* text = message->text()) set("text", Value(text));
    if (auto const* from = message->sender()) set("from", Mailbox(*from));
    // The event's member name, then the header name to look up; they differ for "reply-to".
    static char const* const lists[][2] = {{"to", "to"}, {"cc", "cc"}, {"bcc", "bcc"}, {"replyto", "reply-to"}};
    for (auto const& list : lists) {
        auto targets = message->targets(list[1]);
        Mailboxes mailboxes(targets);
        // A list without mailboxes gets no member rather than an empty array.
        if (mailboxes.size() > 0) set(list[0], mailboxes);
    }
}

} // namespace Events
