#include "mail/report.h"
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include "mail/bounces.h"
#include "mail/deliverystatus.h"
#include "mail/dmarcreport.h"
#include "mail/feedback.h"
#include "mime/fields.h"
#include "mime/filter/sinks.h"

namespace Tavolen::Mail {

ProviderMarks const& providerMarks() {
    static ProviderMarks const marks = {
        "staff@hotmail.com",
        "Mail Delivery Subsystem <mailer-daemon@googlemail.com>",
        "MAILER-DAEMON@rediffmail.com",
        "\"Mail Delivery System\" <mailer-daemon@web.de>",
        "\"GMX Mailer Daemon\" <mailer-daemon@gmx.net>",
        "t-online.de",
    };
    return marks;
}

namespace {

// a search inside the value only, never past its end
bool contains(Mime::Value const& value, char const* text) {
    return Text::find(value.data(), value.data() + value.size(), text) != nullptr;
}

bool equals(Mime::Value const& value, char const* text) { return value.equals(text, std::strlen(text)); }

// the type/subtype is one of the names; false when absent or unparsable
bool typeIs(Mime::Object const& object, std::initializer_list<char const*> names, bool strict = true) {
    Mime::Value const& value = object.header().get("content-type");
    if (value.size() == 0) return false;
    try {
        Mime::ContentType type(value.data(), value.size(), strict);
        for (char const* name : names)
            if (type.type().equals(name)) return true;
    } catch (std::exception const&) {
    }
    return false;
}

} // namespace

Report::Report(Mime::Object* message, std::uint64_t dmarcLimit) : Base(message), dmarcLimit_(dmarcLimit) {}

Report::~Report() {
    // the explanation, the DMARC report, the original message (it may wrap an object
    // that the delivery status or the feedback report owns), then the rest
    explanation_.clear();
    dmarc_.reset();
    original_.reset();
    feedback_.reset();
    disposition_.reset();
    deliveryStatus_.reset();
}

bool Report::holdsReport() const { return deliveryStatus_ || disposition_ || feedback_ || dmarc_; }

std::unique_ptr<Message> Report::wrap(Mime::Object* returned) { return std::make_unique<Message>(returned); }

void Report::storeStatus(std::unique_ptr<DeliveryStatus> status) {
    if (originalBorrowed_) {
        original_.reset();
        originalBorrowed_ = false;
    }
    deliveryStatus_ = std::move(status);
}

void Report::storeFeedback(std::unique_ptr<FeedbackReport> report) {
    if (originalBorrowed_) {
        original_.reset();
        originalBorrowed_ = false;
    }
    feedback_ = std::move(report);
}

template <typename Status>
Mime::Object* Report::storeStatusOf(Mime::Object const& message, Mime::Object* (Status::*part)() const) {
    auto status = std::make_unique<Status>(message);
    Mime::Object* returned = (status.get()->*part)();
    storeStatus(std::move(status));
    return returned;
}

bool Report::storeReturned(Mime::Object* returned) {
    if (!returned) return true;
    try {
        auto message = wrap(returned);
        if (!message) return false;
        original_ = std::move(message);
        originalBorrowed_ = true;
        return true;
    } catch (...) {
        return false;
    }
}

bool Report::process() {
    Mime::Object const& message = *mime();
    try {
        if (processExim(message) || processQmail(message) || processHotmail(message) || processYahoo(message) ||
            processGmail(message) || processRediffmail(message) || processWebDe(message) || processGmx(message) ||
            processTOnline(message) || processMSExchange(message) || processPart(message))
            return true;
        for (auto const& part : message.body().list()) processPart(*part);
    } catch (...) {
    }
    return holdsReport();
}

bool Report::processExim(Mime::Object const& message) {
    try {
        auto const& header = message.header();
        auto last = header.rfind("received");
        if (!last.valid() || !contains(last.value(), "(Exim ")) return false;
        if (typeIs(message, {"message/delivery-status", "message/global-delivery-status", "multipart/report"}, false))
            return false;
        return storeReturned(storeStatusOf<EximDeliveryStatus>(message));
    } catch (...) {
        return false;
    }
}

bool Report::processQmail(Mime::Object const& message) {
    try {
        auto const& body = message.body();
        char const* end = body.data() + body.size();
        char const* start = Text::skipSpace(body.data(), end);
        static char const greeting[] = "Hi. This is the qmail-send";
        if (std::size_t(end - start) < sizeof greeting - 1 || std::memcmp(start, greeting, sizeof greeting - 1) != 0)
            return false;
        return storeReturned(storeStatusOf<QmailDeliveryStatus>(message));
    } catch (...) {
        return false;
    }
}

bool Report::processHotmail(Mime::Object const& message) {
    try {
        auto const& header = message.header();
        char const* sender = providerMarks().hotmailSender;
        if (!contains(header.get("from"), sender) && !contains(header.get("return-path"), sender)) return false;
        auto report = std::make_unique<HotmailFeedbackReport>(message);
        Mime::Object* embedded = report->embedded();
        storeFeedback(std::move(report));
        return storeReturned(embedded);
    } catch (...) {
        return false;
    }
}

bool Report::processYahoo(Mime::Object const& message) {
    try {
        auto const& header = message.header();
        if (!equals(header.get("X-Yahoo-Newman-Property"), "bmbounce") || !equals(header.get("subject"), "Failure Notice"))
            return false;
        storeReturned(storeStatusOf<YahooDeliveryStatus>(message));
        return true;
    } catch (...) {
        return false;
    }
}

bool Report::processGmail(Mime::Object const& message) {
    try {
        auto const& header = message.header();
        if (!header.contains("X-Google-DKIM-Signature") || !equals(header.get("from"), providerMarks().gmailFrom) ||
            !contains(header.get("subject"), "Delivery Status Notification"))
            return false;
        storeReturned(storeStatusOf<GmailDeliveryStatus>(message));
        return true;
    } catch (...) {
        return false;
    }
}

bool Report::processRediffmail(Mime::Object const& message) {
    try {
        if (!equals(message.header().get("from"), providerMarks().rediffSender) ||
            !typeIs(message, {"multipart/mixed"}))
            return false;
        storeStatus(std::make_unique<RediffDeliveryStatus>(message));
        return true;
    } catch (...) {
        return false;
    }
}

bool Report::processWebDe(Mime::Object const& message) {
    try {
        if (!equals(message.header().get("from"), providerMarks().webdeFrom)) return false;
        Mime::Object* returned = storeStatusOf<WebDEDeliveryStatus>(message);
        if (returned && storeReturned(returned)) headersOnly_ = true;
        return true;
    } catch (...) {
        return false;
    }
}

bool Report::processGmx(Mime::Object const& message) {
    try {
        if (!equals(message.header().get("from"), providerMarks().gmxFrom)) return false;
        storeReturned(storeStatusOf<GmxDeliveryStatus>(message));
        return true;
    } catch (...) {
        return false;
    }
}

bool Report::processTOnline(Mime::Object const& message) {
    try {
        if (!contains(message.header().get("from"), providerMarks().tonlineDomain)) return false;
        storeReturned(storeStatusOf<TOnlineDeliveryStatus>(message));
        return true;
    } catch (...) {
        return false;
    }
}

bool Report::processMSExchange(Mime::Object const& message) {
    try {
        if (!message.header().contains("X-MS-Exchange-Message-Is-Ndr")) return false;
        Mime::Object* headers = storeStatusOf<MSExchangeDeliveryStatus>(message, &MSExchangeDeliveryStatus::headers);
        if (headers && storeReturned(headers)) headersOnly_ = true;
        return true;
    } catch (...) {
        return false;
    }
}

bool Report::processPart(Mime::Object const& part) {
    try {
        Mime::Value const& value = part.header().get("content-type");
        if (value.size() == 0) return false;
        Mime::ContentType type(value.data(), value.size(), true);
        auto const& t = type.type();
        try {
            if (t.equals("message/delivery-status") || t.equals("message/global-delivery-status")) {
                storeStatus(std::make_unique<NormalDeliveryStatus>(&part));
            } else if (t.equals("message/disposition-notification")) {
                disposition_ = std::make_unique<DispositionNotification>(&part);
            } else if (t.equals("message/feedback-report")) {
                storeFeedback(std::make_unique<NormalFeedbackReport>(&part));
            } else if (t.equals("message/rfc822") || t.equals("message/global")) {
                original_ = std::make_unique<OriginalMail>(&part);
                originalBorrowed_ = false;
                headersOnly_ = false;
            } else if (t.equals("text/rfc822-headers") || t.equals("message/global-headers")) {
                original_ = std::make_unique<OriginalMail>(&part);
                originalBorrowed_ = false;
                headersOnly_ = true;
            } else if (t.equals("text/plain")) {
                Filter::String sink(&explanation_);
                part.body().decode(&sink);
            } else if (t.equals("application/zip") || t.equals("application/x-zip-compressed") ||
                       t.equals("application/gzip") || t.equals("text/xml") ||
                       t.equals("application/octet-stream")) {
                dmarc_ = std::make_unique<DMARC::MIMEReport>(&part, dmarcLimit_);
            }
        } catch (...) {
        }
    } catch (...) {
        return false;
    }
    return holdsReport();
}

} // namespace Tavolen::Mail
