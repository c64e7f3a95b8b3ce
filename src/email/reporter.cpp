/*
 * Carries one notification job from the worker's call to its own deletion. process either has the
 * mail message at hand, does without it, or starts a loader whose callbacks come back to this
 * object; these paths meet in send, which publishes the notification first and the message's
 * outcome second. finished_ links send with the destructor, which revokes the message if send
 * never got that far.
 */
#include "email/reporter.h"
#include <exception>
#include <strings.h>
#include "base/logging/global.h"
#include "email/message.h"
#include "email/report.h"
#include "mail/message.h"

namespace Email {

using Tavolen::JSON::Value;

DeliveryReporter::DeliveryReporter(std::shared_ptr<Message> const& message, std::shared_ptr<Status::MtaInfo> const& mta,
                                   Value const& result)
    : message_(message), mta_(mta), result_(result) {}

DeliveryReporter::~DeliveryReporter() {
    if (!finished_ && message_) message_->revoke();
}

bool DeliveryReporter::loaded() const {
    Value state = result_.get("state");
    if (state.type() == fjson_type_null) return false;
    // A state that is not a string is compared by its JSON text.
    std::string text = state.type() == fjson_type_string ? std::string(state.c_str()) : state.str();
    for (char const* name : {"storage", "personalize", "responsive"})
        if (strcasecmp(text.c_str(), name) == 0) return true;
    return false;
}

void DeliveryReporter::process(Threads::Context* context) {
    if (Tavolen::Mail::Message const* mail = message_->mail()) return send(mail);
    // Without a context no loader can be started, so the notification goes out without the mail
    // message.
    if (loaded() || !context) return send(nullptr);
    // The loader is given this object as its client, so the reporter must outlive process and wait
    // for a callback.
    new Loader(context, message_, this);
}

void DeliveryReporter::onSuccess(Loader const*) { send(message_->mail()); }

void DeliveryReporter::onFailure(Loader const*, Result::State, Result::Internal, char const*) { send(nullptr); }

// A postponed load is not waited for.
void DeliveryReporter::onReschedule(Loader const*, long) { send(nullptr); }

void DeliveryReporter::send(Tavolen::Mail::Message const* mail) {
    Handler* handler = message_->handler();
    // A failure to compose or publish is logged and goes no further, so the message still reaches
    // its outcome below.
    try {
        DeliveryReport report(message_, mta_, result_, mail);
        handler->toDeliveryStatusNotifications(message_->queues().dsn(), report.document());
    } catch (std::exception const& error) {
        Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
            << "delivery status notification of message " << message_->document().get("message-id").str()
            << " could not be composed: " << error.what();
    } catch (...) {
        Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
            << "delivery status notification of message " << message_->document().get("message-id").str()
            << " could not be composed";
    }
    // Must come before the delete, or the destructor would revoke a message already handed on.
    finished_ = true;
    std::shared_ptr<Message> finished = message_->cleanup();
    if (message_->results().succeeded()) handler->toSuccess(finished);
    else handler->toFailures(finished);
    // No member may be touched from here on, by the callers either; they return straight after
    // send.
    delete this;
}

} // namespace Email
