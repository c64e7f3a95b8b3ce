#pragma once
// The three kinds of message that plug-ins see through PV_Message: an outgoing
// message before it is sent (WrappedEmail), the MIME message that was sent
// (WrappedMime) and the JSON document of a received message for one recipient
// (WrappedJson). Reading a JSON property: absent gives null, a string its text, any
// other value its JSON text.
#include <memory>
#include <string>
#include <utility>
#include "base/json/value.h"
#include "plugin/handles.h"

namespace Email {
class Message;
}
namespace Tavolen::Mail {
class Message;
}
namespace Tavolen::Mime {
class Capabilities;
class Object;
} // namespace Tavolen::Mime

namespace Plugin {

// the text of a property of a document: null when absent or null, a string's text,
// else the JSON text (owned by the document's node)
char const* property(Tavolen::JSON::Value const& document, char const* name);

// What both wrappers of an outgoing message share: the message's identifier, envelope
// sender and recipient read from the queued message (null while there is none; setting
// them changes nothing) and its document as the internal object.
class WrappedOutgoing : public PV_Message {
public:
    WrappedOutgoing(WrappedOutgoing const&) = delete;
    WrappedOutgoing& operator=(WrappedOutgoing const&) = delete;
    ~WrappedOutgoing() override;

    char const* identifier() const override;
    void setIdentifier(char const*) override {}
    PV_Address* envelope() override { return &envelope_; }
    void setEnvelope(char const*) override {}
    PV_Address* recipient() override { return &recipient_; }
    void setRecipient(char const*) override {}
    fjson_object* internal() override;

protected:
    explicit WrappedOutgoing(std::shared_ptr<Email::Message> message = nullptr);

    std::shared_ptr<Email::Message> message_;

private:
    // the envelope sender or the recipient of the message the wrapper holds
    class Address : public PV_Address {
    public:
        Address(WrappedOutgoing& wrapper, bool envelope) : wrapper_(wrapper), envelope_(envelope) {}
        char const* email() const override;

    private:
        WrappedOutgoing& wrapper_;
        bool envelope_;
    };

    Address envelope_;
    Address recipient_;
};

// One per outgoing connection, reused for every message. setMime stores a replacement
// that the connection sends instead of the message's own content; a text that does
// not parse drops every replacement.
class WrappedEmail : public WrappedOutgoing {
public:
    WrappedEmail();
    ~WrappedEmail() override;

    // the message being sent; clear() releases it with any replacement
    void assign(std::shared_ptr<Email::Message> const& message);
    void clear();
    std::shared_ptr<Email::Message> const& message() const { return message_; }
    // the replacement set by a plug-in, null when none
    Tavolen::Mail::Message* replacement() const { return replacement_.get(); }

    char const* mime() const override;
    void setMime(char const* mime) override;

private:
    std::string text_;
    // the parsed replacement refers to text_ and object_: declared after them
    std::unique_ptr<Tavolen::Mime::Object> object_;
    std::unique_ptr<Tavolen::Mail::Message> replacement_;
};

// The message that was sent, for the step after its content went out. Its MIME text is
// made once, on the first request, with the capabilities used for sending; setMime
// only changes what later requests return.
class WrappedMime : public WrappedOutgoing {
public:
    WrappedMime(Tavolen::Mime::Capabilities const& capabilities, std::shared_ptr<Email::Message> message,
                Tavolen::Mail::Message const* sent)
        : WrappedOutgoing(std::move(message)), capabilities_(capabilities), sent_(sent) {}

    char const* mime() const override;
    void setMime(char const* mime) override;

    // how many times the text was made (tests)
    int made() const { return made_; }

private:
    Tavolen::Mime::Capabilities const& capabilities_;
    mutable std::string text_;
    mutable bool ready_ = false;
    mutable int made_ = 0;
    Tavolen::Mail::Message const* sent_;
};

// A received message's document for one recipient: the very document that is
// published afterwards, so changes made here are published. The recipient's local flag
// is the session recipient's.
class WrappedJson : public PV_Message {
public:
    // the document and the session's recipient must outlive the wrapper
    WrappedJson(Tavolen::JSON::Value* document, PV_Address* recipient)
        : document_(document), envelope_(document), recipient_(document, recipient) {}
    WrappedJson(WrappedJson const&) = delete;
    WrappedJson& operator=(WrappedJson const&) = delete;

    char const* identifier() const override { return property(*document_, "message-id"); }
    void setIdentifier(char const* identifier) override { set("message-id", identifier); }
    PV_Address* envelope() override { return &envelope_; }
    void setEnvelope(char const* address) override { set("envelope", address); }
    PV_Address* recipient() override { return &recipient_; }
    void setRecipient(char const* address) override { set("recipient", address); }
    char const* mime() const override { return property(*document_, "mime"); }
    void setMime(char const* mime) override { set("mime", mime); }
    fjson_object* internal() override { return document_->object(); }

private:
    // a text (null: JSON null) under the key; a document that is no object becomes one
    void set(char const* name, char const* text);

    class Envelope : public PV_Address {
    public:
        explicit Envelope(Tavolen::JSON::Value* document) : document_(document) {}
        char const* email() const override { return property(*document_, "envelope"); }

    private:
        Tavolen::JSON::Value* document_;
    };
    class Recipient : public PV_Address {
    public:
        Recipient(Tavolen::JSON::Value* document, PV_Address* session) : document_(document), session_(session) {}
        char const* email() const override { return property(*document_, "recipient"); }
        bool local() const override { return session_ && session_->local(); }
        void setLocal(bool local) override {
            if (session_) session_->setLocal(local);
        }

    private:
        Tavolen::JSON::Value* document_;
        PV_Address* session_;
    };

    Tavolen::JSON::Value* document_;
    Envelope envelope_;
    Recipient recipient_;
};

} // namespace Plugin
