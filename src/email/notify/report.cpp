/*
 * Builds the MIME parts of a notification and wraps the finished multipart in a JSON document for
 * the outbox. The two DeliveryReport constructors drive it: each writes the top header, then
 * appends the explanation, the delivery status and, when a message is at hand, its whole text or
 * its header, and serialises the result last. Each part first composes its complete text in a
 * member of its own and then hands that buffer to its body. While composing, a part tracks whether
 * anything international went in, because that decides its content type.
 */
#include "email/notify/report.h"
#include <cmath>
#include <cstring>
#include <optional>
#include <strings.h>
#include "base/toolbox/datetime.h"
#include "dns/names/hostname.h"
#include "email/message/address.h"
#include "email/message/message.h"
#include "email/message/options.h"
#include "mail/message.h"
#include "mime/address.h"
#include "mime/fields.h"
#include "mime/filter/text.h"
#include "mime/values.h"
#include "status/core/mtainfo.h"

namespace Email {

using Tavolen::JSON::Value;
namespace Mime = Tavolen::Mime;
namespace Filter = Tavolen::Filter;

namespace {

bool eightbit(char const* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        if (static_cast<unsigned char>(data[i]) >= 0x80) return true;
    return false;
}

bool eightbit(std::string const& text) { return eightbit(text.data(), text.size()); }

// the Unicode and the ASCII form of a host name differ (ignoring case)
bool international(Tavolen::Dns::Hostname const& name) {
    // A name without a Unicode form counts as not international, which also keeps a null pointer
    // out of strcasecmp.
    if (name.empty() || !name.unicode()) return false;
    return strcasecmp(name.unicode(), name.ascii()) != 0;
}

// An empty result means there is no name to show; the callers then leave the whole field out.
std::string unicode(Tavolen::Dns::Hostname const& name) {
    return name.empty() || !name.unicode() ? std::string() : std::string(name.unicode());
}

// a member of a result as text: a string itself, the JSON text of anything else
std::optional<std::string> textOf(Value const& value) {
    // Null gives no value rather than the text "null", so callers can tell a missing member from
    // one that holds something.
    if (value.type() == fjson_type_null) return std::nullopt;
    if (value.type() == fjson_type_string) return std::string(value.c_str());
    return value.str();
}

// a member that is set: any string, true, or a number other than zero
std::optional<std::string> setOf(Value const& value) {
    // Zero and false count as unset so that the caller's default applies: a "code" of 0 gives no
    // value here and is reported as "554" for a failure, while 550 gives "550".
    switch (value.type()) {
    case fjson_type_string: return std::string(value.c_str());
    case fjson_type_boolean:
        if (value.boolean()) return value.str();
        return std::nullopt;
    case fjson_type_int:
    case fjson_type_double:
        if (value.floating() != 0) return value.str();
        return std::nullopt;
    default: return std::nullopt;
    }
}

// the time of a result in whole seconds; the current time without a readable one
long timeOf(Value const& result) {
    auto text = textOf(result.get("time"));
    double seconds = text ? Tavolen::Toolbox::DateTime(text->c_str()).seconds() : double(std::time(nullptr));
    // Floor rounds towards the earlier second, also for negative values: 12.9 gives 12 and -0.5
    // gives -1, where a plain cast would give 0.
    return long(std::floor(seconds));
}

std::string dateText(long time) { return Mime::DateTime(std::time_t(time)).text(); }

// One field of the delivery-status part. Names and values pass through the MIME
// library's word wrapper: long values fold, and a line end in a value (a remote
// server's text) becomes a blank or a fold, never a field of its own.
void field(std::string& out, std::string const& name, std::string const& value) {
    {
        // The wrapper writes through the sink straight into the output. The flush pushes out what
        // the wrapper still holds, and the block ends both filters before the newline is added, so
        // the line end stays behind the complete value and is not itself wrapped.
        Filter::String sink(&out);
        Filter::WordWrap wrap(Mime::Capabilities::utf8(), static_cast<Filter::Result*>(&sink));
        wrap.process(name.data(), name.size(), false);
        wrap.process(": ", 2, true);
        wrap.process(value.data(), value.size(), false);
        wrap.flush();
    }
    out += '\n';
}

char const* actionText(Action action) {
    switch (action) {
    case Action::delivered: return "delivered";
    case Action::failed: return "failed";
    case Action::relayed: return "relayed";
    }
    // Reached only by a value outside the enumeration; such a value is reported as a failure.
    return "failed";
}

// "Original-Recipient" when the ORCPT value's address (decoded) is one complete
// address; sets the flag for an international one
void originalRecipient(std::string& out, char const* orcpt, bool& international) {
    if (!orcpt) return;
    try {
        // The value is decoded and parsed before anything is appended, so one that throws there
        // leaves the output as it was and costs the report only this optional field. The flag is
        // only ever raised, never reset, which keeps what the caller found earlier.
        OriginalRecipient const original(orcpt);
        std::string const& text = original.address();
        Mime::Address address(text.data(), text.size(), true);
        if (address.international()) international = true;
        field(out, "Original-Recipient", std::string(address.international() ? "utf-8" : "rfc822") + ";" +
                                             address.full());
    } catch (...) {
        // not an address: no field
    }
}

// The parameter type does the work: a pointer to any derived part converts to a shared_ptr of
// Mime::Object here, so append is called with that one type for all parts.
std::shared_ptr<Mime::Object> typed(std::shared_ptr<Mime::Object> object) { return object; }

// the top-level object with its six fields, in order
void topHeader(Mime::Object& top, Status::MtaInfo const& mta, std::string const& to, char const* dateName,
               long time) {
    auto& header = top.header();
    header.append("from", mta.postmaster());
    header.append("to", to.c_str());
    header.append("subject", "Delivery Status Notification");
    header.append(dateName, Mime::DateTime(std::time_t(time)));
    header.append("message-id", Mime::RandomID().str().c_str());
    // An array rather than a pointer, so that sizeof yields the length: 17 bytes with the
    // terminating null, 16 without it.
    static char const type[] = "multipart/report";
    Mime::ContentType content(type, sizeof type - 1, false);
    content.params().set("report-type", "delivery-status");
    // Generated anew for each report. The parts are appended after this header is written, and the
    // multipart is serialised only in documentOf.
    content.params().set("boundary", Mime::RandomBoundary().value());
    header.append("Content-Type", content);
}

// Must run after the last part is appended, since the "mime" member is the text of the object at
// this moment. NoDSN adds no data members to Value, so it can be stored as a plain JSON object.
Value documentOf(Status::MtaInfo const& mta, Value const& recipient, Mime::Object const& top) {
    Value document(fjson_type_object);
    document.set("ips", mta.names());
    document.set("recipient", recipient);
    document.set("mime", Value(top.str(true)));
    document.set("dsn", NoDSN());
    return document;
}

} // namespace

// ---- NoDSN

NoDSN::NoDSN() : Value(fjson_type_object) { set("notify", Value("NEVER")); }

bool ReceivedRecipients::listed(std::size_t index) const {
    // The match is a case-sensitive substring search: "SUCCESS,FAILURE" is listed, "success" is
    // not, and a null text never is. Both the explanation and the status filter through this
    // method, so they name the same recipients.
    char const* text = notify(index);
    return local(index) && text && std::strstr(text, "SUCCESS");
}

// ---- explanation

DeliveryExplanation::DeliveryExplanation(Action action, JsonAddress const& recipient) {
    bool international = false;
    // The action matters only for a valid address. A missing or malformed one gets a "could not be
    // delivered" text whatever action was passed.
    if (recipient.valid()) {
        text_ = "Your message to " + recipient.utf8();
        switch (action) {
        case Action::delivered: text_ += " has been delivered."; break;
        case Action::failed: text_ += " could not be delivered."; break;
        case Action::relayed:
            text_ += " has successfully been relayed. However, the mail system to which it was relayed does not "
                     "guarantee that it was actually placed in the inbox.";
            break;
        }
        international = recipient.international();
    } else if (recipient.value().type() == fjson_type_null) {
        text_ = "Your message could not be delivered. The address is missing.";
    } else {
        // The null case was taken by the branch above, so textOf has a value to dereference here.
        // A malformed address need not be a string: a number or an object appears as its JSON
        // text.
        std::string value = *textOf(recipient.value());
        text_ = "Your message to " + value + " could not be delivered. The address is malformed.";
        international = eightbit(value);
    }
    text_ += "\n\n";
    assign(international);
}

DeliveryExplanation::DeliveryExplanation(ReceivedRecipients const& recipients) {
    bool international = false;
    text_ = "Your message to the following recipients has been delivered:\n\n";
    for (std::size_t i = 0; i < recipients.size(); ++i) {
        if (!recipients.listed(i)) continue;
        text_ += recipients.address(i).utf8() + "\n";
        // One international address is enough to make the whole part UTF-8.
        if (recipients.address(i).international()) international = true;
    }
    text_ += "\n";
    assign(international);
}

DeliveryExplanation::~DeliveryExplanation() = default;

// Call this last in a constructor: the body is given the address and size of text_ as they are
// now, so text added afterwards would not be covered. The charset and the transfer encoding follow
// the same flag and have to agree.
void DeliveryExplanation::assign(bool international) {
    header().append("Content-Type", international ? "text/plain; charset=utf-8" : "text/plain; charset=us-ascii");
    header().append("Content-Transfer-Encoding", international ? "8bit" : "7bit");
    body().assign(text_.data(), text_.size(), Mime::ContentTransferEncoding(Mime::ContentTransferEncoding::Binary));
}

// ---- delivery status

DeliveryStatus::DeliveryStatus(Dsn const& dsn, Tavolen::Dns::Hostname const& reporting,
                               Tavolen::Dns::Hostname const& remote, JsonAddress const& recipient, Action action,
                               char const* code, char const* status, char const* description, long time) {
    // The local variable hides the function of the same name, even in its own initialiser, hence
    // the Email:: qualification.
    bool international = Email::international(reporting) || Email::international(remote) || recipient.international();
    if (char const* envid = dsn.envid()) {
        if (eightbit(envid, std::strlen(envid))) international = true;
        field(text_, "Original-Envelope-Id", envid);
    }
    std::string reporter = unicode(reporting);
    if (!reporter.empty()) field(text_, "Reporting-Mta", "dns; " + reporter);
    // The empty line ends the fields about the message as a whole; those that follow are about the
    // recipient. Moving a field across it changes what it describes.
    text_ += "\n";

    originalRecipient(text_, dsn.orcpt(), international);
    // Final-Recipient is written in every case. A null address leaves only the type, "rfc822;",
    // and a malformed one is shown as it was given.
    if (recipient.valid()) field(text_, "Final-Recipient", std::string(recipient.prefix()) + ";" + recipient.utf8());
    else if (recipient.value().type() == fjson_type_null) field(text_, "Final-Recipient", "rfc822;");
    else field(text_, "Final-Recipient", "rfc822;" + *textOf(recipient.value()));
    field(text_, "Action", actionText(action));
    field(text_, "Status", status ? status : "");
    // Needs a failure with both texts present: code "550" and description "mailbox full" give
    // "smtp; 550 mailbox full". Without a description the field is omitted, even if a code is
    // known.
    if (action == Action::failed && code && description)
        field(text_, "Diagnostic-Code", std::string("smtp; ") + code + " " + description);
    field(text_, "Last-Attempt-Date", dateText(time));
    std::string server = unicode(remote);
    if (!server.empty()) field(text_, "Remote-MTA", "dns;" + server);

    // The last contribution to the flag, so it has to come before assign, which picks the content
    // type from it.
    if (description && eightbit(description, std::strlen(description))) international = true;
    assign(international);
}

DeliveryStatus::DeliveryStatus(std::shared_ptr<Message> const& message, Tavolen::Dns::Hostname const& reporting,
                               Action action, Value const& result) {
    bool failed = action == Action::failed;
    long time = timeOf(result);
    auto description = textOf(result.get("description"));
    auto status = setOf(result.get("status"));
    auto code = setOf(result.get("code"));
    auto mta = textOf(result.get("mta"));
    // The conversion may throw for a name it cannot take; the exception leaves the constructor and
    // the report is not composed.
    Tavolen::Dns::Hostname remote = mta ? Tavolen::Dns::Hostname(mta->c_str(), false) : Tavolen::Dns::Hostname();
    // A temporary part does the formatting. It reads the optionals through c_str pointers, so they
    // must stay alive until it is built. A failure with neither code nor status is reported as
    // "554" and "5.0.0", any other action as "250" and "2.0.0".
    DeliveryStatus general(message->dsn(), reporting, remote, message->recipient(), action,
                           code ? code->c_str() : (failed ? "554" : "250"),
                           status ? status->c_str() : (failed ? "5.0.0" : "2.0.0"),
                           description ? description->c_str() : nullptr, time);
    // The text is copied and the body assigned from this object's own copy, because the temporary
    // part ends with the constructor. The content type is taken over too, as the international
    // flag was worked out there.
    text_ = general.text_;
    header().append("Content-Type", general.header().get("content-type").str().c_str());
    body().assign(text_.data(), text_.size(), Mime::ContentTransferEncoding(Mime::ContentTransferEncoding::Binary));
}

DeliveryStatus::DeliveryStatus(Tavolen::Dns::Hostname const& reporting, char const* envid,
                               ReceivedRecipients const& recipients, long time) {
    bool international = Email::international(reporting);
    if (envid) {
        if (eightbit(envid, std::strlen(envid))) international = true;
        field(text_, "Original-Envelope-Id", envid);
    }
    std::string reporter = unicode(reporting);
    if (!reporter.empty()) field(text_, "Reporting-Mta", "dns; " + reporter);
    for (std::size_t i = 0; i < recipients.size(); ++i) {
        if (!recipients.listed(i)) continue;
        // Each listed recipient opens its own group with an empty line. Two listed recipients
        // therefore give three groups: the message fields and one for each of them.
        text_ += "\n";
        originalRecipient(text_, recipients.orcpt(i), international);
        Address const& address = recipients.address(i);
        if (address.international()) international = true;
        field(text_, "Final-Recipient", std::string(address.prefix()) + ";" + address.utf8());
        field(text_, "Action", "delivered");
        field(text_, "Status", "2.0.0");
        field(text_, "Last-Attempt-Date", dateText(time));
    }
    assign(international);
}

DeliveryStatus::~DeliveryStatus() = default;

void DeliveryStatus::assign(bool international) {
    header().append("Content-Type", international ? "message/global-delivery-status" : "message/delivery-status");
    body().assign(text_.data(), text_.size(), Mime::ContentTransferEncoding(Mime::ContentTransferEncoding::Binary));
}

// ---- the returned message

DeliveryOriginal::DeliveryOriginal(Mime::Object const* returned) {
    // Eight-bit data in either the header or the body selects the international type. The pointer
    // is used unchecked, so callers must not pass null.
    bool wide = returned->header().eightbit() || returned->body().eightbit();
    header().append("Content-Type", wide ? "message/global" : "message/rfc822");
    // Encoded into a member, so the buffer the body is assigned from lasts as long as the part.
    returned->encode(&memory_, Mime::Capabilities::utf8(), true);
    std::string const& text = memory_.buffer();
    body().assign(text.data(), text.size(), Mime::ContentTransferEncoding(Mime::ContentTransferEncoding::Binary));
}

DeliveryOriginal::~DeliveryOriginal() = default;

DeliveryHeaders::DeliveryHeaders(Mime::Object const* returned) {
    // Only the header is examined, since the body is not returned: a message with an ASCII header
    // and an eight-bit body is still "text/rfc822-headers" in "7bit".
    bool wide = returned->header().eightbit();
    header().append("Content-Type", wide ? "message/global-headers" : "text/rfc822-headers");
    header().append("Content-Transfer-Encoding", wide ? "8bit" : "7bit");
    returned->header().encode(&memory_, Mime::Capabilities::utf8(), true);
    std::string const& text = memory_.buffer();
    body().assign(text.data(), text.size(), Mime::ContentTransferEncoding(Mime::ContentTransferEncoding::Binary));
}

DeliveryHeaders::~DeliveryHeaders() = default;

// ---- the report

DeliveryReport::DeliveryReport(std::shared_ptr<Message> const& message, std::shared_ptr<Status::MtaInfo> const& mta,
                               Value const& result, Tavolen::Mail::Message const* loaded, bool headers) {
    Results const& results = message->results();
    // Failure is tested first; relayed() is consulted only once a success has been recorded.
    Action action = !results.succeeded() ? Action::failed
                    : results.relayed()  ? Action::delivered
                                         : Action::relayed;
    Mime::Object top;
    topHeader(top, *mta, message->envelope().valid() ? message->envelope().utf8() : std::string(), "Date",
              timeOf(result));
    auto& body = top.body();
    body.append(typed(std::make_shared<DeliveryExplanation>(action, message->recipient())));
    body.append(typed(std::make_shared<DeliveryStatus>(message, mta->hostname(), action, result)));
    // Without a loaded message, or with one that has no object, the report has two parts instead
    // of three.
    Mime::Object const* returned = loaded ? loaded->object() : nullptr;
    if (returned) {
        // Either the caller or the message's own options can reduce the third part to the header;
        // the parameter can never widen it to the full message.
        if (headers || message->dsn().headersOnly()) body.append(typed(std::make_shared<DeliveryHeaders>(returned)));
        else body.append(typed(std::make_shared<DeliveryOriginal>(returned)));
    }
    // The recipient is the envelope's raw JSON value, whereas the "to" header uses its text and is
    // empty when the envelope is not valid.
    document_ = documentOf(*mta, message->envelope().value(), top);
}

DeliveryReport::DeliveryReport(long time, std::shared_ptr<Status::MtaInfo> const& mta, Address const& sender,
                               char const* envid, bool full, ReceivedRecipients const& recipients,
                               Mime::Object const* received) {
    Mime::Object top;
    topHeader(top, *mta, sender.utf8(), "date", time);
    auto& body = top.body();
    body.append(typed(std::make_shared<DeliveryExplanation>(recipients)));
    body.append(typed(std::make_shared<DeliveryStatus>(mta->hostname(), envid, recipients, time)));
    // A null message leaves the third part out. Otherwise the flag alone chooses between the whole
    // message and its header.
    if (received) {
        if (full) body.append(typed(std::make_shared<DeliveryOriginal>(received)));
        else body.append(typed(std::make_shared<DeliveryHeaders>(received)));
    }
    document_ = documentOf(*mta, Value(sender.utf8()), top);
}

} // namespace Email
