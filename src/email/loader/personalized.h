#pragma once
// Personalisation: a message's "data" as template variables, and a mail message whose
// From, To, Subject, HTML and text are run as templates over them.
#include <list>
#include <memory>
#include <optional>
#include <string>
#include "mail/message.h"
#include "template/data.h"
#include "template/values.h"

namespace Tavolen::JSON {
class Value;
}

namespace Email {

class Message;

// The variables of one message: every member of its "data" object, plus "envelope"
// and "recipient" (the message's addresses as given, when they are strings and "data"
// has no member of that name). Without a "data" object no variable is bound and the
// message is not personalisable.
class Variables : public Quillet::Data {
public:
    explicit Variables(Message const* message);
    Variables(Tavolen::JSON::Value const& data, Tavolen::JSON::Value const& envelope,
              Tavolen::JSON::Value const& recipient);
    bool personalisable() const { return personalisable_; }

private:
    bool personalisable_ = false;
};

// JSON objects and arrays as template maps and vectors, to any depth
Quillet::VariantValue processObject(Tavolen::JSON::Value const& value);
Quillet::VariantValue processArray(Tavolen::JSON::Value const& value);
Quillet::VariantValue convert(Tavolen::JSON::Value const& value);

// Texts a mail message refers to without copies: the MIME text it was parsed from,
// the parsed object, and the personalised bodies. Destroyed after the message.
class Buffers {
public:
    Buffers() = default;
    // keeps the text and parses the object over it
    explicit Buffers(std::string&& text);
    // parses the object over text it borrows: the text must outlive this (a message's
    // "mime" string, held by the message that will own the mail message)
    Buffers(char const* borrowed, std::size_t size);
    Buffers(Buffers const&) = delete;
    Buffers& operator=(Buffers const&) = delete;
    virtual ~Buffers();

    std::list<std::string>& texts() { return texts_; }
    Tavolen::Mime::Object* parsed() { return object_ ? &*object_ : nullptr; }

private:
    std::list<std::string> texts_;
    std::optional<Tavolen::Mime::Object> object_;
};

// A mail message over MIME text it owns.
class Personalized : public Buffers, public Tavolen::Mail::Message {
public:
    // parses the text (throws std::runtime_error for text that is no message)
    explicit Personalized(std::string&& text);
    // the same over borrowed text that outlives the message (no copy)
    Personalized(char const* borrowed, std::size_t size);
    ~Personalized() override;

    // Runs From, every To line, Subject, HTML and text as templates over the message's
    // variables. Without force a failing step throws "Personalization of ... failed"
    // with the earlier steps done; with force the failing text stays as it was.
    void initialize(std::shared_ptr<Email::Message> const& message);
};

} // namespace Email
