#include "email/loader/personalized.h"
#include <stdexcept>
#include <strings.h>
#include "base/json/value.h"
#include "email/message/address.h"
#include "email/message/message.h"
#include "mime/header.h"
#include "mime/object.h"
#include "template/source.h"
#include "template/template.h"

namespace Email {

using Tavolen::JSON::Value;

Quillet::VariantValue convert(Value const& value) {
    switch (value.type()) {
    case fjson_type_null: return Quillet::VariantValue();
    case fjson_type_boolean: return Quillet::VariantValue(value.boolean());
    case fjson_type_double: return Quillet::VariantValue(value.floating());
    case fjson_type_int: return Quillet::VariantValue(long(value.numeric()));
    case fjson_type_string: {
        std::string text = value.str();
        return Quillet::VariantValue(text.data(), text.size());
    }
    case fjson_type_object: return processObject(value);
    case fjson_type_array: return processArray(value);
    }
    return Quillet::VariantValue();
}

Quillet::VariantValue processObject(Value const& value) {
    Quillet::VariantValue::Map members;
    value.members([&](char const* name, Value const& member) { members.emplace(name, convert(member)); });
    return Quillet::VariantValue(std::make_shared<Quillet::MapValue>(std::move(members)));
}

Quillet::VariantValue processArray(Value const& value) {
    Quillet::VariantValue::Vector elements;
    std::size_t size = value.size();
    elements.reserve(size);
    for (std::size_t i = 0; i < size; ++i) elements.push_back(convert(value.get(int(i))));
    return Quillet::VariantValue(std::make_shared<Quillet::VectorValue>(std::move(elements)));
}

Variables::Variables(Message const* message)
    : Variables(message->document().get("data"), message->envelope().value(), message->recipient().value()) {}

Variables::Variables(Value const& data, Value const& envelope, Value const& recipient) {
    if (data.type() != fjson_type_object) return;
    personalisable_ = true;
    data.members([&](char const* name, Value const& member) { assign(name, convert(member)); });
    if (envelope.type() == fjson_type_string && !data.contains("envelope")) assign("envelope", convert(envelope));
    if (recipient.type() == fjson_type_string && !data.contains("recipient")) assign("recipient", convert(recipient));
}

Buffers::Buffers(std::string&& text) {
    texts_.push_back(std::move(text));
    auto const& kept = texts_.back();
    object_.emplace(kept.data(), kept.size());
}

Buffers::Buffers(char const* borrowed, std::size_t size) : object_(std::in_place, borrowed, size) {}

Buffers::~Buffers() = default;

Personalized::Personalized(std::string&& text) : Buffers(std::move(text)), Tavolen::Mail::Message(parsed()) {}

Personalized::Personalized(char const* borrowed, std::size_t size)
    : Buffers(borrowed, size), Tavolen::Mail::Message(parsed()) {}

Personalized::~Personalized() = default;

namespace {

std::string run(std::string const& text, Variables const& variables) {
    Quillet::Buffer source(text.data(), text.size(), 1);
    Quillet::Template compiled(source);
    return compiled.process(variables, compiled.encoding());
}

bool sameIgnoringCase(std::string const& a, std::string const& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// runs one step; with force a failure leaves the text, without it throws the message
template <typename Step>
void step(bool force, char const* failure, Step&& work) {
    try {
        work();
    } catch (...) {
        if (!force) throw std::runtime_error(failure);
    }
}

} // namespace

void Personalized::initialize(std::shared_ptr<Email::Message> const& message) {
    // without a "data" object nothing binds: no variables are made (most messages)
    if (message->document().get("data").type() != fjson_type_object) return;
    Variables variables(message.get());
    if (!variables.personalisable()) return;
    bool force = message->force();
    auto& header = mime()->header();

    step(force, "Personalization of from address failed", [&] {
        auto from = header.find("from");
        if (!from.valid()) return;
        std::string value = from.value().str();
        std::string output = run(value, variables);
        if (sameIgnoringCase(output, value)) return;
        Tavolen::Mime::Mailbox mailbox(output.data(), output.size(), false);
        header.set("From", output.c_str());
        sender_.emplace(std::move(mailbox));
    });

    for (auto line = header.find("to"); line.valid(); ++line) {
        step(force, "Personalization of to address failed", [&] {
            std::string value = line.value().str();
            std::string output = run(value, variables);
            if (sameIgnoringCase(output, value)) return;
            header.set(line, output.c_str());
        });
    }

    step(force, "Personalization of subject failed", [&] {
        if (!header.contains("subject")) return;
        std::string output = run(subject_, variables);
        if (output == subject_) return;
        header.set("Subject", output.c_str());
        subject_ = std::move(output);
    });

    auto body = [&](char const* current, bool html) {
        if (current == nullptr) return;
        std::string before(current);
        texts().push_back(run(before, variables));
        std::string& output = texts().back();
        if (output == before) {
            texts().pop_back();
            return;
        }
        if (html) this->html(output.data(), output.size(), false);
        else this->text(output.data(), output.size(), false);
    };
    step(force, "Personalization of html failed", [&] { body(html(), true); });
    step(force, "Personalization of text failed", [&] { body(text(), false); });
}

} // namespace Email
