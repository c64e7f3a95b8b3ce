/*
 * Builds JSON summaries of mail data in form_, with one constructor for each kind of source. The
 * larger forms are put together from the smaller ones: the outbox form starts from the
 * mail-message form, which in turn uses those for target lists, mailboxes and headers. A form_
 * that is never assigned stays null and tells readers that there was nothing to summarise.
 * received() builds a similar object from a header alone.
 */
#include "email/message/extracted.h"
#include <cctype>
#include <cstring>
#include "email/message/address.h"
#include "email/message/message.h"
#include "mail/message.h"
#include "mime/address.h"
#include "mime/header.h"

namespace Email {

using Tavolen::JSON::Name;
using Tavolen::JSON::Value;

namespace {

Value textOf(Tavolen::Mime::Value const& value) {
    // A missing data pointer gives null, but data of size 0 still gives an empty string.
    if (!value.data()) return Value();
    return Value(value.data(), value.size());
}

// the names of the usual header fields, which the summary keeps without a copy of
// its own (most headers of most messages)
Name const* usual(char const* name, std::size_t size) {
    static constexpr Name names[] = {
        "from", "to", "cc", "subject", "date", "message-id", "mime-version", "content-type",
        "content-transfer-encoding", "reply-to", "sender", "list-unsubscribe", "list-unsubscribe-post",
        "received", "return-path", "dkim-signature", "in-reply-to", "references", "x-mailer"};
    // Lengths are compared first, so memcmp stays inside both texts. The names in the table must
    // be lower case, because the header constructor lowers a name before it gets here; a name not
    // found is still stored, by the other set() in add().
    for (Name const& known : names)
        if (std::strlen(known.c_str()) == size && std::memcmp(name, known.c_str(), size) == 0) return &known;
    return nullptr;
}

} // namespace

Extracted::Extracted(Tavolen::Mime::Value const& value) : form_(textOf(value)) {}

Extracted::Extracted(Tavolen::Mime::Mailbox const* mailbox) {
    if (mailbox) form_ = Value(mailbox->address().full());
}

// The form starts as an array, so a list without mailboxes gives [] and not null.
Extracted::Extracted(Tavolen::Mime::Targets const& targets) : form_(fjson_type_array) {
    for (auto const& target : targets.targets())
        for (auto const& mailbox : target->mailboxes()) form_.append(Value(mailbox->address().full()));
}

Extracted::Extracted(Tavolen::Mime::Header const& header) : form_(fjson_type_object) {
    // the lower-cased name in place: a copy of its own only for an outsized one
    char buffer[64];
    std::string outsized;
    for (Tavolen::Mime::Line const& line : header.lines()) {
        Tavolen::Mime::Key const& key = line.key();
        std::size_t const size = key.size();
        char* name = buffer;
        // One byte is kept for the NUL: a name of 63 characters fits with its NUL at index 63, one
        // of 64 goes to the string.
        if (size >= sizeof buffer) {
            outsized.assign(size, '\0');
            name = outsized.data();
        }
        // tolower() is undefined for negative values other than EOF, hence the cast for bytes from
        // 0x80 up.
        for (std::size_t i = 0; i < size; ++i) name[i] = char(std::tolower(static_cast<unsigned char>(key.data()[i])));
        name[size] = '\0';
        Tavolen::Mime::Value const& value = line.value();
        // A line without data counts as an empty string here, where textOf() would give null.
        add(name, size, Value(value.data() ? value.data() : "", value.size()));
    }
}

Extracted::Extracted(Address const& address) : form_(fjson_type_object) { parseAddress(address); }

Extracted::Extracted(Address const* address) {
    if (!address) return;
    form_ = Value(fjson_type_object);
    parseAddress(*address);
}

Extracted::Extracted(Tavolen::Mail::Message const& message) : form_(fjson_type_object) {
    Tavolen::Mime::Object const* mime = message.mime();
    // subject() is empty both for an empty Subject and for none, so the header is asked to tell ""
    // from null.
    if (!message.subject().empty()) form_.set(Name("subject"), Value(message.subject()));
    else if (mime && mime->header().contains("subject")) form_.set(Name("subject"), Value(""));
    else form_.set(Name("subject"), Value());
    // Without a MIME object the form has "subject" alone; the other members are absent, not null.
    if (!mime) return;
    Tavolen::Mime::Targets to = message.targets("to");
    form_.set(Name("to"), Extracted(to).value());
    form_.set(Name("from"), Extracted(message.sender()).value());
    form_.set(Name("headers"), Extracted(mime->header()).value());
}

Extracted::Extracted(Message const& message) {
    // Message::assign() stores the mail message before it asks for this form; in the other order
    // the result would be null.
    if (!message.mail()) return;
    form_ = Extracted(*message.mail()).value();
    if (message.envelope().valid()) form_.set(Name("envelope"), Extracted(message.envelope()).value());
    if (message.recipient().valid()) form_.set(Name("recipient"), Extracted(message.recipient()).value());
}

Extracted Extracted::received(Tavolen::Mime::Header const& header) {
    Extracted result;
    result.form_ = Value(fjson_type_object);
    result.form_.set(Name("subject"), Extracted(header.get("subject")).value());
    // "to" is one string here but an array in the mail-message form, so readers of both must
    // handle either type.
    result.form_.set(Name("to"), Extracted(header.get("to")).value());
    result.form_.set(Name("from"), Extracted(header.get("from")).value());
    result.form_.set(Name("headers"), Extracted(header).value());
    return result;
}

void Extracted::add(std::string const& name, Value const& text) { add(name.c_str(), name.size(), text); }

void Extracted::add(char const* name, std::size_t size, Value const& text) {
    if (form_.type() == fjson_type_object && form_.contains(name)) {
        Value existing = form_.get(name);
        if (existing.type() == fjson_type_array) {
            // The array is the node that form_ holds, so appending needs no further set().
            existing.append(text);
            return;
        }
        // The second value of a name turns the string into an array with the earlier value first:
        // "a" then "b" gives ["a","b"], and a third is appended above.
        Value array(fjson_type_array);
        array.append(existing);
        array.append(text);
        form_.set(name, array);
        return;
    }
    if (Name const* kept = usual(name, size)) form_.set(*kept, text);
    else form_.set(name, text);
}

// form_ must already be an object. An empty domain is written as null, like a missing one.
void Extracted::parseAddress(Address const& address) {
    char const* domain = address.domain().unicode();
    form_.set(Name("domain"), domain && *domain ? Value(domain) : Value());
    form_.set(Name("local"), Value(address.local()));
}

} // namespace Email
