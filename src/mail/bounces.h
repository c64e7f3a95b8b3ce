#pragma once
// Readers of the bounce texts of known mail servers and providers. Each one reads the
// whole bounce message once, in its constructor, and answers through DeliveryStatus and
// DeliveryRecipient; every failure throws std::runtime_error and builds nothing.
// Searches run over the raw body of the bounce up to the end of the message text and
// never past it. Values point into the received message (qmail: into its own decoded
// copy), which must outlive the status.
#include <memory>
#include <vector>
#include "mail/deliverystatus.h"

namespace Tavolen::Mail {

// The recipient of a bounce that names exactly one: its address and, for some formats,
// the enhanced status code found next to it.
class SingleDeliveryRecipient : public DeliveryRecipient {
public:
    SingleDeliveryRecipient(Mime::Value address, std::unique_ptr<Mime::Value> status = nullptr)
        : address_(address), status_(std::move(status)) {}

    Mime::Value const& originalRecipient() const override { return address_; }
    Mime::Value const& finalRecipient() const override { return originalRecipient(); }
    // "failed", also for a delay notice
    Mime::Value const& action() const override;
    Mime::Value const& status() const override { return status_ ? *status_ : empty_; }
    Mime::Value const& remoteMta() const override { return empty_; }
    Mime::Value const& diagnosticCode() const override { return empty_; }
    Mime::Value const& lastAttemptDate() const override { return empty_; }
    Mime::Value const& finalLogID() const override { return empty_; }
    Mime::Value const& willRetryUntil() const override { return empty_; }

private:
    Mime::Value address_;
    Mime::Value empty_;
    std::unique_ptr<Mime::Value> status_;
};

class EximDeliveryRecipient : public SingleDeliveryRecipient {
public:
    using SingleDeliveryRecipient::SingleDeliveryRecipient;
};
class YahooDeliveryRecipient : public SingleDeliveryRecipient {
public:
    using SingleDeliveryRecipient::SingleDeliveryRecipient;
};
class GmailDeliveryRecipient : public SingleDeliveryRecipient {
public:
    using SingleDeliveryRecipient::SingleDeliveryRecipient;
};
class RediffDeliveryRecipient : public SingleDeliveryRecipient {
public:
    using SingleDeliveryRecipient::SingleDeliveryRecipient;
};
class WebDEDeliveryRecipient : public SingleDeliveryRecipient {
public:
    using SingleDeliveryRecipient::SingleDeliveryRecipient;
};
class GmxDeliveryRecipient : public SingleDeliveryRecipient {
public:
    using SingleDeliveryRecipient::SingleDeliveryRecipient;
};
class TOnlineDeliveryRecipient : public SingleDeliveryRecipient {
public:
    using SingleDeliveryRecipient::SingleDeliveryRecipient;
};

// The shape shared by the single-recipient readers: the status is a copy of the whole
// bounce message (its own header answers arrivalDate), holds the one recipient and,
// when the format carries one, the returned message or header block.
class SingleDeliveryStatus : public DeliveryStatus, public Mime::Object {
public:
    Mime::Value const& originalEnvelopeID() const override { return empty_; }
    Mime::Value const& reportingMta() const override { return *label_; }
    Mime::Value const& dsnGateway() const override { return empty_; }
    Mime::Value const& receivedFromMta() const override { return reportingMta(); }
    Mime::Value const& arrivalDate() const override { return header().get("date"); }
    std::size_t recipients() const override { return 1; }
    // the one recipient, whatever the position
    DeliveryRecipient const& recipient(std::size_t) const override { return *recipient_; }

    // the returned message (or header block); null when the format carries none
    Mime::Object* returned() const { return returned_.get(); }

protected:
    SingleDeliveryStatus(Mime::Object const& bounce, Mime::Value const& label);
    ~SingleDeliveryStatus() override;

    // the raw body of the bounce: its first byte and the end of the message text
    char const* textBegin() const { return body().data(); }
    char const* textEnd() const { return body().data() + body().size(); }
    // parses the text after the marker (white space skipped) up to the end as the
    // returned message
    void parseReturned(char const* marker);

    Mime::Value empty_;
    Mime::Value const* label_;
    std::unique_ptr<DeliveryRecipient> recipient_;
    std::unique_ptr<Mime::Object> returned_;
};

class EximDeliveryStatus : public SingleDeliveryStatus {
public:
    explicit EximDeliveryStatus(Mime::Object const& bounce);
    // true when the bounce returned only the header block of the message
    bool headersOnly() const { return headersOnly_; }

private:
    bool headersOnly_ = false;
};

class YahooDeliveryStatus : public SingleDeliveryStatus {
public:
    explicit YahooDeliveryStatus(Mime::Object const& bounce);
};

class GmailDeliveryStatus : public SingleDeliveryStatus {
public:
    explicit GmailDeliveryStatus(Mime::Object const& bounce);
};

// carries no returned message
class RediffDeliveryStatus : public SingleDeliveryStatus {
public:
    explicit RediffDeliveryStatus(Mime::Object const& bounce);
};

class WebDEDeliveryStatus : public SingleDeliveryStatus {
public:
    explicit WebDEDeliveryStatus(Mime::Object const& bounce);
};

class GmxDeliveryStatus : public SingleDeliveryStatus {
public:
    explicit GmxDeliveryStatus(Mime::Object const& bounce);
};

class TOnlineDeliveryStatus : public SingleDeliveryStatus {
public:
    explicit TOnlineDeliveryStatus(Mime::Object const& bounce);
};

class QmailDeliveryStatus;

// One recipient paragraph of a qmail bounce.
class QmailDeliveryRecipient : public DeliveryRecipient {
public:
    QmailDeliveryRecipient(QmailDeliveryStatus const* status, Mime::Value address, char const* diagnostic,
                           std::size_t length)
        : status_(status), address_(address), diagnostic_(diagnostic), length_(length) {}

    Mime::Value const& originalRecipient() const override { return address_; }
    Mime::Value const& finalRecipient() const override;
    Mime::Value const& action() const override;
    // the code of the first row of the status table whose text occurs in the diagnostic
    Mime::Value const& status() const override;
    Mime::Value const& remoteMta() const override;
    Mime::Value const& diagnosticCode() const override;
    Mime::Value const& lastAttemptDate() const override;
    Mime::Value const& finalLogID() const override;
    Mime::Value const& willRetryUntil() const override;

    // the diagnostic text of the paragraph
    Mime::String diagnostic() const { return Mime::String(diagnostic_, length_); }

private:
    QmailDeliveryStatus const* status_;
    Mime::Value address_;
    char const* diagnostic_;
    std::size_t length_;
};

// A qmail bounce, read from its decoded body.
class QmailDeliveryStatus : public ExtractedBody, public DeliveryStatus {
public:
    explicit QmailDeliveryStatus(Mime::Object const& bounce);
    ~QmailDeliveryStatus() override;

    Mime::Value const& originalEnvelopeID() const override;
    Mime::Value const& reportingMta() const override { return reportingMta_; }
    Mime::Value const& dsnGateway() const override;
    Mime::Value const& receivedFromMta() const override { return reportingMta_; }
    Mime::Value const& arrivalDate() const override;
    std::size_t recipients() const override { return recipients_.size(); }
    DeliveryRecipient const& recipient(std::size_t index) const override;

    // the returned message; null when the bounce carries none that parses
    Mime::Object* returned() const { return returned_.get(); }

private:
    std::unique_ptr<Mime::Object> returned_;
    Mime::Value reportingMta_;
    std::vector<QmailDeliveryRecipient> recipients_;
};

// A non-delivery report returned inside a message/rfc822 part: the standard delivery
// status and the returned header block found in the first such part that parses.
class MSExchangeDeliveryStatus : public DeliveryStatus {
public:
    explicit MSExchangeDeliveryStatus(Mime::Object const& bounce);
    ~MSExchangeDeliveryStatus() override;

    Mime::Value const& originalEnvelopeID() const override { return status_->originalEnvelopeID(); }
    Mime::Value const& reportingMta() const override { return status_->reportingMta(); }
    Mime::Value const& dsnGateway() const override { return status_->dsnGateway(); }
    Mime::Value const& receivedFromMta() const override { return status_->receivedFromMta(); }
    Mime::Value const& arrivalDate() const override { return status_->arrivalDate(); }
    std::size_t recipients() const override { return status_->recipients(); }
    DeliveryRecipient const& recipient(std::size_t index) const override { return status_->recipient(index); }

    // a copy of the returned-headers part (its header and the header block as body);
    // null when none was found
    Mime::Object* headers() const { return headers_.get(); }

private:
    // the report parsed out of the message/rfc822 part; the status was read from it
    std::unique_ptr<Mime::Object> wrapped_;
    std::unique_ptr<NormalDeliveryStatus> status_;
    std::unique_ptr<Mime::Object> headers_;
};

} // namespace Tavolen::Mail
