/*
 * Reads bounce mails written in the free-form layouts of several mail systems and extracts the
 * failed address, a status code where one is found, and usually the returned message. The
 * single-recipient constructors look for the fixed phrases or the structure of one layout and
 * throw std::runtime_error when a required piece is missing, so a constructed object means that
 * the layout matched. The qmail reader instead collects as many recipients as it can read, and the
 * last reader unwraps a standard delivery report nested in the bounce. Positions are plain
 * pointers into the text, and most searches are bounded by its end. Constant answers come from one
 * shared set that is built on first use.
 */
#include "mail/bounces.h"
#include <cassert>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>
#include "mime/fields.h"

namespace Tavolen::Mail {

namespace {

Mime::Value literal(char const* text) { return Mime::Value(text, std::strlen(text)); }

// the fixed answers, made once
struct Fixed {
    Mime::Value failed = literal("failed");
    Mime::Value exim = literal("Exim");
    Mime::Value yahoo = literal("Yahoo");
    Mime::Value gmail = literal("Gmail");
    Mime::Value rediff = literal("Rediff");
    Mime::Value webde = literal("WEB.DE");
    Mime::Value gmx = literal("Gmx");
    Mime::Value tonline = literal("T-Online");
};

// The set lives until the program ends, so references to its members can be returned and kept
// freely. Initialisation of a local static is done once, even with several threads.
Fixed const& fixed() {
    static Fixed const values;
    return values;
}

// The qmail status table: the first row whose text occurs in the diagnostic gives the
// code; the search is case-sensitive and the last, empty row always matches.
struct QmailRow {
    // A view is enough because the rows are built from string literals, which exist for the whole
    // run.
    std::string_view text;
    Mime::Value code;
};

// The order of the rows matters: a more specific text must stand before a general one that can
// occur in the same diagnostic, and the empty text has to stay last, since it matches everything
// and would hide the rows after it.
std::vector<QmailRow> const& qmailTable() {
    static std::vector<QmailRow> const table = [] {
        std::pair<char const*, char const*> const rows[] = {
            {"an't open mailbox for", "5.1.1"},
            {"address no longer accepts mail", "5.1.1"},
            {"no mailbox here by that name", "5.1.1"},
            {"is no longer being used as an email domain", "5.1.1"},
            {"couldn't find any host by that name", "5.1.1"},
            {"does not like recipient", "5.1.3"},
            {"can't handle that recipient", "5.1.3"},
            {"can't accept addresses like that", "5.1.3"},
            {"address must include host name", "5.1.3"},
            {"envelope address too long for", "5.1.3"},
            {"reply mode is on but there is no reply text (ignored)", "5.1.7"},
            {"sender was rejected", "5.1.7"},
            {"unacceptable sender", "5.1.7"},
            {"permanent problem", "5.3.0"},
            {"server permanently rejected message", "5.3.0"},
            {"that message size exceeds my databytes limit", "5.3.4"},
            {"couldn't find a mail exchanger or ip address", "5.4.4"},
            {"it isn't in my control/locals file, so i don't treat it as local", "5.4.6"},
            {"too many hops, this message is looping", "5.4.6"},
            {"message is looping: it already has my delivered-To line.", "5.4.6"},
            {"rcpt first", "5.5.1"},
            {"mail first", "5.5.1"},
            {"failure (77) of \"deliverquota\"", "5.5.2"},
            {"is over the allowed quota", "5.5.2"},
            {"is over quota", "5.5.2"},
            {"quota exceeded", "5.5.2"},
            {"syntax error", "5.5.4"},
            {"cannot transfer messages with partial final lines", "5.6.2"},
            {"blocked by the recipient", "5.7.1"},
            {"your envelope sender is in my badmailfrom list", "5.7.1"},
            {"that domain isn't in my list of allowed rcpthosts", "5.7.1"},
            {"", "5.0.0"},
        };
        std::vector<QmailRow> result;
        for (auto const& [text, code] : rows) result.push_back({text, literal(code)});
        return result;
    }();
    return table;
}

// the end of the run of bytes that are no white space
char const* word(char const* from, char const* end) {
    while (from < end && !Text::space(*from)) ++from;
    // Equals the end of the range when no white space follows, and the start when the range is
    // empty, which gives an empty address.
    return from;
}

// A run of digits and dots with exactly two dots is an enhanced status code.
std::unique_ptr<Mime::Value> statusCode(char const* from, char const* end) {
    char const* stop = from;
    int dots = 0;
    while (stop < end && ((*stop >= '0' && *stop <= '9') || *stop == '.')) {
        if (*stop == '.') ++dots;
        ++stop;
    }
    if (stop == from || dots != 2) return nullptr;
    return std::make_unique<Mime::Value>(from, std::size_t(stop - from));
}

// The address after a "<" up to the next ">", or to the end of the text when the
// closing mark is missing.
Mime::Value bracketed(char const* open, char const* end) {
    // The caller must have checked that open points at a "<" before end. Both "<user> text" and an
    // unclosed "<user" give "user".
    char const* close = Text::find(open + 1, end, ">");
    char const* stop = close ? close : end;
    return Mime::Value(open + 1, std::size_t(stop - open - 1));
}

// Leaves out the terminating NUL that sizeof would count, so adding it to a match gives the first
// character behind the marker.
std::size_t length(char const* marker) { return std::strlen(marker); }

} // namespace

Mime::Value const& SingleDeliveryRecipient::action() const { return fixed().failed; }

// The label is kept by address and has to outlive this object; the constructors below pass members
// of fixed(), which do.
SingleDeliveryStatus::SingleDeliveryStatus(Mime::Object const& bounce, Mime::Value const& label)
    : Mime::Object(bounce), label_(&label) {}

SingleDeliveryStatus::~SingleDeliveryStatus() = default;

// Takes the position just behind a separator. The white space there is skipped because a leading
// empty line would end the header of the returned message before its first field. All the rest of
// the text belongs to that message.
void SingleDeliveryStatus::parseReturned(char const* marker) {
    char const* start = Text::skipSpace(marker, textEnd());
    returned_ = std::make_unique<Mime::Object>(start, std::size_t(textEnd() - start));
}

EximDeliveryStatus::EximDeliveryStatus(Mime::Object const& bounce) : SingleDeliveryStatus(bounce, fixed().exim) {
    char const* end = textEnd();
    static char const separator[] = "address(es) failed:";
    // The address is the first word behind this phrase; the status and the copy of the message are
    // looked for further on.
    char const* found = Text::find(textBegin(), end, separator);
    if (!found) throw std::runtime_error("No address seperator found");
    char const* recipient = Text::skipSpace(found + length(separator), end);
    char const* stop = word(recipient, end);
    std::unique_ptr<Mime::Value> status;
    // The search starts behind the address, so a "550" inside the address is not taken for the
    // reply code. "550 5.1.1 unknown" gives the status "5.1.1", while "550 unknown" leaves it
    // null; a missing status is no error.
    if (char const* code = Text::find(stop, end, "550")) status = statusCode(Text::skipSpace(code + 3, end), end);

    static char const whole[] = "------ This is a copy of the message, including all the headers. ------";
    static char const headers[] = "------ This is a copy of the message's headers. ------";
    // The two markers tell a full copy from one with headers only, and headersOnly_ is set just in
    // the second case. With neither marker the bounce is refused.
    if (char const* copy = Text::find(recipient, end, whole)) {
        parseReturned(copy + length(whole));
    } else if ((copy = Text::find(recipient, end, headers))) {
        headersOnly_ = true;
        parseReturned(copy + length(headers));
    } else {
        throw std::runtime_error("No original message?");
    }
    // The address ends at the first white space. The status may be null here, so the recipient has
    // to cope with having none.
    recipient_ = std::make_unique<EximDeliveryRecipient>(Mime::Value(recipient, std::size_t(stop - recipient)),
                                                         std::move(status));
}

YahooDeliveryStatus::YahooDeliveryStatus(Mime::Object const& bounce) : SingleDeliveryStatus(bounce, fixed().yahoo) {
    char const* end = textEnd();
    static char const notice[] = "Sorry, we were unable to deliver your message to the following address.";
    char const* found = Text::find(textBegin(), end, notice);
    if (!found) throw std::runtime_error("Unable to find the message about undelivered messages");
    char const* recipient = Text::skipSpace(found + length(notice), end);
    static char const separator[] = "--- Below this line is a copy of the message.";
    // Searching from the recipient onward makes sure that the separator found stands behind the
    // notice.
    char const* copy = Text::find(recipient, end, separator);
    if (!copy) throw std::runtime_error("Unable to find the line seperating the original message");
    parseReturned(copy + length(separator));
    // The bound is tested before the character is read, since the notice may be the last thing in
    // the text.
    if (recipient >= end || *recipient != '<') throw std::runtime_error("First character should be a <");
    recipient_ = std::make_unique<YahooDeliveryRecipient>(bracketed(recipient, end));
}

GmailDeliveryStatus::GmailDeliveryStatus(Mime::Object const& bounce) : SingleDeliveryStatus(bounce, fixed().gmail) {
    char const* end = textEnd();
    static char const failed[] = "Delivery to the following recipient failed permanently:";
    static char const delayed[] = "Delivery to the following recipient has been delayed:";
    char const* recipient;
    // The phrase for a permanent failure is tried first; the one for a delay is used only when the
    // first occurs nowhere. Both lead to the same kind of recipient.
    if (char const* found = Text::find(textBegin(), end, failed)) recipient = found + length(failed);
    else if ((found = Text::find(textBegin(), end, delayed))) recipient = found + length(delayed);
    else throw std::runtime_error("No delivery failures?");
    recipient = Text::skipSpace(recipient, end);
    char const* stop = word(recipient, end);
    static char const original[] = "----- Original message -----";
    // This marker is searched from the start of the text, not from the address, so its place
    // relative to the address is not checked.
    char const* copy = Text::find(textBegin(), end, original);
    if (!copy) throw std::runtime_error("There's no original message?");
    parseReturned(copy + length(original));
    recipient_ = std::make_unique<GmailDeliveryRecipient>(Mime::Value(recipient, std::size_t(stop - recipient)));
}

RediffDeliveryStatus::RediffDeliveryStatus(Mime::Object const& bounce)
    : SingleDeliveryStatus(bounce, fixed().rediff) {
    // This layout is recognised by its MIME structure instead of a phrase: a multipart/mixed body
    // whose first part has a single header line with the bracketed address as its name. No
    // returned message is set here.
    Mime::Value const& value = header().get("content-type");
    bool mixed = false;
    // A content type that cannot be parsed counts as not mixed, so it ends in the same error as a
    // different type.
    try {
        mixed = Mime::ContentType(value.data(), value.size(), true).type().equals("multipart/mixed");
    } catch (std::exception const&) {
    }
    if (!mixed) throw std::runtime_error("Not a multipart mixed");
    // Has to come before front(), which is undefined on an empty list.
    if (body().parts() == 0) throw std::runtime_error("No parts? That's odd");
    Mime::Header const& first = body().list().front()->header();
    // Exactly one line is required; a first part with several header fields is taken for some
    // other layout.
    if (first.size() != 1) throw std::runtime_error("We were expecting a total of 1 headers");
    Mime::Key const& name = first[0].key();
    // the address is read from the line's name only
    char const* end = name.data() + name.size();
    // The size is tested first so that no character of an empty name is read. A name of "<user>"
    // gives the address "user".
    if (name.size() == 0 || *name.data() != '<') throw std::runtime_error("First character should be a <");
    recipient_ = std::make_unique<RediffDeliveryRecipient>(bracketed(name.data(), end));
}

namespace {
// Marks the start of the returned headers in both of the next two layouts.
char const originalHeaders[] = "--- The header of the original message is following. ---";
}

WebDEDeliveryStatus::WebDEDeliveryStatus(Mime::Object const& bounce) : SingleDeliveryStatus(bounce, fixed().webde) {
    char const* end = textEnd();
    // The phrase runs over a line break, so it is searched once with each form of line ending.
    static char const crlf[] = "The following address(es)\r\nfailed:";
    static char const lf[] = "The following address(es)\nfailed:";
    char const* recipient;
    if (char const* found = Text::find(textBegin(), end, crlf)) recipient = found + length(crlf);
    else if ((found = Text::find(textBegin(), end, lf))) recipient = found + length(lf);
    else throw std::runtime_error("No delivery failures?");
    recipient = Text::skipSpace(recipient, end);
    // Unlike word(), the scan also stops at a colon, so "user: mailbox full" gives "user".
    char const* stop = recipient;
    while (stop < end && !Text::space(*stop) && *stop != ':') ++stop;
    // Required even though the address is already known: without it the bounce is refused and no
    // recipient is set.
    char const* copy = Text::find(textBegin(), end, originalHeaders);
    if (!copy) throw std::runtime_error("Didn't find a separator for the original message headers and the rest.");
    parseReturned(copy + length(originalHeaders));
    recipient_ = std::make_unique<WebDEDeliveryRecipient>(Mime::Value(recipient, std::size_t(stop - recipient)));
}

GmxDeliveryStatus::GmxDeliveryStatus(Mime::Object const& bounce) : SingleDeliveryStatus(bounce, fixed().gmx) {
    char const* end = textEnd();
    char const* found = Text::find(textBegin(), end, "failed:");
    if (!found) throw std::runtime_error("No address seperator found");
    // 7 is the length of "failed:".
    char const* position = Text::skipSpace(found + 7, end);
    char const* percent = Text::find(position, end, "%");
    if (!percent) throw std::runtime_error("No recipient?");
    // The address lies between the first "%" behind the phrase and the next colon: from "a%user:
    // reason" it is "user". Without a colon it runs to the end of the text.
    char const* address = percent + 1;
    char const* stop = Text::find(address, end, ":");
    if (!stop) stop = end;
    char const* copy = Text::find(position, end, originalHeaders);
    if (!copy) throw std::runtime_error("No original message?");
    parseReturned(copy + length(originalHeaders));
    recipient_ = std::make_unique<GmxDeliveryRecipient>(Mime::Value(address, std::size_t(stop - address)));
}

TOnlineDeliveryStatus::TOnlineDeliveryStatus(Mime::Object const& bounce)
    : SingleDeliveryStatus(bounce, fixed().tonline) {
    char const* end = textEnd();
    static char const failed[] = "|------------------------- Failed addresses follow: ---------------------|";
    static char const follows[] = "|------------------------- Message header follows: ----------------------|";
    char const* found = Text::find(textBegin(), end, failed);
    if (!found) throw std::runtime_error("No address seperator found");
    char const* line = Text::skipSpace(found + length(failed), end);
    char const* open = Text::skipSpace(line, end);
    if (open >= end || *open != '<') throw std::runtime_error("No recipient?");
    // The closing mark is searched here and not through bracketed(), because its position is
    // needed again: the status stands behind it.
    char const* close = Text::find(open + 1, end, ">");
    char const* stop = close ? close : end;
    Mime::Value address(open + 1, std::size_t(stop - open - 1));
    std::unique_ptr<Mime::Value> status;
    // An unclosed address takes up the whole remaining text, which leaves nowhere to read a status
    // from. For "<user> 550 5.1.1 unknown" the digits 550 are passed over and "5.1.1" becomes the
    // status.
    if (close) {
        // the reply code, then the enhanced status code
        char const* position = Text::skipSpace(close + 1, end);
        while (position < end && *position >= '0' && *position <= '9') ++position;
        position = Text::skipSpace(position, end);
        if (position < end) status = statusCode(position, end);
    }
    // The header marker has to follow the address section, so the search begins at the recipient's
    // line.
    char const* copy = Text::find(line, end, follows);
    if (!copy) throw std::runtime_error("No original message?");
    parseReturned(copy + length(follows));
    recipient_ = std::make_unique<TOnlineDeliveryRecipient>(address, std::move(status));
}

Mime::Value const& QmailDeliveryRecipient::finalRecipient() const { return Mime::empty_value(); }
Mime::Value const& QmailDeliveryRecipient::action() const { return fixed().failed; }
// Answered by the status object this recipient belongs to, which therefore has to outlive it.
Mime::Value const& QmailDeliveryRecipient::remoteMta() const { return status_->receivedFromMta(); }
Mime::Value const& QmailDeliveryRecipient::diagnosticCode() const { return Mime::empty_value(); }
Mime::Value const& QmailDeliveryRecipient::lastAttemptDate() const { return Mime::empty_value(); }
Mime::Value const& QmailDeliveryRecipient::finalLogID() const { return Mime::empty_value(); }
Mime::Value const& QmailDeliveryRecipient::willRetryUntil() const { return Mime::empty_value(); }

Mime::Value const& QmailDeliveryRecipient::status() const {
    // Only a view over the stored pointer and length, so the text of the bounce must still exist
    // when this is called.
    std::string_view diagnostic(diagnostic_, length_);
    auto const& table = qmailTable();
    // With "permanent problem: user is over quota" two rows match, and the earlier one decides:
    // the result is 5.3.0, not 5.5.2. A diagnostic that fits no text ends at the empty row with
    // 5.0.0.
    for (auto const& row : table)
        if (diagnostic.find(row.text) != std::string_view::npos) return row.code;
    // The loop returns before this as long as the last row is empty; the line keeps the result
    // defined if that row is ever changed.
    return table.back().code;
}

QmailDeliveryStatus::QmailDeliveryStatus(Mime::Object const& bounce) : ExtractedBody(&bounce) {
    char const* begin = buffer().data();
    char const* end = begin + buffer().size();

    static char const announce[] = "qmail-send program at ";
    // The announcement is optional: without it the reporting host keeps its initial value and the
    // recipients are still read.
    if (char const* found = Text::find(begin, end, announce)) {
        char const* host = found + length(announce);
        // The host name ends a sentence, so trailing dots are cut off: "mx.example." becomes
        // "mx.example". The test against host stops the cutting for a word made of dots only.
        char const* stop = word(host, end);
        while (stop > host && stop[-1] == '.') --stop;
        reportingMta_ = Mime::Value(host, std::size_t(stop - host));
    }

    // the greeting paragraph is passed over; then one recipient per paragraph until one
    // cannot be read
    char const* start = nullptr;
    // Without any empty line start stays null and the list of recipients stays empty.
    if (char const* empty = Text::find(begin, end, "\r\n\r\n")) start = empty + 4;
    else if ((empty = Text::find(begin, end, "\n\n"))) start = empty + 2;
    while (start) {
        // Length of the empty line that ends the paragraph: 4 bytes with CRLF, 2 with bare LF.
        // CRLF is tried first in each round, and the paragraph includes its separator, so stop is
        // also where the next one begins.
        std::size_t separator = 4;
        char const* next = Text::find(start, end, "\r\n\r\n");
        if (!next) {
            separator = 2;
            next = Text::find(start, end, "\n\n");
        }
        char const* stop = next ? next + separator : end;
        // The exceptions thrown inside only serve to leave the loop: the first paragraph that is
        // not of the form "<address>: diagnostic" ends the list, and recipients read before it are
        // kept.
        try {
            char const* open = Text::skipSpace(start, stop);
            if (open >= stop) throw std::runtime_error("invalid qmail recipient data");
            if (*open != '<') throw std::runtime_error("recipient does not start with '<'");
            // Both characters are required, so a ">" inside the address does not end it. The
            // search stays within the paragraph, so a later recipient's mark is not picked up.
            char const* close = Text::find(open + 1, stop, ">:");
            if (!close) throw std::runtime_error("recipient does not end with '>:'");
            char const* diagnostic = Text::skipSpace(close + 2, stop);
            // The recipient gets this object's address, through which remoteMta() answers later.
            // Its diagnostic is a pointer and a length running to the end of the paragraph, over
            // all lines of the error text.
            recipients_.emplace_back(this, Mime::Value(open + 1, std::size_t(close - open - 1)), diagnostic,
                                     std::size_t(stop - diagnostic));
        } catch (std::runtime_error const&) {
            break;
        }
        // After the last paragraph, the one without a separator behind it, start becomes null and
        // the loop ends.
        start = next ? stop : nullptr;
    }

    static char const copy[] = "--- Below this line is a copy of the message.";
    // Searched from the beginning, independently of where the recipient loop stopped. A missing
    // copy is accepted.
    if (char const* found = Text::find(begin, end, copy)) {
        char const* message = Text::skipSpace(found + length(copy), end);
        // A copy that cannot be parsed leaves returned_ empty instead of failing the whole bounce,
        // whose recipients are still of use.
        try {
            returned_ = std::make_unique<Mime::Object>(message, std::size_t(end - message));
        } catch (std::exception const&) {
            returned_.reset();
        }
    }
}

QmailDeliveryStatus::~QmailDeliveryStatus() = default;

// Read from the headers of the part, as is the arrival date below; neither comes from the qmail
// text.
Mime::Value const& QmailDeliveryStatus::originalEnvelopeID() const { return part()->header().get("x-original-to"); }
Mime::Value const& QmailDeliveryStatus::dsnGateway() const { return Mime::empty_value(); }
Mime::Value const& QmailDeliveryStatus::arrivalDate() const { return part()->header().get("date"); }

DeliveryRecipient const& QmailDeliveryStatus::recipient(std::size_t index) const {
    // The caller has to keep the index below the number of recipients; the check disappears in
    // builds with NDEBUG.
    assert(index < recipients_.size());
    return recipients_[index];
}

namespace {

bool typeIs(Mime::Object const& part, std::initializer_list<char const*> names) {
    Mime::Value const& value = part.header().get("content-type");
    // A missing type matches nothing, and neither does one that cannot be parsed, so callers need
    // no handling of their own for damaged headers.
    if (value.size() == 0) return false;
    try {
        Mime::ContentType type(value.data(), value.size(), true);
        for (char const* name : names)
            if (type.type().equals(name)) return true;
    } catch (std::exception const&) {
    }
    return false;
}

} // namespace

MSExchangeDeliveryStatus::MSExchangeDeliveryStatus(Mime::Object const& bounce) {
    auto const& parts = bounce.body().list();
    if (parts.empty()) throw std::runtime_error("no parts available");
    // Looks for the first embedded message that can be parsed; other parts are passed over.
    for (auto const& part : parts) {
        if (!typeIs(*part, {"message/rfc822", "message/global"})) continue;
        // the wrapped report is the part's body: the multipart parser takes delimiters
        // after a closing one as further parts, so the text after the part (the rest of
        // the bounce) must not be given to it
        try {
            wrapped_ = std::make_unique<Mime::Object>(part->body().data(), part->body().size());
        } catch (std::exception const&) {
            // wrapped_ is assigned only on success, so the next embedded message can still be
            // tried.
            continue;
        }
        // status_ is built from a pointer to a part inside wrapped_, which is why the parsed
        // message is kept as a member, whereas the headers are constructed as an object of their
        // own.
        for (auto const& inner : wrapped_->body().list()) {
            // A damaged inner part is skipped without giving up the others. Until both kinds are
            // found, a later part of the same kind replaces an earlier one.
            try {
                if (typeIs(*inner, {"message/delivery-status", "message/global-delivery-status"}))
                    status_ = std::make_unique<NormalDeliveryStatus>(inner.get());
                else if (typeIs(*inner, {"text/rfc822-headers", "message/global-headers"}))
                    headers_ = std::make_unique<Mime::Object>(*inner);
            } catch (std::exception const&) {
            }
            if (status_ && headers_) break;
        }
        // The search ends with the first message that was parsed, even when it held no report.
        break;
    }
    // Only the status is required; headers_ may remain null.
    if (!status_) throw std::runtime_error("report could not be extracted");
}

MSExchangeDeliveryStatus::~MSExchangeDeliveryStatus() = default;

} // namespace Tavolen::Mail
