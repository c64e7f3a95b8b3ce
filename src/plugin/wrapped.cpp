/*
 * Gives plug-ins C-string access to a message's fields by reading its JSON document or a MIME
 * text. WrappedEmail parses a replacement text at once and prefers it to the document's own,
 * WrappedMime encodes the sent message when first asked, and WrappedJson writes straight into the
 * caller's document. Returned pointers refer to storage held elsewhere, so a later setter or
 * clear() can end them.
 */
#include "plugin/wrapped.h"
#include <cstring>
#include <exception>
#include <stdexcept>
#include "email/message/message.h"
#include "mail/message.h"
#include "mime/capabilities.h"
#include "mime/filter/sinks.h"
#include "mime/object.h"

namespace Plugin {

namespace {

char const* utf8(Email::JsonAddress const& address) { return address.valid() ? address.utf8().c_str() : nullptr; }

} // namespace

char const* property(Tavolen::JSON::Value const& document, char const* name) {
    if (document.type() != fjson_type_object) return nullptr;
    fjson_object* member = nullptr;
    if (!fjson_object_object_get_ex(document.object(), name, &member) || member == nullptr) return nullptr;
    if (fjson_object_get_type(member) == fjson_type_string) return fjson_object_get_string(member);
    // A number 25 reads as the text 25. The node keeps this text, and serializing the same node
    // again replaces it.
    return fjson_object_to_json_string_ext(member, FJSON_TO_STRING_PLAIN);
}

// ---- WrappedOutgoing

WrappedOutgoing::WrappedOutgoing(std::shared_ptr<Email::Message> message)
    : message_(std::move(message)), envelope_(*this, true), recipient_(*this, false) {}

WrappedOutgoing::~WrappedOutgoing() = default;

char const* WrappedOutgoing::identifier() const {
    return message_ ? property(message_->document(), "message-id") : nullptr;
}

fjson_object* WrappedOutgoing::internal() { return message_ ? message_->document().object() : nullptr; }

char const* WrappedOutgoing::Address::email() const {
    // Looked up on each call, so one Address follows the wrapper from message to message.
    if (!wrapper_.message_) return nullptr;
    return utf8(envelope_ ? wrapper_.message_->envelope() : wrapper_.message_->recipient());
}

// ---- WrappedEmail

WrappedEmail::WrappedEmail() = default;

WrappedEmail::~WrappedEmail() = default;

void WrappedEmail::assign(std::shared_ptr<Email::Message> const& message) {
    clear();
    message_ = message;
}

void WrappedEmail::clear() {
    // Dependents go first: the parsed parts point into text_, which must not change while they
    // exist.
    replacement_.reset();
    object_.reset();
    text_.clear();
    message_.reset();
}

char const* WrappedEmail::mime() const {
    if (replacement_) return text_.c_str();
    return message_ ? property(message_->document(), "mime") : nullptr;
}

void WrappedEmail::setMime(char const* mime) {
    replacement_.reset();
    object_.reset();
    text_.clear();
    if (mime == nullptr || *mime == '\0') return;
    text_ = mime;
    try {
        // Parses the copy in text_, so the caller's buffer may go after the call.
        object_ = std::make_unique<Tavolen::Mime::Object>(text_.data(), text_.size());
        // the parser skips what it cannot read: a text without one header field is no message
        if (object_->header().size() == 0) throw std::runtime_error("no header field");
        replacement_ = std::make_unique<Tavolen::Mail::Message>(object_.get());
    } catch (std::exception const&) {
        // a text that does not parse cancels every replacement
        replacement_.reset();
        object_.reset();
        text_.clear();
    }
}

// ---- WrappedMime

char const* WrappedMime::mime() const {
    if (!ready_) {
        // Set even when nothing was sent, so later calls do not try again.
        ready_ = true;
        if (sent_ != nullptr && sent_->object() != nullptr) {
            ++made_;
            Tavolen::Filter::String sink(&text_);
            sent_->object()->encode(&sink, capabilities_, false);
        }
    }
    return ready_ && (sent_ != nullptr || !text_.empty()) ? text_.c_str() : nullptr;
}

void WrappedMime::setMime(char const* mime) {
    ready_ = true;
    // Null drops the sent message, so mime() answers null; an empty text keeps it and mime()
    // answers "".
    sent_ = mime ? sent_ : nullptr;
    text_ = mime ? mime : "";
}

// ---- WrappedJson

void WrappedJson::set(char const* name, char const* text) {
    // Replaces the whole value in place, so the document's owner sees the new object.
    if (document_->type() != fjson_type_object) *document_ = Tavolen::JSON::Value(fjson_type_object);
    document_->set(name, text ? Tavolen::JSON::Value(text) : Tavolen::JSON::Value());
}

} // namespace Plugin
