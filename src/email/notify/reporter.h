#pragma once
// The job that publishes a due delivery status notification before a message's own
// outcome. It runs on an SMTP worker thread: it takes the message's loaded mail
// message, or loads it again when that can succeed, composes the notification, hands it
// to the source for the DSN queue, and then finishes the message on the success or
// failure side. Made with new; it deletes itself when its work is done.
#include <memory>
#include "base/json/value.h"
#include "email/loader/loader.h"
#include "threads/worker.h"

namespace Status {
class MtaInfo;
}
namespace Tavolen::Mail {
class Message;
}

namespace Email {

class Message;

class DeliveryReporter : public Threads::Worker, public Loader::Client {
public:
    // the message, the sending address of the deciding attempt and its result's JSON
    // (shared, not copied)
    DeliveryReporter(std::shared_ptr<Message> const& message, std::shared_ptr<Status::MtaInfo> const& mta,
                     Tavolen::JSON::Value const& result);
    DeliveryReporter(DeliveryReporter const&) = delete;
    DeliveryReporter& operator=(DeliveryReporter const&) = delete;

    void process(Threads::Context* context) override;
    void onSuccess(Loader const* loader) override;
    void onFailure(Loader const* loader, Result::State state, Result::Internal code, char const* text) override;
    void onReschedule(Loader const* loader, long delay) override;

    // the outcome arose while the message was loaded (body store, personalisation,
    // responsive rendering): loading it again would fail the same way
    bool loaded() const;
    // composes and publishes the notification with the returned message (or none),
    // finishes the message and deletes the reporter
    void send(Tavolen::Mail::Message const* mail);

    // A job dropped before it finished (its worker ended first) takes the message's
    // hand-on back, so that the queue message is rejected rather than lost.
    ~DeliveryReporter() override;

private:
    std::shared_ptr<Message> message_;
    std::shared_ptr<Status::MtaInfo> mta_;
    Tavolen::JSON::Value result_;
    bool finished_ = false;
};

} // namespace Email
