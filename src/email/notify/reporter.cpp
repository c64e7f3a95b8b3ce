/*
 * Sends the notification about a message's outcome and then finishes the message. process uses the
 * mail already in memory or starts a Loader, whose callbacks all end in send. send composes the
 * report, shrinks it if it exceeds the broker's limit, passes the message to the success or
 * failure side and deletes the reporter. The object must therefore live on the heap and must not
 * be touched after send.
 */
#include "email/notify/reporter.h"
#include <cstdint>
#include <exception>
#include <strings.h>
#include "base/logging/global.h"
#include "email/message/message.h"
#include "email/notify/report.h"
#include "mail/message.h"

namespace Email {

using Tavolen::JSON::Value;

namespace {

// whether the broker takes the report: its JSON text within the limit (a text of
// escapes takes at most six bytes per byte of the message, so most are not measured)
bool fits(Value const& document, std::uint64_t limit) {
    Value mime = document.get("mime");
    std::size_t size = mime.type() == fjson_type_string ? mime.size() : 0;
    // The cheap bound comes first, as str() would build the entire text. With a limit of 1048576,
    // a mime text of up to 174080 bytes passes unmeasured (174080 * 6 + 4096 = 1048576); a larger
    // one is serialised and counted.
    if (size * 6 + 4096 <= limit) return true;
    return document.str().size() <= limit;
}

} // namespace

DeliveryReporter::DeliveryReporter(std::shared_ptr<Message> const& message, std::shared_ptr<Status::MtaInfo> const& mta,
                                   Value const& result)
    : message_(message), mta_(mta), result_(result) {}

DeliveryReporter::~DeliveryReporter() {
    // Covers a job destroyed before send completed: the message is revoked rather than left
    // without an outcome.
    if (!finished_ && message_) message_->revoke();
}

bool DeliveryReporter::loaded() const {
    Value state = result_.get("state");
    if (state.type() == fjson_type_null) return false;
    std::string text = state.type() == fjson_type_string ? std::string(state.c_str()) : state.str();
    // With one of these states, compared without regard to case, process does not start a Loader
    // and the report goes out without the returned message.
    for (char const* name : {"storage", "personalize", "responsive"})
        if (strcasecmp(text.c_str(), name) == 0) return true;
    return false;
}

void DeliveryReporter::process(Threads::Context* context) {
    if (Tavolen::Mail::Message const* mail = message_->mail()) return send(mail);
    if (loaded() || !context) return send(nullptr);
    // The loader gets this object as its receiver, so the reporter has to stay alive until one of
    // the callbacks below runs.
    new Loader(context, message_, this);
}

void DeliveryReporter::onSuccess(Loader const*) { send(message_->mail()); }

// A message that cannot be loaded does not hold up the notification; it is sent with two parts.
void DeliveryReporter::onFailure(Loader const*, Result::State, Result::Internal, char const*) { send(nullptr); }

void DeliveryReporter::onReschedule(Loader const*, long) { send(nullptr); }

void DeliveryReporter::send(Tavolen::Mail::Message const* mail) {
    Handler* handler = message_->handler();
    try {
        DeliveryReport report(message_, mta_, result_, mail);
        std::uint64_t const limit = message_->queues().limit();
        // Without a mail there is nothing left to drop, so the report is sent whatever its size.
        if (fits(report.document(), limit) || !mail) {
            handler->toDeliveryStatusNotifications(message_->queues().dsn(), report.document());
        } else {
            // too large for the broker with the whole message: its header, else no third part
            DeliveryReport headers(message_, mta_, result_, mail, true);
            bool const small = fits(headers.document(), limit);
            Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
                << "delivery status notification of message " << message_->document().get("message-id").str()
                << " above the broker's limit of " << limit << " bytes: sent with "
                << (small ? "the header of the message only" : "no part of the message");
            if (small) {
                handler->toDeliveryStatusNotifications(message_->queues().dsn(), headers.document());
            } else {
                DeliveryReport bare(message_, mta_, result_, nullptr);
                handler->toDeliveryStatusNotifications(message_->queues().dsn(), bare.document());
            }
        }
    } catch (std::exception const& error) {
        // A report that cannot be composed is only logged; the message is still finished below.
        Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
            << "delivery status notification of message " << message_->document().get("message-id").str()
            << " could not be composed: " << error.what();
    } catch (...) {
        Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
            << "delivery status notification of message " << message_->document().get("message-id").str()
            << " could not be composed";
    }
    // Set before the deletion, since the destructor would otherwise revoke a message that has been
    // handed on.
    finished_ = true;
    std::shared_ptr<Message> finished = message_->cleanup();
    if (message_->results().succeeded()) handler->toSuccess(finished);
    else handler->toFailures(finished);
    delete this;
}

} // namespace Email
