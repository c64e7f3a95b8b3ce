#pragma once
// Delivery status notifications: a multipart/report of the human explanation, the
// machine-readable delivery status and, when asked for, the returned message or its
// header section, wrapped in an outbox document so that it is delivered like any other
// message. A notification has no envelope sender and asks for no notification itself.
#include <cstddef>
#include <memory>
#include <string>
#include "base/json/value.h"
#include "mime/filter/sinks.h"
#include "mime/object.h"

namespace Status {
class MtaInfo;
}
namespace Tavolen::Dns {
class Hostname;
}
namespace Tavolen::Mail {
class Message;
}

namespace Email {

class Address;
class Dsn;
class JsonAddress;
class Message;

// The action reported for a recipient.
enum class Action { delivered, failed, relayed };

// {"notify": "NEVER"}: no notification about a notification.
class NoDSN : public Tavolen::JSON::Value {
public:
    NoDSN();
};

// The recipients of a received transaction as the notification reads them. A recipient
// is listed when it is local and its NOTIFY text contains "SUCCESS".
class ReceivedRecipients {
public:
    virtual std::size_t size() const = 0;
    virtual Address const& address(std::size_t index) const = 0;
    // the NOTIFY text, null when none
    virtual char const* notify(std::size_t index) const = 0;
    // ORCPT as the client sent it (see OriginalRecipient), null when none
    virtual char const* orcpt(std::size_t index) const = 0;
    virtual bool local(std::size_t index) const = 0;

    bool listed(std::size_t index) const;

protected:
    ~ReceivedRecipients() = default;
};

// The text of a part, owned by the part, raw (binary transfer state) in the body.
class DeliveryExplanation : public Tavolen::Mime::Object {
public:
    // for one message's recipient
    DeliveryExplanation(Action action, JsonAddress const& recipient);
    // the listed recipients of a received transaction
    explicit DeliveryExplanation(ReceivedRecipients const& recipients);
    DeliveryExplanation(DeliveryExplanation const&) = delete;
    DeliveryExplanation& operator=(DeliveryExplanation const&) = delete;
    ~DeliveryExplanation() override;

    std::string const& text() const { return text_; }

private:
    void assign(bool international);

    std::string text_;
};

class DeliveryStatus : public Tavolen::Mime::Object {
public:
    // from a message and the JSON of the result that decided its outcome
    DeliveryStatus(std::shared_ptr<Message> const& message, Tavolen::Dns::Hostname const& reporting, Action action,
                   Tavolen::JSON::Value const& result);
    // the general form; code and description may be null
    DeliveryStatus(Dsn const& dsn, Tavolen::Dns::Hostname const& reporting, Tavolen::Dns::Hostname const& remote,
                   JsonAddress const& recipient, Action action, char const* code, char const* status,
                   char const* description, long time);
    // the listed recipients of a received transaction, all delivered
    DeliveryStatus(Tavolen::Dns::Hostname const& reporting, char const* envid, ReceivedRecipients const& recipients,
                   long time);
    DeliveryStatus(DeliveryStatus const&) = delete;
    DeliveryStatus& operator=(DeliveryStatus const&) = delete;
    ~DeliveryStatus() override;

    std::string const& text() const { return text_; }

private:
    void assign(bool international);

    std::string text_;
};

// The whole returned message.
class DeliveryOriginal : public Tavolen::Mime::Object {
public:
    explicit DeliveryOriginal(Tavolen::Mime::Object const* returned);
    DeliveryOriginal(DeliveryOriginal const&) = delete;
    DeliveryOriginal& operator=(DeliveryOriginal const&) = delete;
    ~DeliveryOriginal() override;

private:
    Tavolen::Filter::Memory memory_;
};

// Only the header section of the returned message.
class DeliveryHeaders : public Tavolen::Mime::Object {
public:
    explicit DeliveryHeaders(Tavolen::Mime::Object const* returned);
    DeliveryHeaders(DeliveryHeaders const&) = delete;
    DeliveryHeaders& operator=(DeliveryHeaders const&) = delete;
    ~DeliveryHeaders() override;

private:
    Tavolen::Filter::Memory memory_;
};

// The notification as an outbox document: "ips", "recipient", "mime", "dsn".
class DeliveryReport {
public:
    // About a message's final outcome, from the sending address that made the deciding
    // attempt, the JSON of its result and the loaded message (null: no third part).
    // Throws what the conversion of the result's "mta" host name throws.
    // With headers, the third part is the message's header whatever the message asked
    // for (a full report that would be too large for the broker).
    DeliveryReport(std::shared_ptr<Message> const& message, std::shared_ptr<Status::MtaInfo> const& mta,
                   Tavolen::JSON::Value const& result, Tavolen::Mail::Message const* loaded, bool headers = false);
    // About a received transaction: the loop time in whole seconds, the receiving local
    // address, the envelope sender, the ENVID (or null), whether RET asked for the full
    // message, the recipients and the received message.
    DeliveryReport(long time, std::shared_ptr<Status::MtaInfo> const& mta, Address const& sender, char const* envid,
                   bool full, ReceivedRecipients const& recipients, Tavolen::Mime::Object const* received);
    DeliveryReport(DeliveryReport const&) = delete;
    DeliveryReport& operator=(DeliveryReport const&) = delete;
    virtual ~DeliveryReport() = default;

    Tavolen::JSON::Value const& document() const { return document_; }

private:
    Tavolen::JSON::Value document_;
};

} // namespace Email
