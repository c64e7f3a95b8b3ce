#include "email/message/message.h"
#include "openssl/crypto/base64.h"
#include "config/values/values.h"
#include "dns/core/ip.h"
#include <atomic>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>
#include "network/localips/localips.h"
#include "base/event/disposal.h"
#include "base/event/loop.h"
#include "base/json/function.h"
#include "base/json/pointer.h"
#include "base/toolbox/datetime.h"
#include "base/toolbox/switchwords.h"
#include "config/sections/rabbit.h"
#include "config/sections/sections.h"
#include "email/message/clockmark.h"
#include "email/message/extracted.h"
#include "email/message/utf8.h"
#include "mail/message.h"

namespace Email {

using Tavolen::JSON::Name;
using Tavolen::JSON::Value;
using Tavolen::Toolbox::DateTime;

namespace {

char const* textOf(Value const& value) { return value.type() == fjson_type_null ? nullptr : value.c_str(); }

// an on/off member: true, a number other than 0, or a string of the one list of words
// ("false" and "no" are off, as is any other text)
bool onOff(Value const& value) {
    if (value.type() == fjson_type_string) return Tavolen::Toolbox::switchWord(value.str()).value_or(false);
    return value.boolean();
}

// the members of those names, found in one pass over the object: present[i] tells
// whether it has names[i], and values[i] then shares its node
template <std::size_t N>
void pick(Value const& object, char const* const (&names)[N], Value (&values)[N], bool (&present)[N]) {
    namespace function = Tavolen::JSON::function;
    for (std::size_t i = 0; i < N; ++i) present[i] = false;
    if (object.type() != fjson_type_object) return;
    std::size_t left = N;
    auto it = function::iter_begin(object.object());
    auto end = function::iter_end(object.object());
    for (; left > 0 && !function::iter_equal(&it, &end); function::iter_next(&it)) {
        char const* name = function::iter_peek_name(&it);
        for (std::size_t i = 0; i < N; ++i) {
            if (present[i] || name[0] != names[i][0] || std::strcmp(name, names[i]) != 0) continue;
            present[i] = true;
            values[i] = Value::shared(function::iter_peek_value(&it));
            --left;
            break;
        }
    }
}

Ips sourceIps(Value const& document, Config::Email const& email) {
    if (document.contains("ips")) return Ips(document.get("ips"));
    if (document.contains("pool")) return Ips();
    return Ips(email.defaultIps());
}

// the second (since 2015) and the next counter value, in one word
std::atomic<std::uint64_t> counter{0};

std::uint32_t nextCount(std::uint32_t second) {
    std::uint64_t current = counter.load();
    for (;;) {
        std::uint32_t stored = std::uint32_t(current >> 32);
        // a new second restarts the count; an earlier one (another loop's older time)
        // goes on counting so that values are not handed out twice
        std::uint32_t value = second > stored ? 0 : std::uint32_t(current);
        std::uint64_t next = (std::uint64_t(second > stored ? second : stored) << 32) | std::uint32_t(value + 1);
        if (counter.compare_exchange_weak(current, next)) return value;
    }
}

} // namespace

// ---- Identifier

Identifier::Identifier(std::int32_t server, double time) {
    double since = std::floor(time) - 1420070400.0;
    std::uint32_t seconds = since > 0 ? std::uint32_t(std::uint64_t(since)) : 0;
    number_ = (std::uint64_t(seconds) << 32) | (std::uint64_t(std::uint8_t(server)) << 24) |
              (nextCount(seconds) & 0xffffff);
    text_ = encode(number_);
}

std::string Identifier::encode(std::uint64_t number) {
    static char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned char bytes[9] = {};
    for (int i = 0; i < 8; ++i) bytes[i] = std::uint8_t(number >> (8 * i));
    std::string text;
    for (int i = 0; i < 9; i += 3) {
        std::uint32_t group = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += alphabet[(group >> 6) & 63];
        text += alphabet[group & 63];
    }
    // eight bytes: the last group holds two, so one padding character
    text.back() = '=';
    return text;
}

// ---- Message

Value Message::checked(Value document) {
    if (document.type() != fjson_type_object) throw std::runtime_error("message document is not a JSON object");
    // "tags" as one string is a list of one tag, for every reader of the document (the
    // logs, their filters, the counters and the delay-queue headers)
    Value tags = document.get("tags");
    if (tags.type() == fjson_type_string) {
        Value list(fjson_type_array);
        list.append(tags);
        document.set("tags", list);
    }
    // a received text that is not UTF-8 comes in base64 only: the message is its bytes
    Value encoded = document.get("mime-base64");
    if (!document.contains("mime") && !document.contains("body") && encoded.type() == fjson_type_string) {
        std::string bytes = Tavolen::OpenSSL::Base64::decode(encoded.c_str(), encoded.size());
        document.set("mime", Value(bytes.data(), bytes.size()));
        document.unset("mime-base64");
    }
    return document;
}

Message::Message(Handler* handler, Config::Rabbit const& rabbit, Config::Email const& email, double time,
                 Value document, unsigned long tag, unsigned char priority)
    : value_(checked(std::move(document))),
      document_(value_),
      envelope_(value_.get("envelope"), email.strictEnvelope()),
      recipient_(value_.get("recipient"), email.strictRecipient()),
      results_(value_, "results"),
      preferences_(value_.get("nextattempt")),
      nextAttempt_(&value_),
      interval_(value_.get("retries"), email.retryIntervals()),
      content_(value_.contains("mime") ? value_.get("mime") : value_.get("body")),
      handler_(handler),
      taken_(time),
      nextAttemptTime_(time),
      deadline_(time),
      defaultMaxAttempts_(email.maxAttempts()),
      tag_(tag),
      brokerPriority_(priority),
      queues_(value_.get("queues"), rabbit),
      dsn_(envelope_, value_.get("dsn"), queues_, email.dsn()),
      smarthost_(value_.get("smarthost"), email.smarthost()),
      ips_(sourceIps(value_, email)),
      security_(textOf(value_.get("security"))),
      keys_(value_.get("dkim")),
      seen_(value_.contains("seen")) {
    if (email.tracing() || onOff(value_.get("tracing"))) trace_.emplace(value_, Name("trace"));

    if (preferences_.time() > 0) nextAttemptTime_ = preferences_.time();
    if (nextAttemptTime_ < taken_ - 300) results_.next();
    else results_.update(nextAttemptTime_, taken_);

    Value deadline = value_.get("maxdelivertime");
    if (deadline.type() != fjson_type_null) {
        deadline_ = DateTime(deadline.c_str()).seconds();
        unreadableDeadline_ = !DateTime::readable(deadline.c_str());
    } else {
        deadline_ = taken_ + email.maxDeliveryTime();
        value_.set(Name("maxdelivertime"), Value(DateTime(deadline_).sql()));
    }
    if (!seen_) value_.set(Name("seen"), Value(DateTime(taken_).sql()));
    if (value_.get("message-id").type() == fjson_type_null)
        value_.set(Name("message-id"), Value(Identifier(email.identifier().value(), taken_).str()));
}

Message::~Message() { settle(); }

void Message::read(double instant) {
    lead_ = taken_ - instant;
    readAt_ = Tavolen::Event::Loop::monotonic();
    if (delivered_ == 0) delivered_ = readAt_;
    clockMark_ = ClockMark::current();
}

std::string const& Message::clockMark() const {
    static std::string const none;
    return clockMark_ ? *clockMark_ : none;
}

double Message::current() const {
    return readAt_ > 0 ? taken_ + std::max(0.0, Tavolen::Event::Loop::monotonic() - readAt_) : taken_;
}

void Message::restamp(Value const& document, double seconds) {
    seconds = std::round(seconds);
    if (seconds == 0 || document.type() != fjson_type_object) return;
    auto move = [seconds](Value holder, char const* name) {
        Value date = holder.get(name);
        if (date.type() != fjson_type_string || !DateTime::readable(date.c_str())) return;
        holder.set(name, Value(DateTime(DateTime(date.c_str()).seconds() + seconds).sql()));
    };
    move(document, "maxdelivertime");
    if (Value next = document.get("nextattempt"); next.type() == fjson_type_object) move(next, "time");
}

void Handler::handBack(Message const& message) { reject(message.tag()); }

void Message::settle() {
    Handler* handler = handler_;
    if (!handler) return;
    handler_ = nullptr;
    if (processed_) return handler->ack(tag_);
    // what goes back is the document as it would be published: no temporary changes
    document_.revert();
    handler->handBack(*this);
}

std::shared_ptr<Message> Message::prepare(long time) {
    Value const& next = nextAttempt_.value();
    if (next.type() != fjson_type_object || !next.contains("time"))
        nextAttempt_.set("time", DateTime(double(time)).sql(), false);
    Value when = nextAttempt_.value().get("time");
    nextAttemptTime_ = when.type() == fjson_type_string ? DateTime(when.c_str()).seconds() : 0;
    document_.revert();
    return shared_from_this();
}

bool Message::validated() const { return mail_ != nullptr || value_.contains("extracted"); }

void Message::assign(std::unique_ptr<Tavolen::Mail::Message> mail) {
    if (mail_ || !mail) return;
    mail_ = std::move(mail);
    home_ = Tavolen::Event::Disposal::current();
    Tavolen::Mime::Object* mime = mail_->mime();
    if (mime) {
        Headers(value_.get("headers")).apply(mime->header());
        if (mime->header().contains("bcc")) mime->header().remove("bcc");
    }
    value_.set(Name("extracted"), wellFormed(Extracted(*this).value()));
}

Status::Mta* Message::mta(Senders const* senders) const {
    if (!senders) return nullptr;
    if (Status::Mta* mta = results_.mta(senders)) return mta;
    for (std::size_t i = 0; i < ips_.size(); ++i)
        if (Status::Mta* mta = senders->find(ips_[i])) return mta;
    return senders->fallback();
}

bool Message::discard(Cluster* cluster) {
    document_.revert();
    if (!cluster) return false;
    // in the fixed order, not the drawn one: every copy of a message goes to the owner
    // of the same first address that a member takes
    for (auto const& address : ips_.ascending()) {
        if (cluster->forward(address, value_, shared_from_this())) {
            processed_ = true;
            return true;
        }
    }
    return false;
}

bool Message::park(Parking* parking) {
    document_.revert();
    bool before = processed_;
    processed_ = true;
    bool parked = parking && parking->add(shared_from_this());
    // a place that did not take the message must not have it acknowledged
    if (!parked) processed_ = before;
    return parked;
}

void Message::log(AttemptLog* log) const {
    if (!log) return;
    Value const& results = results_.value();
    std::size_t count = results.size();
    std::size_t appended = std::min(results_.appended(), count);
    for (std::size_t i = count - appended; i < count; ++i) log->append(shared_from_this(), results.get(int(i)));
}

void Message::reschedule() {
    processed_ = true;
    double later = nextAttemptTime_ - taken_;
    long delay = later > 0 ? long(std::floor(later)) : 0;
    handler_->toOutbox(shared_from_this(), false, delay);
}

std::shared_ptr<Message> Message::cleanup() {
    // the members read here, found in one pass over the document instead of a search
    // by name for each
    enum { nextattempt, mime, base64, body, recipient, envelope, smarthost, dkim, keepmime, keepbody, count };
    static char const* const names[count] = {"nextattempt", "mime",      "mime-base64", "body",     "recipient",
                                             "envelope",    "smarthost", "dkim",        "keepmime", "keepbody"};
    // the pointers to the members removed, made once for every thread (and never
    // destroyed: a thread may still clean up a message as the program ends)
    static auto const* const pointers = [] {
        auto* made = new std::vector<Tavolen::JSON::Pointer>();
        for (char const* name : names) made->emplace_back(std::string("/") + name);
        return made;
    }();
    Value members[count];
    bool present[count];
    pick(value_, names, members, present);
    if (present[nextattempt]) document_.remove((*pointers)[nextattempt]);
    // The deadline a date of the wall clock its results are dated by: one set since the
    // message was read moves it by the step (once: a final document is cleaned up on each
    // of its ways). A message read again after the step had its dates moved then.
    if (!restamped_) {
        restamped_ = true;
        double const shift = std::round(ClockMark::step(clockMark()));
        Value deadline = value_.get("maxdelivertime");
        if (shift != 0 && deadline.type() == fjson_type_string && DateTime::readable(deadline.c_str()))
            document_.set("maxdelivertime", Value(DateTime(DateTime(deadline.c_str()).seconds() + shift).sql()));
    }
    if (!ips_.empty()) document_.set("ips", ips_.json());
    if (!onOff(members[keepmime]) && !onOff(members[keepbody])) {
        for (int content : {mime, base64, body})
            if (present[content]) document_.remove((*pointers)[content]);
    }
    // the addresses as they came, unless they are not UTF-8 (strict readers reject that)
    for (int address : {recipient, envelope}) {
        Value const& text = members[address];
        if (text.type() != fjson_type_string) continue;
        Value fixed = wellFormed(text);
        if (fixed.object() != text.object()) document_.set(names[address], fixed);
    }
    // secrets never travel in result documents
    if (members[smarthost].type() == fjson_type_object && members[smarthost].contains("password"))
        document_.remove(Tavolen::JSON::Pointer("/smarthost/password"));
    if (members[dkim].type() == fjson_type_object && members[dkim].contains("key")) {
        document_.remove(Tavolen::JSON::Pointer("/dkim/key"));
    } else if (members[dkim].type() == fjson_type_array) {
        std::size_t entries = members[dkim].size();
        for (std::size_t i = 0; i < entries; ++i) {
            Value entry = members[dkim].get(int(i));
            if (entry.type() == fjson_type_object && entry.contains("key"))
                document_.remove(Tavolen::JSON::Pointer("/dkim/" + std::to_string(i) + "/key"));
        }
    }
    return shared_from_this();
}

namespace {

// RFC 5321 4.5.3.1: a local part of at most 64 octets, a path ("<" address ">") of at
// most 256
bool tooLong(JsonAddress const& address) {
    for (std::string const* form : {&address.utf8(), &address.ascii()}) {
        std::size_t at = form->rfind('@');
        if (form->size() + 2 > 256 || (at != std::string::npos && at > 64)) return true;
    }
    return false;
}

// the texts a sender without a bounce address is written as
bool nullSender(Value const& envelope) {
    if (envelope.type() == fjson_type_null) return true;
    if (envelope.type() != fjson_type_string) return false;
    std::string text = envelope.str();
    return text.empty() || text == "<>";
}

} // namespace

char const* Message::refusal() const {
    if (recipient_.valid() && tooLong(recipient_))
        return "5.1.3 Destination address too long (local part over 64 octets or path over 256)";
    // a domain in brackets is an address literal or nothing: no name to look up
    if (recipient_.valid()) {
        char const* domain = recipient_.domain().ascii();
        if (DNS::Ip::bracketed(domain) && !DNS::Ip::literal(domain))
            return "5.1.2 Bad destination address literal (an IPv4 address, or IPv6: and an IPv6 address, in brackets)";
    }
    if (!envelope_.valid() && !nullSender(value_.get("envelope"))) return "5.1.7 Bad sender's mailbox address syntax";
    if (envelope_.valid() && tooLong(envelope_))
        return "5.1.7 Sender's address too long (local part over 64 octets or path over 256)";
    if (unreadableDeadline_) return "5.0.0 Unreadable maxdelivertime: not a date";
    if (!security_.problem().empty()) return security_.problem().c_str();
    return nullptr;
}

long Message::priority() const {
    if (value_.contains("priority")) return long(value_.get("priority").numeric());
    return brokerPriority_;
}

bool flag(Value const& value) { return onOff(value); }

bool Message::keepmime() const { return onOff(value_.get("keepmime")) || onOff(value_.get("keepbody")); }

char const* Message::pool() const { return textOf(value_.get("pool")); }

bool Message::force() const { return onOff(value_.get("force")); }

bool Message::inlinecss() const { return onOff(value_.get("inlinecss")); }

std::int64_t Message::maxAttempts() const {
    if (value_.contains("maxattempts")) return value_.get("maxattempts").numeric();
    return defaultMaxAttempts_;
}

} // namespace Email
