#include "rabbit/clients/operation.h"
#include <algorithm>
#include <deque>
#include <initializer_list>
#include <limits>
#include <vector>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <stdexcept>
#include "amqp/fields/array.h"
#include "amqp/deferred/deferredcancel.h"
#include "amqp/deferred/deferredconsumer.h"
#include "amqp/deferred/deferreddelete.h"
#include "amqp/deferred/deferredqueue.h"
#include "amqp/fields/envelope.h"
#include "amqp/core/flags.h"
#include "amqp/fields/numericfield.h"
#include "amqp/confirms/reliable.h"
#include "amqp/confirms/tagger.h"
#include "amqp/fields/message.h"
#include "amqp/fields/stringfield.h"
#include "amqp/tcp/tcpchannel.h"
#include "amqp/confirms/throttle.h"
#include "base/event/loop.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "config/sections/rabbit.h"
#include "email/message/message.h"
#include "mime/filter/gzip.h"
#include "mime/filter/sinks.h"
#include "rabbit/clients/heldqueue.h"
#include "result/error.h"
#include "result/extended.h"

namespace Rabbit {

using Tavolen::JSON::Value;
namespace Logging = Tavolen::Logging;

namespace {

// the JSON text of a value, in pieces
class Text : public Tavolen::JSON::Processor {
public:
    explicit Text(std::string* target) : target_(target) {}
    size_t process(char const* data, size_t size) override {
        target_->append(data, size);
        return size;
    }

private:
    std::string* target_;
};

// the JSON text through the gzip compressor
class Compressed : public Tavolen::JSON::Processor {
public:
    explicit Compressed(std::string* target) : sink_(target), gzip_(false, &sink_) {}
    size_t process(char const* data, size_t size) override {
        gzip_.process(data, size, false);
        return size;
    }

private:
    Tavolen::Filter::String sink_;
    Tavolen::Filter::Gzip gzip_;
};

// the text of a queue given as a JSON value: a string as it is, another value as its
// JSON text
std::string text(Value const& value) {
    if (value.type() == fjson_type_string) return std::string(value.c_str());
    std::string out;
    Text processor(&out);
    value.dumpto(processor);
    return out;
}

// a channel closed by the broker's refusal (the queue is not ours to flush), rather than
// by a failed connection
bool refused(char const* message) {
    for (char const* code : {"PRECONDITION_FAILED", "RESOURCE_LOCKED", "ACCESS_REFUSED"})
        if (std::strncmp(message, code, std::strlen(code)) == 0) return true;
    return false;
}

// room for the JSON text of a document: its content (MIME or body) is most of a large
// one, and a little more for escapes and the other members
size_t room(Value const& document) {
    if (document.type() != fjson_type_object) return 0;
    size_t size = 0;
    for (char const* name : {"mime", "body", "mime-base64"}) {
        Value content = document.get(name);
        if (content.type() == fjson_type_string) size += content.size();
    }
    return size + size / 16 + 4096;
}

// The text of the body being published, in the publisher thread's buffer: kept between
// publishes (a body is read during the publish only), given back when a large one has
// grown it. A publish inside another's (an operation that ends within a publish and
// starts the next ones) takes a string of its own.
// the content type of the documents the publishers build
char const* const jsonType = "application/json";

// The thread's text of that content type, lent to each publish that a document of its own
// makes and taken back once the publish is written (one made for each cost an allocation
// of every message)
std::string& lentType() {
    thread_local std::string text;
    return text;
}

class Printed {
public:
    static constexpr size_t keep = size_t(64) << 10;

    Printed() : held_(!busy()), text_(held_ ? buffer() : own_) {
        if (held_) busy() = true;
    }
    Printed(Printed const&) = delete;
    Printed& operator=(Printed const&) = delete;
    ~Printed() { release(); }

    std::string& text() { return text_; }

    // the publishes are made: the buffer may serve the next one
    void release() {
        if (!held_) return;
        held_ = false;
        text_.clear();
        if (text_.capacity() > keep) std::string().swap(text_);
        busy() = false;
    }

private:
    static std::string& buffer() {
        thread_local std::string text;
        return text;
    }
    static bool& busy() {
        thread_local bool taken = false;
        return taken;
    }

    bool held_;
    std::string own_;
    std::string& text_;
};

} // namespace

namespace {

// the limit a refusal taught (0: none)
std::atomic<std::uint64_t> learned{0};

} // namespace

std::uint64_t maximum(Config::Rabbit const& rabbit) {
    std::uint64_t const taught = learned.load();
    std::uint64_t const set = rabbit.maxMessageSize();
    return taught != 0 && taught < set ? taught : set;
}

bool refusal(char const* message) {
    if (!message || std::strncmp(message, "PRECONDITION_FAILED", 19) != 0) return false;
    char const* size = std::strstr(message, "max size ");
    if (!size) return true;
    char* end = nullptr;
    unsigned long long limit = std::strtoull(size + 9, &end, 10);
    if (end == size + 9 || limit == 0) return true;
    std::uint64_t known = learned.load();
    while ((known == 0 || limit < known) && !learned.compare_exchange_weak(known, limit)) {
    }
    return true;
}

void forgetMaximum() { learned.store(0); }

std::unique_ptr<AMQP::TcpChannel> openChannel(AMQP::TcpConnection* connection, std::string& error, bool* lost) {
    if (lost) *lost = !connection->usable();
    try {
        return std::make_unique<AMQP::TcpChannel>(connection);
    } catch (std::runtime_error const& failure) {
        error = failure.what();
        return nullptr;
    }
}

Operation::~Operation() { parent_->onCompleted(this); }

void LastOperation::Parent::logReturned(std::string const& queue, std::string const& reason, std::string const& id) {
    Logging::Proxy(Global::log, Logging::critical) << "publish to queue " << queue << " returned by the broker ("
                                                   << reason << "): no queue of that name, message-id " << id
                                                   << std::endl;
}

LastOperation::LastOperation(Parent* parent, std::shared_ptr<Email::Message> message, Value document,
                             Completion completion)
    : ExtOperation(parent),
      parent_(parent),
      message_(std::move(message)),
      document_(std::move(document)),
      completion_(std::move(completion)) {}

LastOperation::~LastOperation() {
    // the message-id is written only when something is logged: most operations end
    // without a word, and its text would be one more copy per message
    auto shown = [this] {
        Value id = document_.type() == fjson_type_object ? document_.get("message-id") : Value();
        return id.type() == fjson_type_null ? std::string("(none)") : text(id);
    };
    if (!returned_.empty()) {
        // no queue of that name: an error of the settings or of the broker, which a
        // second attempt of a final document would only repeat
        if (message_ && !final_ && !settled_) message_->revoke();
        parent_->logReturned(returnedQueue_, returned_, shown());
        parent_->onReturned(returnedQueue_, returned_);
    } else if (lost_ && withdrawn_) {
        if (message_ && !settled_) message_->revoke();
        parent_->onWithdrawn(lostQueue_);
    } else if (lost_) {
        if (message_ && !settled_) message_->revoke();
        Logging::Proxy(Global::log, Logging::warning)
            << "publish to queue " << (lostQueue_.empty() ? "(none)" : lostQueue_) << " lost, message-id " << shown()
            << std::endl;
    }
    if (message_) parent_->onProcessed(std::shared_ptr<Email::Message const>(message_));
    else parent_->onProcessed(document_);
    if (retained_) parent_->onReleased(this, !lost_ && returned_.empty());
    // let go of the document before its sender hears of the outcome: the sender (an
    // incoming session) frees what the copies of a message share once every copy is
    // confirmed, and this thread then holds no part of it any more
    document_ = Value();
    if (completion_) completion_(!lost_);
}

void LastOperation::drop() {
    lost(std::string());
    delete this;
}

void PublishOperation::drop() {
    // the first queue it was for names the loss (a document's whole publish goes)
    if (first_) lost(*first_);
    else if (second_) lost(*second_);
    LastOperation::drop();
}

void LastOperation::lost(std::string const& queue) {
    if (!lost_) lostQueue_ = queue;
    lost_ = true;
}

void LastOperation::returned(std::string const& queue, int code, std::string const& text) {
    if (!returned_.empty()) return;
    returned_ = std::to_string(code) + " " + (text.empty() ? std::string("unroutable") : text);
    returnedQueue_ = queue;
}

PublishOperation::PublishOperation(Parent* parent, Lane* lane, Config::Rabbit const& rabbit,
                                   std::shared_ptr<Email::Message> message, Value document, Target first,
                                   Target second, Completion completion, bool back)
    : LastOperation(parent, std::move(message), std::move(document), std::move(completion)),
      lane_(lane),
      rabbit_(rabbit),
      first_(std::move(first)),
      second_(std::move(second)) {
    properties(meta_, rabbit_, message_.get(), back, false);
}

bool PublishOperation::store(Storage::Client* client, Value body, std::int64_t ttl) {
    if (!client) return false;
    stored_ = text(body);
    // the handing thread holds no part of the document once the storage may answer
    body = Value();
    if (client->store(stored_.data(), stored_.size(), ttl, this)) return true;
    stored_.clear();
    return false;
}

void PublishOperation::prepare() {
    if (hasRaw_ || !rabbit_.encoding().gzip() || (!first_ && !second_)) return;
    prepared_ = body(document_, true);
    hasPrepared_ = true;
}

void PublishOperation::onStored(std::string const& key) {
    stored_.clear();
    // the published copy changes: its body is built anew
    prepared_.clear();
    hasPrepared_ = false;
    // the published copy carries the key; the message's own document is not changed
    // on this thread
    Value document = document_.type() == fjson_type_object ? document_.clone(true) : Value(fjson_type_object);
    document.set("key", Value(key));
    document.unset("body");
    document.unset("mime");
    document.unset("mime-base64");
    document_ = document;
    execute();
}

void PublishOperation::onError() {
    stored_.clear();
    execute();
}

void PublishOperation::properties(AMQP::MetaData& meta, Config::Rabbit const& rabbit, Email::Message const* message,
                                  bool back, bool typed) {
    if (typed) meta.setContentType(std::string(jsonType));
    meta.setContentEncoding(std::string(rabbit.encoding().gzip() ? "gzip" : "identity"));
    if (rabbit.persistent()) meta.setDeliveryMode(2);
    if (message) messageProperties(meta, *message, back);
}

void PublishOperation::messageProperties(AMQP::MetaData& meta, Email::Message const& message, bool back) {
    double next = message.nextAttemptTime();
    meta.setTimestamp(next > 0 ? uint64_t(next) : 0);
    meta.setPriority(uint8_t(message.priority() & 0xff));
    meta.setHeaders(MessageHeaders(&message, back));
}

void PublishOperation::wait(std::uint64_t seconds) {
    AMQP::Table headers = meta_.headers();
    headers.set("x-wait", AMQP::ULongLong(seconds));
    meta_.setHeaders(headers);
}

std::string PublishOperation::body(Value const& document, bool gzip) {
    std::string out;
    body(document, gzip, out);
    return out;
}

namespace {

// the document's text, or its gzip, without its members of the names left (none: all of it)
void printInto(Value const& document, bool gzip, std::string& out, std::initializer_list<char const*> left) {
    out.clear();
    if (gzip) {
        // the compressor ends its stream when it goes
        Compressed compressed(&out);
        document.dumpto(compressed, left);
    } else {
        if (left.size() == 0) out.reserve(room(document));
        Text plain(&out);
        document.dumpto(plain, left);
    }
}

} // namespace

void PublishOperation::body(Value const& document, bool gzip, std::string& out) { printInto(document, gzip, out, {}); }

void PublishOperation::print(std::string& out) const {
    // past the content, a result goes without it
    if (bare_) printInto(document_, rabbit_.encoding().gzip(), out, {"mime", "body"});
    else printInto(document_, rabbit_.encoding().gzip(), out, {});
}

void PublishOperation::execute() {
    if (!first_ && !second_) {
        delete this;
        return;
    }
    // one its sender may still withdraw waits whole, unwritten; any other is written
    // target by target, each as its own window has room
    if (!withdrawal_) return write(false);
    if (lane_->admit(this)) write();
}

void PublishOperation::write(bool whole) {
    if (withdrawal_ && !withdrawal_->claim()) {
        // its sender took it back before it was written: never published
        lost(first_ ? *first_ : *second_);
        withdrawn_ = true;
        delete this;
        return;
    }
    // (a body as it came is published once: no outcome, never retried; a prepared one
    // serves the first round only; a plain one is printed into the thread's buffer)
    Printed printed;
    std::string& data = printed.text();
    if (hasRaw_) data = std::move(raw_);
    else if (hasPrepared_) data = std::move(prepared_);
    else print(data);
    hasPrepared_ = false;
    std::uint64_t const most = maximum(rabbit_);
    if (data.size() > most && final_ && !bare_ && document_.type() == fjson_type_object &&
        (document_.contains("mime") || document_.contains("body"))) {
        // a result too large with its content goes without it: the result is what counts
        // (printed past the content from now on, the document as it is)
        Logging::Proxy(Global::log, Logging::warning)
            << "result of " << data.size() << " bytes published without its content: the broker takes at most "
            << most << std::endl;
        bare_ = true;
        print(data);
    }
    if (data.size() > most && outcome_ && message_ && !fitted_) {
        // sent back, the message would be attempted again and end the same way: its
        // outcome becomes a result that fits
        std::size_t size = data.size();
        data = std::string();
        if (!fit(size)) {
            // no form of it fits: lost, and still settled (another attempt would end so)
            Logging::Proxy(Global::log, Logging::critical)
                << "outcome of " << size << " bytes not published: the broker takes at most "
                << most << " and no result of it fits; the message is not attempted again"
                << std::endl;
            settled_ = true;
            lost(first_ ? *first_ : second_ ? *second_ : std::string());
            delete this;
            return;
        }
        print(data);
        if (!first_ && !second_) {
            // no queue for the failure: the message ends here, as logged
            delete this;
            return;
        }
    }
    if (data.size() > most) {
        // the broker would close the channel over it, and every publish after it would
        // fail: this document alone is lost (its caller hears so), nothing else
        Logging::Proxy(Global::log, Logging::critical)
            << "document of " << data.size() << " bytes not published: the broker takes at most "
            << most << std::endl;
        if (withdrawal_) withdrawal_->tooLarge();
        data = std::string();
        lost(first_ ? *first_ : second_ ? *second_ : std::string());
        delete this;
        return;
    }
    // the properties lent to the envelope for the publishes (no copy), back before the
    // last finish may end the operation
    sent_ = data.size();
    AMQP::Envelope envelope(data.data(), data.size());
    static_cast<AMQP::MetaData&>(envelope) = std::move(meta_);
    // a body of its own has the documents' content type (a raw one kept its own)
    if (!hasRaw_) {
        std::string& type = lentType();
        if (type.empty()) type = jsonType;
        envelope.setContentType(std::move(type));
    }
    // one more than the publishes: answers that come inside publish (a refused
    // publish is lost at once) cannot end the operation before the last one is made
    pending_ = 1 + (first_ ? 1 : 0) + (second_ ? 1 : 0);
    refused_[0] = refused_[1] = false;
    taken_[0] = taken_[1] = false;
    nacked_[0] = nacked_[1] = false;
    writing_ = true;
    heldGone_ = false;
    // (the answers name their target by its index: the targets stay as they are until
    // every answer of the round has come)
    for (int index : {0, 1}) {
        Target const& target = index == 0 ? first_ : second_;
        deferred_[index] = false;
        if (!target) continue;
        if (whole || lane_->take(this, index)) publish(index, envelope);
        else deferred_[index] = true;
    }
    writing_ = false;
    meta_ = std::move(static_cast<AMQP::MetaData&>(envelope));
    if (!hasRaw_) lentType() = meta_.takeContentType();
    // a target whose window is full is written when it has room, from a copy of its own
    if (deferred_[0] || deferred_[1]) data_ = data;
    printed.release();
    finish();
}

void PublishOperation::publish(int index, AMQP::Envelope const& envelope) {
    Target const& target = index == 0 ? first_ : second_;
    lane_->opened(*target);
    // a copy for a held queue names its target and outlives a broker restart
    std::optional<AMQP::Envelope> held;
    if (!heldFor_[index].empty()) {
        held.emplace(envelope.body(), std::size_t(envelope.bodySize()));
        static_cast<AMQP::MetaData&>(*held) = static_cast<AMQP::MetaData const&>(envelope);
        AMQP::Table headers = envelope.headers();
        headers.set(HeldQueue::header, AMQP::LongString(heldFor_[index]));
        held->setHeaders(headers);
        held->setDeliveryMode(2);
    }
    // mandatory: a queue name that the broker cannot route comes back instead of
    // being confirmed and dropped
    lane_->channel(envelope.bodySize())->publish(rabbit_.exchange(), *target, held ? *held : envelope, AMQP::mandatory)
        .onAck([this, index]() {
            lane_->closed(queue(index));
            taken_[index] = true;
            // the message is in its delay queue: what becomes of the copy to the retry
            // queue does not send it back to its source
            if (index == 0 && delayed_) settled_ = true;
            finish();
        })
        .onReturned([this, index](int16_t code, std::string const& text) {
            // a held queue deleted meanwhile (its drain found it empty): declared again
            if (!heldFor_[index].empty()) {
                heldGone_ = true;
                refused_[index] = true;
                return;
            }
            returned(queue(index), code, text);
        })
        .onNack([this, index]() {
            // the broker refused it (a full queue that rejects publishes, a full
            // disk): an outcome (or a copy that insists) may be published again later
            // (a message's wait is kept by its source instead)
            nacked_[index] = true;
            if (retries_ && !(index == 0 && delayed_)) refused_[index] = true;
        })
        .onLost([this, index]() {
            lane_->closed(queue(index));
            // a channel closed over another publish (or this one's size): an outcome
            // goes again on the new channel (too large now, it becomes one that fits)
            if (!refused_[index] && retries_ && parent_->renewing()) refused_[index] = true;
            if (!refused_[index]) lost(queue(index));
            // written, and gone without the broker's answer: it may be queued
            if (!writing_ && !nacked_[index] && !refused_[index] && returned_.empty() && withdrawal_)
                withdrawal_->unsure();
            finish();
        });
}

void PublishOperation::writeTarget(int index) {
    deferred_[index] = false;
    // (answers that come inside the publish cannot end the operation before it is made)
    ++pending_;
    AMQP::Envelope envelope(data_.data(), data_.size());
    static_cast<AMQP::MetaData&>(envelope) = std::move(meta_);
    if (!hasRaw_) {
        std::string& type = lentType();
        if (type.empty()) type = jsonType;
        envelope.setContentType(std::move(type));
    }
    writing_ = true;
    publish(index, envelope);
    writing_ = false;
    meta_ = std::move(static_cast<AMQP::MetaData&>(envelope));
    if (!hasRaw_) lentType() = meta_.takeContentType();
    if (!deferred_[0] && !deferred_[1]) std::string().swap(data_);
    finish();
}

void PublishOperation::unwritten(int index) {
    deferred_[index] = false;
    lost(queue(index));
    if (!deferred_[0] && !deferred_[1]) std::string().swap(data_);
    finish();
}

std::string const& PublishOperation::queue(int index) const {
    static std::string const none;
    Target const& target = index == 0 ? first_ : second_;
    return target ? *target : none;
}

void PublishOperation::retry() { execute(); }

void PublishOperation::park() {
    ++parkings_;
    for (int index : {0, 1}) {
        Target& target = index == 0 ? first_ : second_;
        if (!target || !heldFor_[index].empty()) continue;
        heldFor_[index] = *target;
        target = HeldQueue::name(*target);
    }
}

void PublishOperation::unpark() {
    for (int index : {0, 1}) {
        Target& target = index == 0 ? first_ : second_;
        if (heldFor_[index].empty()) continue;
        if (target) target = heldFor_[index];
        heldFor_[index].clear();
    }
}

bool PublishOperation::fit(std::size_t size) {
    fitted_ = true;
    std::uint64_t const limit = maximum(rabbit_);
    // a member whose JSON text is larger does not go with the failure
    std::size_t const bound = 1024;
    auto small = [&](Value const& value) {
        if (value.type() == fjson_type_string) return value.size() <= bound;
        if (value.type() != fjson_type_object && value.type() != fjson_type_array) return true;
        return body(value, false).size() <= bound;
    };
    Value source = document_.type() == fjson_type_object ? document_ : Value(fjson_type_object);
    bool const decided = final_;
    std::string reason = "5.3.4 Message too large for the message broker (" + std::to_string(size) +
                         " bytes, at most " + std::to_string(limit) + ")";
    // the failure of an attempt that is not decided yet: recorded with the attempt's number
    Value results(fjson_type_array);
    Value given = source.get("results");
    std::size_t count = given.type() == fjson_type_array ? given.size() : 0;
    std::int64_t attempt = count > 0 ? given.get(int(count - 1)).get("attempt").numeric() : 0;
    for (std::size_t i = count > 8 ? count - 8 : 0; i < count; ++i)
        if (small(given.get(int(i)))) results.append(given.get(int(i)));
    if (!decided) {
        Result::Untried failure(Result::State::process, Result::Type::error, double(std::time(nullptr)),
                                Result::Extended(reason.data(), reason.size()), true);
        failure.set("attempt", Value(static_cast<long long>(attempt > 0 ? attempt : 1)));
        results.append(failure);
    }
    Value reduced(fjson_type_object);
    source.members([&](char const* name, Value const& value) {
        for (char const* left : {"mime", "body", "mime-base64", "key", "results", "nextattempt"})
            if (std::strcmp(name, left) == 0) return;
        if (small(value)) reduced.set(name, value);
    });
    reduced.set("results", results);
    bool const gzip = rabbit_.encoding().gzip();
    if (body(reduced, gzip).size() > limit) {
        // the least that says whose failure it is
        Value least(fjson_type_object);
        for (char const* name : {"id", "message-id", "recipient"})
            if (reduced.contains(name)) least.set(name, reduced.get(name));
        Value last(fjson_type_array);
        if (results.size() > 0) last.append(results.get(int(results.size() - 1)));
        least.set("results", last);
        reduced = least;
    }
    std::size_t const fitted = body(reduced, gzip).size();
    Logging::Proxy(Global::log, Logging::warning)
        << (decided ? "result" : "outcome") << " of message-id " << text(source.get("message-id")) << " (" << size
        << " bytes) above the broker's limit of " << limit << " bytes: "
        << (decided ? "published in " : "the message fails with 5.3.4, published in ") << fitted << " bytes"
        << std::endl;
    if (fitted > limit) return false;
    document_ = reduced;
    if (!decided) {
        // the failure goes where the message's failures go, never back to the outbox
        first_ = fallbackFirst_;
        second_ = fallbackSecond_;
        final_ = true;
    }
    return true;
}

void PublishOperation::finish() {
    if (--pending_ != 0) return;
    // a channel closed over this publish's size names the broker's limit first
    if (lost_ && withdrawal_ && sent_ > maximum(rabbit_)) withdrawal_->tooLarge();
    // the queues that took a publish have room: what waits for them may go
    for (int index : {0, 1})
        if (taken_[index]) parent_->onTaken(queue(index));
    if (refused_[0] || refused_[1]) {
        // what was confirmed (or lost for good) is not published again
        Target refusedFirst = refused_[0] ? first_ : std::nullopt;
        Target refusedSecond = refused_[1] ? second_ : std::nullopt;
        Parent::Kept kept = Parent::Kept::lost;
        if (!lost_) {
            // only the refused targets go again (the parent may name them anew: a held
            // queue's target once that refused too)
            first_ = refusedFirst;
            second_ = refusedSecond;
            kept = parent_->retain(this, refusedFirst ? *refusedFirst : *refusedSecond);
        }
        if (kept == Parent::Kept::kept || kept == Parent::Kept::parked) {
            retained_ = true;
            // not with the broker until it goes again: its sender may take it back
            if (withdrawal_) withdrawal_->release();
            if (kept == Parent::Kept::parked) {
                park();
                parent_->park(this);
            }
            return;
        }
        // given up: its message is handed on all the same (see Parent::retain)
        if (kept == Parent::Kept::dropped) settled_ = true;
        if (refusedFirst) lost(*refusedFirst);
        if (refusedSecond) lost(*refusedSecond);
    }
    delete this;
}

double Lane::quiet = 1.0;

Lane::Lane(Tavolen::Event::Loop* loop, std::uint64_t window)
    : loop_(loop),
      window_(window == 0 ? std::numeric_limits<std::uint64_t>::max() : window),
      most_(window_ > std::numeric_limits<std::uint64_t>::max() / windows ? window_ : window_ * windows),
      timer_(this, 1.0, 1.0) {}

Lane::~Lane() { timer_.stop(); }

void Lane::channel(AMQP::Reliable<AMQP::Throttle>* channel) {
    channel_ = channel;
    // a probe of the channel replaced is answered no more
    probing_ = false;
    ++generation_;
    resume();
}

void Lane::large(AMQP::Reliable<AMQP::Throttle>* channel) {
    large_ = channel;
    resume();
}

void Lane::blocked(bool blocked) {
    blocked_ = blocked;
    resume();
}

void Lane::opened(std::string const& queue) {
    ++open_[queue];
    ++total_;
}

void Lane::closed(std::string const& queue) {
    auto found = open_.find(queue);
    if (found == open_.end()) return;
    if (--found->second == 0) open_.erase(found);
    if (total_ > 0) --total_;
}

void Lane::confirmed() { confirmedAt_ = Tavolen::Event::Loop::monotonic(); }

std::uint64_t Lane::unanswered(std::string const& queue) const {
    auto found = open_.find(queue);
    return found == open_.end() ? 0 : found->second;
}

std::string const& Lane::line(PublishOperation const* operation) {
    static std::string const none;
    for (int index : {0, 1})
        if (auto const* target = operation->target(index)) return *target;
    return none;
}

bool Lane::room(PublishOperation const* operation) const {
    if (total_ >= most_) return false;
    for (int index : {0, 1}) {
        auto const* target = operation->target(index);
        if (target && unanswered(*target) >= window_) return false;
    }
    return true;
}

bool Lane::go(PublishOperation* operation) {
    // a withdrawn one goes to end unpublished
    if (operation->withdrawn()) return true;
    if (!room(operation)) return false;
    // one that can no longer be withdrawn is written (under a block it waits in the
    // connection)
    if (!operation->withdrawable()) return true;
    if (blocked_ || probing_) return false;
    if (Tavolen::Event::Loop::monotonic() - confirmedAt_ < quiet) return true;
    probe();
    return false;
}

void Lane::probe() {
    if (!channel_ || probing_) return;
    probing_ = true;
    unsigned const generation = generation_;
    // to the default exchange under a name no queue can have: routed nowhere, confirmed
    // at once by a broker that takes publishes; under an alarm the broker blocks the
    // connection on it and says so
    AMQP::Envelope envelope("", 0);
    channel_->publish("", "", envelope)
        .onAck([this, generation]() {
            if (generation != generation_) return;
            probing_ = false;
            confirmed();
            resume();
        })
        .onLost([this, generation]() {
            if (generation != generation_) return;
            probing_ = false;
        });
}

bool Lane::admit(PublishOperation* operation) {
    // (the usual publish goes at once: it makes no line; a line is looked up again after
    // go(), which may write a probe and resume the lines)
    std::string const& name = line(operation);
    auto found = lines_.find(name);
    if (found == lines_.end() || found->second.empty()) {
        bool const existed = found != lines_.end();
        if (go(operation)) {
            if (existed) {
                auto again = lines_.find(name);
                if (again != lines_.end() && again->second.empty()) lines_.erase(again);
            }
            return true;
        }
    }
    lines_[name].push_back({operation, -1});
    if (!timer_.active()) timer_.start(loop_);
    return false;
}

bool Lane::take(PublishOperation* operation, int index) {
    std::string const& name = *operation->target(index);
    auto found = lines_.find(name);
    if ((found == lines_.end() || found->second.empty()) && total_ < most_ && unanswered(name) < window_) return true;
    lines_[name].push_back({operation, index});
    return false;
}

void Lane::resume() {
    if (resuming_) {
        again_ = true;
        return;
    }
    resuming_ = true;
    do {
        again_ = false;
        // (a publish written may drop what waits, or end the channel: each line is
        // looked up again before its next one)
        std::vector<std::string> names;
        names.reserve(lines_.size());
        for (auto const& entry : lines_) names.push_back(entry.first);
        for (auto const& name : names) {
            for (;;) {
                auto found = lines_.find(name);
                if (found == lines_.end()) break;
                if (found->second.empty()) {
                    lines_.erase(found);
                    break;
                }
                Waiting const waiting = found->second.front();
                if (waiting.index < 0 ? !go(waiting.operation) : total_ >= most_ || unanswered(name) >= window_)
                    break;
                found->second.pop_front();
                if (waiting.index < 0) waiting.operation->write();
                else waiting.operation->writeTarget(waiting.index);
            }
        }
    } while (again_);
    resuming_ = false;
    if (lines_.empty()) timer_.stop();
}

void Lane::onExpired() {
    // the withdrawn ones leave from anywhere in the lines (none of them is ever written)
    std::vector<PublishOperation*> withdrawn;
    for (auto& entry : lines_)
        std::erase_if(entry.second, [&](Waiting const& waiting) {
            if (waiting.index >= 0 || !waiting.operation->withdrawn()) return false;
            withdrawn.push_back(waiting.operation);
            return true;
        });
    for (auto* operation : withdrawn) operation->write();
    resume();
}

void Lane::drop() {
    timer_.stop();
    while (!lines_.empty()) {
        auto waiting = std::move(lines_.begin()->second);
        lines_.erase(lines_.begin());
        for (auto const& entry : waiting) {
            // (a withdrawn one ends as withdrawn)
            if (entry.index < 0 && entry.operation->withdrawn()) entry.operation->write();
            else if (entry.index < 0) entry.operation->drop();
            else entry.operation->unwritten(entry.index);
        }
    }
}

std::size_t Lane::waiting() const {
    std::size_t count = 0;
    for (auto const& entry : lines_) count += entry.second.size();
    return count;
}

MessageHeaders::MessageHeaders(Email::Message const* message, bool back) {
    if (message->recipient().valid()) {
        auto const& smarthost = message->smarthost().hostname();
        if (!smarthost.empty()) set("domain", AMQP::LongString(smarthost.ascii()));
        else set("domain", AMQP::LongString(message->recipient().domain().ascii()));
    }
    Value tags = message->document().get("tags");
    if (tags.type() == fjson_type_array && tags.size() > 0) {
        AMQP::Array array;
        size_t count = tags.size();
        for (size_t i = 0; i < count; ++i) array.push_back(AMQP::LongString(text(tags.get(int(i)))));
        set("tags", array);
    }
    // what only a server that reads the document again needs: a result for the sending
    // application goes without (each cost allocations of every publish)
    if (!back) return;
    // the wall clock its dates are on: read again after a step, they are moved by it
    if (!message->clockMark().empty()) set("x-clock", AMQP::LongString(message->clockMark()));
    // its deadline (seconds since the epoch, rounded up): a delay queue's wait is not
    // rounded up past it
    if (message->deadline() > 0) set("x-deadline", AMQP::ULongLong(uint64_t(std::ceil(message->deadline()))));
    // the last seconds of its wait that the outbox consumer holds it in memory for
    if (message->heldWait() > 0) set("x-lead", AMQP::ULongLong(uint64_t(message->heldWait())));
}

TempQueueProperties::TempQueueProperties(Config::Rabbit const& rabbit)
    : TempQueueProperties(rabbit, rabbit.quorumTemporary()) {}

TempQueueProperties::TempQueueProperties(Config::Rabbit const& rabbit, bool quorum) {
    set("x-message-ttl", AMQP::Long(3600000));
    set("x-dead-letter-exchange", AMQP::LongString(rabbit.exchange()));
    set("x-dead-letter-routing-key", AMQP::LongString(rabbit.outbox()));
    if (quorum) {
        // replicated, and dead-lettered back to the outbox at least once when their time
        // there ends: a node that dies keeps neither the parked mail nor its way back
        set("x-queue-type", AMQP::LongString("quorum"));
        set("x-dead-letter-strategy", AMQP::LongString("at-least-once"));
        set("x-overflow", AMQP::LongString("reject-publish"));
    } else {
        if (rabbit.maxPriority() != 0) set("x-max-priority", AMQP::UOctet(rabbit.maxPriority()));
        if (rabbit.lazy()) set("x-queue-mode", AMQP::LongString("lazy"));
    }
    set("x-expires", AMQP::Long(4200000));
}

double FlushOperation::retryMost = 30.0;

namespace {

// checks in a row that find an empty queue consumed by another connection before the
// flush leaves it to that consumer (the broker may still count a consumer of the
// flush's own closed channel at the first)
constexpr unsigned busyChecks = 3;

} // namespace

FlushOperation::FlushOperation(Parent* parent, Tavolen::Event::Loop* loop, AMQP::TcpConnection* connection,
                               Config::Rabbit const& rabbit, AMQP::Table const& properties, std::string name,
                               double interval, bool takeUp)
    : Operation(parent),
      parent_(parent),
      loop_(loop),
      connection_(connection),
      rabbit_(rabbit),
      kind_{properties, rabbit.temporaryDurable(), rabbit.quorumTemporary()},
      name_(std::move(name)),
      interval_(interval),
      timer_(this, interval, interval),
      retryTimer_(&retry_, 1.0),
      takeUp_(takeUp),
      self_(std::make_shared<FlushOperation*>(this)) {
    if (!takeUp_) {
        if (open()) check();
        return;
    }
    // the queue may have been made under the other temporary-queue type
    kinds_.push_back(kind_);
    bool const other = !rabbit.quorumTemporary();
    kinds_.push_back(Kind{TempQueueProperties(rabbit, other), other || rabbit.durable(), other});
    stage_ = Stage::identifying;
    identify(0, std::string());
}

FlushOperation::~FlushOperation() {
    *self_ = nullptr;
    parent_->onFlushed(name_, settled_);
    timer_.stop();
    retryTimer_.stop();
    confirms_.reset();
    channel_.reset();
    spentConfirms_.clear();
    spent_.clear();
}

// Declares the queue with the arguments of one kind on a channel of its own (a refusal
// closes that channel): the first kind that the broker finds equivalent is the queue's.
void FlushOperation::identify(std::size_t index, std::string const& first) {
    if (index == kinds_.size()) {
        settled_ = true;
        Logging::Proxy(Global::log, Logging::warning)
            << "temporary queue " << name_ << " left by an earlier run is not taken up: " << first << std::endl;
        finish();
        return;
    }
    std::string unopened;
    bool lost = false;
    auto probe = openChannel(connection_, unopened, &lost);
    if (!probe) {
        if (lost) parent_->onConnectionLost(unopened.c_str());
        fail(unopened.c_str());
        return;
    }
    auto self = self_;
    probe->declareQueue(name_, kinds_[index].durable ? AMQP::durable : 0, kinds_[index].arguments)
        .onSuccess([self, index](std::string const&, uint32_t messages, uint32_t) {
            if (!*self) return;
            FlushOperation* flush = *self;
            flush->kind_ = flush->kinds_[index];
            if (messages != 0)
                Logging::Proxy(Global::log, Logging::info)
                    << "temporary queue " << flush->name_ << " left by an earlier run: its " << messages
                    << " messages go back to the outbox" << std::endl;
            if (flush->open()) flush->check();
        })
        .onError([self, index, first](char const* message) {
            if (!*self) return;
            if (!refused(message)) {
                (*self)->fail(message);
                return;
            }
            (*self)->identify(index + 1, first.empty() ? std::string(message) : first);
        });
    spent_.push_back(std::move(probe));
}

// a new channel with confirms for the next round; false (the flush ends) when the
// connection cannot give one
bool FlushOperation::open() {
    if (channel_) spent_.push_back(std::move(channel_));
    if (confirms_) spentConfirms_.push_back(std::move(confirms_));
    ++generation_;
    // what was under way on the closed channel went back to the queue with it
    moving_.clear();
    refused_.clear();
    std::string unopened;
    bool lost = false;
    channel_ = openChannel(connection_, unopened, &lost);
    if (channel_) {
        try {
            confirms_ = std::make_unique<AMQP::Reliable<AMQP::Tagger>>(*channel_);
        } catch (std::runtime_error const& failure) {
            unopened = failure.what();
        }
    }
    if (!confirms_) {
        if (lost) parent_->onConnectionLost(unopened.c_str());
        fail(unopened.c_str());
        return false;
    }
    // a mandatory publish that reaches no queue comes back instead of being confirmed
    confirms_->trackReturns();
    auto self = self_;
    unsigned generation = generation_;
    confirms_->onError([self, generation](char const* message) {
        if (*self && (*self)->generation_ == generation) (*self)->fail(message);
    });
    int64_t prefetch = rabbit_.flush();
    if (prefetch <= 0) prefetch = 1;
    if (prefetch > 65535) prefetch = 65535;
    // a prefetch of its consumer (quorum queues know no other)
    channel_->setQos(uint16_t(prefetch), false);
    return true;
}

// what the queue holds, on a channel that consumes nothing: none ready and no consumer
// is known to be empty
void FlushOperation::check() {
    stage_ = Stage::checking;
    auto self = self_;
    channel_->declareQueue(name_, kind_.durable ? AMQP::durable : 0, kind_.arguments)
        .onSuccess([self](std::string const&, uint32_t messages, uint32_t consumers) {
            if (!*self) return;
            FlushOperation* flush = *self;
            if (messages != 0) {
                flush->busy_ = 0;
                flush->consume();
                return;
            }
            if (consumers == 0) {
                flush->remove();
                return;
            }
            if (++flush->busy_ < busyChecks) {
                flush->timer_.stop();
                flush->timer_.set(flush->interval_, 0.0);
                flush->timer_.start(flush->loop_);
                return;
            }
            // its messages are with another consumer, which may give them back to it
            flush->settled_ = true;
            Logging::Proxy(Global::log, Logging::info)
                << "temporary queue " << flush->name_ << " is consumed by another connection, kept" << std::endl;
            flush->finish();
        });
}

void FlushOperation::consume() {
    stage_ = Stage::consuming;
    cancelled_ = false;
    consumer_ = name_;
    auto self = self_;
    unsigned generation = generation_;
    channel_->consume(name_, consumer_, 0)
        .onMessage([self, generation](AMQP::Message const& message, uint64_t tag, bool) {
            // (one that reaches a channel being closed goes back to the queue with it)
            if (*self && (*self)->generation_ == generation) (*self)->onMessage(message, tag);
        });
    timer_.stop();
    timer_.set(interval_, interval_);
    timer_.start(loop_);
}

void FlushOperation::onMessage(AMQP::Message const& message, uint64_t tag) {
    Moving& moving = moving_[tag];
    moving.body.assign(message.body(), std::size_t(message.bodySize()));
    moving.meta = static_cast<AMQP::MetaData const&>(message);
    publish(tag);
}

// the copy goes to the outbox; the delivery is acknowledged only on its confirm
void FlushOperation::publish(uint64_t tag) {
    Moving const& moving = moving_[tag];
    AMQP::Envelope envelope(moving.body.data(), moving.body.size());
    static_cast<AMQP::MetaData&>(envelope) = moving.meta;
    auto self = self_;
    unsigned generation = generation_;
    confirms_->publish(rabbit_.exchange(), rabbit_.outbox(), envelope, AMQP::mandatory)
        .onAck([self, tag, generation]() {
            if (*self && (*self)->generation_ == generation) (*self)->onConfirmed(tag);
        })
        .onLost([self, tag, generation]() {
            if (*self && (*self)->generation_ == generation) (*self)->onRefused(tag);
        });
}

void FlushOperation::onConfirmed(uint64_t tag) {
    moving_.erase(tag);
    backoff_ = 1.0;
    channel_->ack(tag);
    if (stage_ == Stage::draining) closeDrained();
}

// refused by the broker (or back for want of a queue): kept, and published again later;
// a failed channel ends the flush, and what it held goes back to the queue
void FlushOperation::onRefused(uint64_t tag) {
    if (done_) return;
    auto found = moving_.find(tag);
    if (found == moving_.end()) return;
    refused_.insert(moving_.extract(found));
    if (++refusals_ == 1 || refusals_ % 1000 == 0)
        Logging::Proxy(Global::log, Logging::warning)
            << "flush of temporary queue " << name_ << ": the broker refused " << refusals_
            << " publishes to " << rabbit_.outbox() << "; the messages stay in the temporary queue and go again"
            << std::endl;
    if (retryTimer_.active()) return;
    retryTimer_.set(backoff_);
    retryTimer_.start(loop_);
    backoff_ = std::min(backoff_ * 2, std::max(1.0, retryMost));
}

void FlushOperation::Retry::onExpired() { flush_->republish(); }

void FlushOperation::republish() {
    if (done_ || !confirms_) return;
    auto refused = std::move(refused_);
    refused_.clear();
    for (auto& entry : refused) {
        uint64_t tag = entry.first;
        moving_.insert(std::move(entry));
        publish(tag);
        if (done_) return;
    }
}

void FlushOperation::onExpired() {
    if (done_) {
        delete this;
        return;
    }
    if (stage_ == Stage::checking) {
        check();
        return;
    }
    if (stage_ != Stage::consuming || checking_ || !moving_.empty() || !refused_.empty()) return;
    checking_ = true;
    auto self = self_;
    channel_->declareQueue(name_, kind_.durable ? AMQP::durable : 0, kind_.arguments)
        .onSuccess([self](std::string const&, uint32_t messages, uint32_t) {
            if (!*self) return;
            FlushOperation* flush = *self;
            flush->checking_ = false;
            if (messages == 0) flush->drain();
        });
}

// none ready: the consumer goes, what was under way is confirmed, the channel closes (a
// delivery still on its way to it goes back to the queue), and a new one checks again
void FlushOperation::drain() {
    if (stage_ != Stage::consuming) return;
    stage_ = Stage::draining;
    timer_.stop();
    auto self = self_;
    channel_->cancel(consumer_).onFinalize([self]() {
        if (!*self) return;
        (*self)->cancelled_ = true;
        (*self)->closeDrained();
    });
}

void FlushOperation::closeDrained() {
    if (stage_ != Stage::draining || !cancelled_ || !moving_.empty() || !refused_.empty()) return;
    stage_ = Stage::checking;
    auto self = self_;
    unsigned generation = ++generation_;
    // (the close's result lives as long as its wrapper: it reports, it does not finalize)
    auto closed = [self, generation]() {
        if (!*self || (*self)->generation_ != generation || (*self)->done_) return;
        if ((*self)->open()) (*self)->check();
    };
    confirms_->close().onSuccess(closed).onError([closed](char const*) { closed(); });
}

// known to be empty: deleted. A quorum queue refuses if-unused and if-empty; a classic
// one is deleted with if-empty (and if-unused for a take-up) all the same.
void FlushOperation::remove() {
    stage_ = Stage::removing;
    timer_.stop();
    int flags = kind_.quorum ? 0 : takeUp_ ? AMQP::ifunused | AMQP::ifempty : AMQP::ifempty;
    auto self = self_;
    unsigned generation = ++generation_;
    channel_->removeQueue(name_, flags)
        .onSuccess([self](uint32_t messages) {
            if (!*self) return;
            (*self)->settled_ = true;
            if (messages != 0)
                Logging::Proxy(Global::log, Logging::critical)
                    << "temporary queue " << (*self)->name_ << " deleted with " << messages
                    << " messages published to it after its check" << std::endl;
        })
        .onError([self](char const* message) {
            if (!*self) return;
            FlushOperation* flush = *self;
            if (!refused(message)) {
                Logging::Proxy(Global::log, Logging::warning) << "flush failure: " << message << std::endl;
                return;
            }
            // something came in after the check: a later flush takes it
            Logging::Proxy(Global::log, Logging::info)
                << "temporary queue " << flush->name_ << " is in use again, kept: " << message << std::endl;
            flush->settled_ = flush->takeUp_;
        })
        .onFinalize([self, generation]() {
            if (*self && (*self)->generation_ == generation) (*self)->finish();
        });
}

// the flush ends unsettled: the record keeps the name, the publisher tries again
void FlushOperation::fail(char const* message) {
    if (done_) return;
    Logging::Proxy(Global::log, Logging::warning) << "flush failure: " << message << std::endl;
    finish();
}

// the channel's own callback may be running: the operation goes from the timer
void FlushOperation::finish() {
    if (done_) return;
    done_ = true;
    stage_ = Stage::done;
    retryTimer_.stop();
    timer_.stop();
    timer_.set(0.0, 0.0);
    timer_.start(loop_);
}

} // namespace Rabbit
