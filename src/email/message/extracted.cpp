#include "email/message/extracted.h"
#include <cctype>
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
    if (!value.data()) return Value();
    return Value(value.data(), value.size());
}

// the names of the usual header fields, which the summary keeps without a copy of
// its own (most headers of most messages)
Name const* usual(std::string const& name) {
    static constexpr Name names[] = {
        "from", "to", "cc", "subject", "date", "message-id", "mime-version", "content-type",
        "content-transfer-encoding", "reply-to", "sender", "list-unsubscribe", "list-unsubscribe-post",
        "received", "return-path", "dkim-signature", "in-reply-to", "references", "x-mailer"};
    for (Name const& known : names)
        if (name == known.c_str()) return &known;
    return nullptr;
}

} // namespace

Extracted::Extracted(Tavolen::Mime::Value const& value) : form_(textOf(value)) {}

Extracted::Extracted(Tavolen::Mime::Mailbox const* mailbox) {
    if (mailbox) form_ = Value(mailbox->address().full());
}

Extracted::Extracted(Tavolen::Mime::Targets const& targets) : form_(fjson_type_array) {
    for (auto const& target : targets.targets())
        for (auto const& mailbox : target->mailboxes()) form_.append(Value(mailbox->address().full()));
}

Extracted::Extracted(Tavolen::Mime::Header const& header) : form_(fjson_type_object) {
    for (Tavolen::Mime::Line const& line : header.lines()) {
        std::string name = line.key().str();
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        Tavolen::Mime::Value const& value = line.value();
        add(name, Value(value.data() ? value.data() : "", value.size()));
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
    if (!message.subject().empty()) form_.set(Name("subject"), Value(message.subject()));
    else if (mime && mime->header().contains("subject")) form_.set(Name("subject"), Value(""));
    else form_.set(Name("subject"), Value());
    if (!mime) return;
    Tavolen::Mime::Targets to = message.targets("to");
    form_.set(Name("to"), Extracted(to).value());
    form_.set(Name("from"), Extracted(message.sender()).value());
    form_.set(Name("headers"), Extracted(mime->header()).value());
}

Extracted::Extracted(Message const& message) {
    if (!message.mail()) return;
    form_ = Extracted(*message.mail()).value();
    if (message.envelope().valid()) form_.set(Name("envelope"), Extracted(message.envelope()).value());
    if (message.recipient().valid()) form_.set(Name("recipient"), Extracted(message.recipient()).value());
}

Extracted Extracted::received(Tavolen::Mime::Header const& header) {
    Extracted result;
    result.form_ = Value(fjson_type_object);
    result.form_.set(Name("subject"), Extracted(header.get("subject")).value());
    result.form_.set(Name("to"), Extracted(header.get("to")).value());
    result.form_.set(Name("from"), Extracted(header.get("from")).value());
    result.form_.set(Name("headers"), Extracted(header).value());
    return result;
}

void Extracted::add(std::string const& name, Value const& text) {
    if (form_.type() == fjson_type_object && form_.contains(name.c_str())) {
        Value existing = form_.get(name.c_str());
        if (existing.type() == fjson_type_array) {
            existing.append(text);
            return;
        }
        Value array(fjson_type_array);
        array.append(existing);
        array.append(text);
        form_.set(name.c_str(), array);
        return;
    }
    if (Name const* kept = usual(name)) form_.set(*kept, text);
    else form_.set(name.c_str(), text);
}

void Extracted::parseAddress(Address const& address) {
    char const* domain = address.domain().unicode();
    form_.set(Name("domain"), domain && *domain ? Value(domain) : Value());
    form_.set(Name("local"), Value(address.local()));
}

} // namespace Email
