/*
 * Answers questions about abuse complaints from MIME headers and opens the returned mail of a
 * report for editing. The standard report reads its own field block, whereas a Hotmail complaint
 * has none, so its constructor looks for an embedded message and the getters then read that
 * message's header or return fixed values. The header pointer is set once an embedded message has
 * parsed, and without one the lookups fall back to empty results.
 */
#include "mail/feedback.h"
#include <cstring>
#include <stdexcept>
#include <string>
#include "mime/fields.h"

namespace Tavolen::Mail {

namespace {

Mime::Value literal(char const* text) { return Mime::Value(text, std::strlen(text)); }

// the fixed answers of a Hotmail complaint, made once
struct HotmailAnswers {
    Mime::Value spam = literal("spam");
    Mime::Value hotmail = literal("Hotmail");
    Mime::Value version = literal("0");
};

HotmailAnswers const& hotmail() {
    // The getters return references, so the answers live in a static object instead of a
    // temporary.
    static HotmailAnswers const answers;
    return answers;
}

bool embeddedMessage(Mime::Object const& part) {
    Mime::Value const& value = part.header().get("content-type");
    // An absent or empty type is no embedded message, and neither is one that fails to parse
    // below.
    if (value.size() == 0) return false;
    try {
        Mime::ContentType type(value.data(), value.size(), true);
        return type.type().equals("message/rfc822") || type.type().equals("message/global");
    } catch (std::exception const&) {
        return false;
    }
}

} // namespace

NormalFeedbackReport::NormalFeedbackReport(Mime::Object const* part) : ExtractedMime(part) {}

int NormalFeedbackReport::incidents() const {
    std::string text = header()->get("incidents").str();
    try {
        // stoi skips leading blanks and stops at the first non-digit, so "3 mails" gives 3. Both
        // of its exceptions, for no number and for overflow, derive from std::logic_error.
        return std::stoi(text);
    } catch (std::logic_error const&) {
        return 0;
    }
}

HotmailFeedbackReport::HotmailFeedbackReport(Mime::Object const& complaint) {
    for (auto const& part : complaint.body().list()) {
        if (!embeddedMessage(*part)) continue;
        try {
            embedded_ = std::make_unique<Mime::Object>(part->body().data(), part->body().size());
            // Reached after a successful parse, so header_ points into embedded_ or stays null. A
            // part that throws is passed over and the next one is tried.
            header_ = &embedded_->header();
            break;
        } catch (std::exception const&) {
            embedded_.reset();
        }
    }
}

HotmailFeedbackReport::~HotmailFeedbackReport() = default;

Mime::Value const& HotmailFeedbackReport::field(char const* name) const {
    return header_ ? header_->get(name) : Mime::empty_value();
}

std::vector<Mime::Value> HotmailFeedbackReport::fields(char const* name) const {
    return header_ ? header_->all(name) : std::vector<Mime::Value>();
}

Mime::Value const& HotmailFeedbackReport::feedbackType() const { return hotmail().spam; }
Mime::Value const& HotmailFeedbackReport::userAgent() const { return hotmail().hotmail; }
Mime::Value const& HotmailFeedbackReport::version() const { return hotmail().version; }
Mime::Value const& HotmailFeedbackReport::originalEnvelopeID() const { return Mime::empty_value(); }
Mime::Value const& HotmailFeedbackReport::originalMailFrom() const { return field("return-path"); }
Mime::Value const& HotmailFeedbackReport::arrivalDate() const { return field("x-originalarrivaltime"); }
Mime::Value const& HotmailFeedbackReport::reportingMta() const { return hotmail().hotmail; }
Mime::Value const& HotmailFeedbackReport::sourceIp() const { return field("x-reporter-ip"); }
Mime::Value const& HotmailFeedbackReport::reportedDomains() const { return Mime::empty_value(); }
Mime::Value const& HotmailFeedbackReport::reportedUris() const { return Mime::empty_value(); }
std::vector<Mime::Value> HotmailFeedbackReport::authenticationResults() const { return fields("x-auth-result"); }
std::vector<Mime::Value> HotmailFeedbackReport::originalRcptTo() const { return fields("x-hmxmroriginalrecipient"); }

DispositionNotification::DispositionNotification(Mime::Object const* part) : ExtractedMime(part) {}

DispositionNotification::~DispositionNotification() = default;

// ExtractedMime is the first base, so the entity exists by the time Message receives a pointer to
// it.
OriginalMail::OriginalMail(Mime::Object const* part) : ExtractedMime(part), Message(&mutableEntity()) {}

OriginalMail::~OriginalMail() = default;

} // namespace Tavolen::Mail
