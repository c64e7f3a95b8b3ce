#include "email/loader/loader.h"
#include <atomic>
#include <cstring>
#include <stdexcept>
#include "base/json/value.h"
#include "responsive/document/document.h"
#include "responsive/output/mime.h"
#include "responsive/downloads/swayform.h"
#include "email/message/message.h"
#include "email/loader/personalized.h"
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

std::atomic<Swayform::Thread*> sharedThread{nullptr};

// what a worker renders through when no shared thread is set: every fetch fails
class NoDownloads : public Tavolen::Responsive::Resources {
public:
    void get(char const*, ResourceCallback const& callback) override { callback(nullptr); }
};

// the resources of this worker thread, made at the first rendering on its loop
Tavolen::Responsive::Resources* resources(Tavolen::Event::Loop* loop) {
    thread_local std::unique_ptr<Tavolen::Responsive::Resources> own;
    thread_local Tavolen::Event::Loop* ownLoop = nullptr;
    thread_local Swayform::Thread* ownThread = nullptr;
    auto* thread = sharedThread.load();
    if (!own || ownLoop != loop || ownThread != thread) {
        own.reset();
        if (thread) own = std::make_unique<Swayform::Worker>(loop, thread);
        else own = std::make_unique<NoDownloads>();
        ownLoop = loop;
        ownThread = thread;
    }
    return own.get();
}

} // namespace

void Loader::responsive(Swayform::Thread* thread) { sharedThread = thread; }

void Loader::render(Value const& source) {
    try {
        Tavolen::Responsive::Document document(source);
        std::shared_ptr<Tavolen::Responsive::Document> personal;
        Variables data(message_.get());
        if (data.personalisable()) personal = document.personalize(static_cast<Quillet::Data const&>(data));
        auto const& chosen = personal ? *personal : document;
        rendering_ = true;
        mime_.reset(new Tavolen::Responsive::MIME(
            resources(context_->loop()), chosen, 0,
            [this](Tavolen::Responsive::MIME*, Tavolen::Responsive::Errors const& errors) {
                errors_.assign(errors.begin(), errors.end());
                done_ = true;
                if (!rendering_) rendered();
            }));
        rendering_ = false;
    } catch (std::exception const& error) {
        rendering_ = false;
        if (!done_) return report(Result::State::responsive, Result::INVALID_RESPONSIVE, error.what());
    }
    // completed inside the constructor: reported now that the message is held
    if (done_) rendered();
}

void Loader::rendered() {
    if (!mime_ && errors_.empty()) errors_.push_back("responsive document not rendered");
    if (!errors_.empty()) {
        mime_.reset();
        return report(Result::State::responsive, Result::INVALID_RESPONSIVE, errors_.front().c_str());
    }
    report(std::unique_ptr<Tavolen::Mail::Message>(mime_.release()));
}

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
    if (content.type() == fjson_type_object) return render(content);
    if (content.type() == fjson_type_string) {
        // every byte of the text, NUL bytes too (the writer encodes them for the hop or
        // refuses the message), parsed where it is: the message holds its content as
        // long as the mail message it will own
        char const* text = content.c_str();
        std::size_t size = content.size();
        return build([text, size] { return std::make_unique<Personalized>(text, size); });
    }
    build(textOf(content));
}

void Loader::onFetched(std::string&& data) {
    Value object;
    if (jsonObject(data, &object)) return render(object);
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
    build([&text] { return std::make_unique<Personalized>(std::move(text)); });
}

void Loader::build(std::function<std::unique_ptr<Personalized>()> const& parse) {
    std::unique_ptr<Personalized> mail;
    try {
        mail = parse();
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
