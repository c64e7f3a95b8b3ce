#pragma once
// Recognition of received reports: delivery status notifications, provider bounces,
// disposition notifications, abuse feedback reports and DMARC aggregate reports. A
// Report wraps a received message (adding a Message-ID when it has none) and process()
// tells whether it is a report, keeping the pieces it read. The received message must
// outlive the report.
#include <cstdint>
#include <memory>
#include <string>
#include "mail/message.h"

namespace Tavolen::Mail {

class DeliveryStatus;
class DispositionNotification;
class FeedbackReport;

namespace DMARC {
class Report;
}

// The marks of the providers' bounce and complaint senders.
struct ProviderMarks {
    // contained in From (or else Return-Path) of a Hotmail complaint
    char const* hotmailSender;
    // the whole From of a Gmail bounce (compared ignoring case)
    char const* gmailFrom;
    // the whole From of a Rediffmail bounce
    char const* rediffSender;
    // the whole From of a WEB.DE bounce
    char const* webdeFrom;
    // the whole From of a GMX bounce
    char const* gmxFrom;
    // contained in From of a T-Online bounce
    char const* tonlineDomain;
};

ProviderMarks const& providerMarks();

class Report : public Base {
public:
    // limit: the cap on an unpacked DMARC report attachment
    explicit Report(Mime::Object* message, std::uint64_t dmarcLimit = 32ull << 20);
    ~Report() override;

    // recognises and reads; true when the message is a report. Never throws.
    bool process();

    // the recognisers, in the order process() tries them
    bool processExim(Mime::Object const& message);
    bool processQmail(Mime::Object const& message);
    bool processHotmail(Mime::Object const& message);
    bool processYahoo(Mime::Object const& message);
    bool processGmail(Mime::Object const& message);
    bool processRediffmail(Mime::Object const& message);
    bool processWebDe(Mime::Object const& message);
    bool processGmx(Mime::Object const& message);
    bool processTOnline(Mime::Object const& message);
    bool processMSExchange(Mime::Object const& message);
    // classifies one object (the message or a direct part) by its content type
    bool processPart(Mime::Object const& part);

    DeliveryStatus const* deliveryStatus() const { return deliveryStatus_.get(); }
    DispositionNotification const* dispositionNotification() const { return disposition_.get(); }
    FeedbackReport const* feedbackReport() const { return feedback_.get(); }
    Message const* originalMessage() const { return original_.get(); }
    DMARC::Report const* dmarcReport() const { return dmarc_.get(); }
    bool headersOnly() const { return headersOnly_; }
    std::string const& explanation() const { return explanation_; }
    // a delivery status, disposition notification, feedback report or DMARC report
    bool holdsReport() const;

protected:
    // wraps a returned MIME object as a message (a seam for tests)
    virtual std::unique_ptr<Message> wrap(Mime::Object* returned);

private:
    void storeStatus(std::unique_ptr<DeliveryStatus> status);
    // reads the message as a delivery status of the kind, stores it, and gives the
    // object the status holds of the message that came back (`part`: returned or
    // headers), null when none; wrapping that object is left to the caller
    template <typename Status>
    Mime::Object* storeStatusOf(Mime::Object const& message,
                                Mime::Object* (Status::*part)() const = &Status::returned);
    void storeFeedback(std::unique_ptr<FeedbackReport> report);
    // wraps the returned object of the slot just stored; false when wrapping failed
    bool storeReturned(Mime::Object* returned);

    std::uint64_t dmarcLimit_;
    std::unique_ptr<DeliveryStatus> deliveryStatus_;
    std::unique_ptr<DispositionNotification> disposition_;
    std::unique_ptr<FeedbackReport> feedback_;
    std::unique_ptr<Message> original_;
    std::unique_ptr<DMARC::Report> dmarc_;
    bool headersOnly_ = false;
    // the original message wraps an object owned by the delivery status or feedback slot
    bool originalBorrowed_ = false;
    std::string explanation_;
};

} // namespace Tavolen::Mail
