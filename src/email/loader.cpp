#include "email/loader.h"
#include <stdexcept>
#include "base/json/value.h"
#include "email/message.h"
#include "email/personalized.h"
#include "threads/context.h"

namespace Email {

using Tavolen::JSON::Value;

Loader::Loader(Threads::Context* context, std::shared_ptr<Message> const& message, Client* client)
    : message_(message), context_(context), client_(client), timer_(context->loop(), this, 0.0) {}

Loader::~Loader() = default;

namespace {

// a string's own text, any other value as its JSON text
std::string textOf(Value const& value) { return value.str(); }

// whether the text is one JSON object and nothing else
bool jsonObject(std::string const& data, Value* result) {
    try {
        Tavolen::JSON::Parsed parsed(data.c_str(), data.size());
        if (parsed.value().type() != fjson_type_object) return false;
        *result = parsed.value();
        return true;
    } catch (std::exception const&) {
        return false;
    }
}

constexpr char const* noRenderer = "responsive documents cannot be rendered by this server";

} // namespace

void Loader::onExpired() {
    timer_.stop();
    Value const& content = message_->content();
    if (content.type() == fjson_type_null) {
        Value const& document = message_->document();
        if (!document.contains("key")) return report(Result::State::personalize, Result::NO_BODY_JSON, nullptr);
        Value key = document.get("key");
        std::string text = key.type() == fjson_type_null ? std::string() : textOf(key);
        // an empty key never reaches the store
        if (text.empty()) return report(Result::State::storage, Result::NO_BODY_STORAGE, "empty message body key");
        auto* storage = context_->storage();
        if (storage == nullptr || !storage->fetch(text, this))
            return report(Result::State::storage, Result::NO_BODY_STORAGE, "No connection to message body storage");
        return;
    }
    if (content.type() == fjson_type_object)
        return report(Result::State::responsive, Result::INVALID_RESPONSIVE, noRenderer);
    std::string text = textOf(content);
    // the text up to its first zero byte
    auto zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    build(std::move(text));
}

void Loader::onFetched(std::string&& data) {
    Value object;
    if (jsonObject(data, &object)) return report(Result::State::responsive, Result::INVALID_RESPONSIVE, noRenderer);
    build(std::move(data));
}

void Loader::onReschedule(std::int64_t delay) {
    if (client_ != nullptr) client_->onReschedule(this, long(delay));
    delete this;
}

void Loader::onError(std::string const& message) {
    report(Result::State::storage, Result::NO_BODY_STORAGE, message.c_str());
}

void Loader::build(std::string&& text) {
    std::unique_ptr<Personalized> mail;
    try {
        mail = std::make_unique<Personalized>(std::move(text));
        mail->initialize(message_);
    } catch (std::exception const& error) {
        return report(Result::State::personalize, Result::PERSONALIZATION, error.what());
    }
    report(std::move(mail));
}

void Loader::report(std::unique_ptr<Tavolen::Mail::Message> mail) {
    message_->assign(std::move(mail));
    if (client_ != nullptr) client_->onSuccess(this);
    delete this;
}

void Loader::report(Result::State state, Result::Internal code, char const* text) {
    if (client_ != nullptr) client_->onFailure(this, state, code, text);
    delete this;
}

} // namespace Email
