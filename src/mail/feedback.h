#pragma once
// Abuse feedback reports (the standard message/feedback-report part, and the complaint
// format of the Hotmail service), message disposition notifications, and the returned
// message of a report presented as an editable message. Values are raw views as in
// deliverystatus.h; lists are copies of the values in header order.
#include <memory>
#include <vector>
#include "mail/deliverystatus.h"
#include "mail/message.h"

namespace Tavolen::Mail {

class FeedbackReport {
public:
    FeedbackReport() = default;
    FeedbackReport(FeedbackReport const&) = delete;
    FeedbackReport& operator=(FeedbackReport const&) = delete;
    virtual ~FeedbackReport() = default;

    virtual Mime::Value const& feedbackType() const = 0;
    virtual Mime::Value const& userAgent() const = 0;
    virtual Mime::Value const& version() const = 0;
    virtual Mime::Value const& originalEnvelopeID() const = 0;
    virtual Mime::Value const& originalMailFrom() const = 0;
    virtual Mime::Value const& arrivalDate() const = 0;
    virtual Mime::Value const& reportingMta() const = 0;
    virtual Mime::Value const& sourceIp() const = 0;
    virtual Mime::Value const& reportedDomains() const = 0;
    virtual Mime::Value const& reportedUris() const = 0;
    virtual int incidents() const = 0;
    virtual std::vector<Mime::Value> authenticationResults() const = 0;
    virtual std::vector<Mime::Value> originalRcptTo() const = 0;
    virtual std::vector<Mime::Value> removalRecipients() const = 0;
};

// A message/feedback-report part: its decoded body is a header block of report fields.
class NormalFeedbackReport : public ExtractedMime, public FeedbackReport {
public:
    explicit NormalFeedbackReport(Mime::Object const* part);

    Mime::Value const& feedbackType() const override { return header()->get("feedback-type"); }
    Mime::Value const& userAgent() const override { return header()->get("user-agent"); }
    Mime::Value const& version() const override { return header()->get("version"); }
    Mime::Value const& originalEnvelopeID() const override { return header()->get("original-envelope-id"); }
    Mime::Value const& originalMailFrom() const override { return header()->get("original-mail-from"); }
    Mime::Value const& arrivalDate() const override { return header()->get("arrival-date"); }
    Mime::Value const& reportingMta() const override { return header()->get("reporting-mta"); }
    Mime::Value const& sourceIp() const override { return header()->get("source-ip"); }
    Mime::Value const& reportedDomains() const override { return header()->get("reported-domain"); }
    Mime::Value const& reportedUris() const override { return header()->get("reported-uri"); }
    // the Incidents field read like std::stoi; 0 when it holds no number or one outside
    // the range of int
    int incidents() const override;
    std::vector<Mime::Value> authenticationResults() const override { return header()->all("authentication-results"); }
    std::vector<Mime::Value> originalRcptTo() const override { return header()->all("original-rcpt-to"); }
    std::vector<Mime::Value> removalRecipients() const override { return header()->all("removal-recipient"); }
};

// A complaint of the Hotmail service: fixed answers, the rest from the header of the
// first embedded message/rfc822 (or message/global) part that parses. Without such a
// part the header-based answers are the empty value and empty lists. The complaint
// message must outlive the report (the embedded message is parsed in place).
class HotmailFeedbackReport : public FeedbackReport {
public:
    explicit HotmailFeedbackReport(Mime::Object const& complaint);
    ~HotmailFeedbackReport() override;

    // the embedded message; null when none
    Mime::Object* embedded() const { return embedded_.get(); }

    Mime::Value const& feedbackType() const override;
    Mime::Value const& userAgent() const override;
    Mime::Value const& version() const override;
    Mime::Value const& originalEnvelopeID() const override;
    Mime::Value const& originalMailFrom() const override;
    Mime::Value const& arrivalDate() const override;
    Mime::Value const& reportingMta() const override;
    Mime::Value const& sourceIp() const override;
    Mime::Value const& reportedDomains() const override;
    Mime::Value const& reportedUris() const override;
    int incidents() const override { return 1; }
    std::vector<Mime::Value> authenticationResults() const override;
    std::vector<Mime::Value> originalRcptTo() const override;
    std::vector<Mime::Value> removalRecipients() const override { return {}; }

private:
    Mime::Value const& field(char const* name) const;
    std::vector<Mime::Value> fields(char const* name) const;

    std::unique_ptr<Mime::Object> embedded_;
    Mime::Header const* header_ = nullptr;
};

// A message/disposition-notification part; its fields are read by name through
// header().
class DispositionNotification : public ExtractedMime {
public:
    explicit DispositionNotification(Mime::Object const* part);
    ~DispositionNotification() override;
};

// The returned message (message/rfc822, message/global) or its header block
// (text/rfc822-headers, message/global-headers) as an editable message over the
// extracted entity. A Message-ID is added to the entity when it has none. The message
// face goes first on destruction, then the entity and its buffer.
class OriginalMail : public ExtractedMime, public Message {
public:
    explicit OriginalMail(Mime::Object const* part);
    ~OriginalMail() override;
};

} // namespace Tavolen::Mail
