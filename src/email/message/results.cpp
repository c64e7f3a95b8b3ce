#include "email/message/results.h"
#include "email/message/utf8.h"
#include <algorithm>
#include "base/toolbox/datetime.h"
#include "config/values/values.h"
#include "email/message/message.h"

namespace Email {

using Tavolen::JSON::Name;
using Tavolen::JSON::Value;

namespace {

std::optional<Tavolen::Dns::IpAddress> addressOf(Value const& value) {
    if (value.type() != fjson_type_string) return std::nullopt;
    std::optional<DNS::Ip> ip = DNS::Ip::strict(value.c_str());
    if (!ip) return std::nullopt;
    return Tavolen::Dns::IpAddress(*ip);
}

Value memberArray(Value& document, Name name) {
    Value value = document.get(name.c_str());
    if (value.type() == fjson_type_array) return value;
    value = Value(fjson_type_array);
    document.set(name, value);
    return value;
}

} // namespace

// ---- Attempts

void Attempts::add(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::IpAddress const& remote) {
    Attempt attempt(local, remote);
    auto position = std::lower_bound(pairs_.begin(), pairs_.end(), attempt);
    if (position != pairs_.end() && *position == attempt) return;
    pairs_.insert(position, attempt);
    hash_.reset();
    for (auto const& pair : pairs_) {
        hash_.add(pair.local);
        hash_.add(pair.remote);
    }
}

bool Attempts::contains(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::IpAddress const& remote) const {
    return std::binary_search(pairs_.begin(), pairs_.end(), Attempt(local, remote));
}

// ---- Results

Results::Results(Value& document, Name name) : results_(memberArray(document, name)) {
    std::size_t count = results_.size();
    if (count == 0) return;
    std::int64_t last = results_.get(int(count - 1)).get("attempt").numeric();
    attempt_ = last > 0 ? std::uint64_t(last) : 0;
}

void Results::update(double time, double read) {
    std::size_t count = results_.size();
    for (std::size_t i = 0; i < count; ++i) {
        Value entry = results_.get(int(i));
        if (!entry.contains("attempt") || entry.get("attempt").numeric() < std::int64_t(attempt_)) continue;
        Value when = entry.get("time");
        if (when.type() == fjson_type_null) continue;
        double recorded = Tavolen::Toolbox::DateTime(when.c_str()).seconds();
        if (recorded < time || recorded > read + 1) continue;
        auto from = addressOf(entry.get("from"));
        auto to = addressOf(entry.get("to"));
        if (from && to) attempts_.add(*from, *to);
    }
    if (attempts_.size() == 0) ++attempt_;
}

void Results::add(Value const& result) {
    // a server's reply or an address may hold bytes that are not UTF-8
    Value entry = wellFormed(result).clone(true);
    if (entry.type() != fjson_type_object) entry = Value(fjson_type_object);
    entry.set(Name("attempt"), Value(static_cast<unsigned long long>(attempt_)));
    results_.append(entry);
    ++appended_;
    succeeded_ = false;
    relayed_ = false;
}

void Results::keep(Value const& result) {
    if (result.type() != fjson_type_object) return add(result);
    // shared with the caller, unless a text had to be made well-formed
    Value entry = wellFormed(result);
    results_.append(entry);
    entry.set(Name("attempt"), Value(static_cast<unsigned long long>(attempt_)));
    ++appended_;
    succeeded_ = false;
    relayed_ = false;
}

Status::Mta* Results::mta(Senders const* senders) const {
    if (!senders) return nullptr;
    for (std::size_t i = results_.size(); i > 0; --i) {
        auto from = addressOf(results_.get(int(i - 1)).get("from"));
        if (!from) continue;
        if (Status::Mta* mta = senders->find(*from)) return mta;
    }
    return nullptr;
}

// ---- Interval

Interval::Interval(Value const& retries, Config::Interval const& configured)
    : retries_(retries), configured_(configured) {}

std::int64_t Interval::delay(unsigned long attempt) const {
    if (retries_.type() == fjson_type_int) return retries_.numeric();
    if (retries_.type() == fjson_type_array && retries_.size() > 0) {
        std::size_t count = retries_.size();
        return retries_.get(int(attempt < count ? attempt : count - 1)).numeric();
    }
    auto const& list = configured_.intervals();
    if (list.empty()) return 600;
    return list[attempt < list.size() ? attempt : list.size() - 1];
}

// ---- Trace

Trace::Result::Result(double time, char const* word) : Event(time, Value(fjson_type_object)) {
    object_.set(Name("time"), Value(Tavolen::Toolbox::DateTime(time).sql()));
    object_.set(Name("type"), Value("result"));
    object_.set(Name("result"), Value(word));
}

Trace::Queue::Queue(double time, char const* type, char const* queue) : Event(time, Value(fjson_type_object)) {
    object_.set(Name("time"), Value(Tavolen::Toolbox::DateTime(time).sql()));
    object_.set(Name("type"), Value(type));
    object_.set(Name("queue"), Value(queue));
}

Trace::Rerouted::Rerouted(double time) : Event(time, Value(fjson_type_object)) {
    object_.set(Name("time"), Value(Tavolen::Toolbox::DateTime(time).sql()));
    object_.set(Name("type"), Value("rerouted"));
}

Trace::Trace(Value& document, Name name) : trace_(memberArray(document, name)) {
    std::size_t count = trace_.size();
    if (count == 0) return;
    Value last = trace_.get(int(count - 1));
    Value time = last.get("time");
    if (time.type() != fjson_type_null) last_ = Tavolen::Toolbox::DateTime(time.c_str()).seconds();
    total_ = double(last.get("total").numeric());
}

void Trace::add(Event&& event) {
    double delay = last_ != 0 ? event.time() - last_ : 0;
    last_ = event.time();
    total_ += delay;
    Value& object = event.object();
    if (object.type() != fjson_type_object) object = Value(fjson_type_object);
    object.set(Name("time"), Value(Tavolen::Toolbox::DateTime(event.time()).complete(3)));
    object.set(Name("delay"), Value(delay));
    object.set(Name("total"), Value(total_));
    trace_.append(object);
}

} // namespace Email
