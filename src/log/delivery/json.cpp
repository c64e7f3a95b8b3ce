/*
 * Reads JSON values by the log's own conversion rules and shows them to templates through
 * JsonWrapper. The wrapper a template starts at makes a Members pool at its first member read, and
 * wrappers for members found below it, however deep, come from that same pool until it is full.
 * Resetting the starting wrapper empties the pool but keeps its wrapper objects for the next run.
 * The pool has no lock, so a wrapper and what it hands out belong to one thread at a time.
 */
#include "log/delivery/json.h"
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>
#include "base/json/printer.h"
#include "base/toolbox/datetime.h"

namespace Log {

using Tavolen::JSON::Value;
// within the wrapper's members, Value is the template value
using Json = Tavolen::JSON::Value;

char const* text(Value const& value) { return value.c_str(); }

int64_t integer(Value const& value) {
    switch (value.type()) {
    case fjson_type_boolean:
    case fjson_type_double:
    case fjson_type_int: return value.numeric();
    case fjson_type_string: {
        long long number = std::strtoll(value.c_str(), nullptr, 10);
        // Keeps the low 32 bits rather than clamping: "4294967297" reads as 1, and "3000000000" as
        // -1294967296.
        return int32_t(uint32_t(uint64_t(number)));
    }
    default: return 0;
    }
}

int64_t numeric(Value const& object, char const* name) {
    // -1 stands for absence, but a member holding -1 reads the same; a member that is an object or
    // array gives 0.
    if (object.type() != fjson_type_object || !object.contains(name)) return -1;
    return integer(object.get(name));
}

bool truth(Value const& value) { return value.boolean(); }

double seconds(char const* text) { return Tavolen::Toolbox::DateTime(text).seconds(); }

// ---------------------------------------------------------------------------------------

// The wrappers of the members read through one wrapper, used again after a reset.
class JsonWrapper::Members {
public:
    // the wrappers a reader keeps at most
    static constexpr std::size_t kept = 256;

    // a kept wrapper over the value, or null when all are in use
    JsonWrapper* make(Json const& value) {
        // Slots below used_ are handed out, the rest wait for reuse. Growing the vector moves only
        // the unique_ptrs, so wrappers already given to a template stay where they are.
        if (used_ == made_.size()) {
            if (made_.size() >= kept) return nullptr;
            made_.push_back(std::unique_ptr<JsonWrapper>(new JsonWrapper(Json(), this)));
        }
        JsonWrapper* wrapper = made_[used_++].get();
        wrapper->value_ = value;
        return wrapper;
    }
    void reset() {
        // Slots from used_ on hold no value already, so clearing the used ones is enough to let go
        // of the old document.
        for (std::size_t i = 0; i < used_; ++i) made_[i]->value_ = Json();
        used_ = 0;
    }

private:
    std::vector<std::unique_ptr<JsonWrapper>> made_;
    std::size_t used_ = 0;
};

JsonWrapper::JsonWrapper(Json value) : value_(std::move(value)) {}
JsonWrapper::JsonWrapper(Json value, Members* members) : value_(std::move(value)), members_(members) {}
JsonWrapper::~JsonWrapper() = default;

void JsonWrapper::reset(Json value) {
    value_ = std::move(value);
    if (own_) own_->reset();
}

Quillet::VariantValue JsonWrapper::wrap(Json found) const {
    // Only a starting wrapper gets here without a pool; member wrappers receive their reader's
    // pool when made.
    if (!members_) {
        own_ = std::make_unique<Members>();
        members_ = own_.get();
    }
    if (JsonWrapper* kept = members_->make(found)) {
        // the reader owns it: a share without a count
        return Quillet::VariantValue(std::shared_ptr<Quillet::Value>(std::shared_ptr<Quillet::Value>(), kept));
    }
    // The pool is full, so this wrapper is counted and freed with its last share. It still points
    // to the pool and must not outlive the starting wrapper.
    return Quillet::VariantValue(
        std::shared_ptr<Quillet::Value>(std::shared_ptr<JsonWrapper>(new JsonWrapper(std::move(found), members_))));
}

std::string JsonWrapper::toString() const {
    if (value_.type() == fjson_type_null) return "-";
    return value_.str();
}

void JsonWrapper::appendString(std::string& text) const {
    switch (value_.type()) {
    case fjson_type_null: text += '-'; break;
    case fjson_type_string: text.append(value_.c_str(), value_.size()); break;
    default: Tavolen::JSON::Printer::print(value_.object(), true, text);
    }
}

int64_t JsonWrapper::toInteger() const {
    switch (value_.type()) {
    case fjson_type_object:
    case fjson_type_array: return 0;
    default: return integer(value_);
    }
}

bool JsonWrapper::toBoolean() const { return truth(value_); }

double JsonWrapper::toDouble() const {
    switch (value_.type()) {
    case fjson_type_boolean:
    case fjson_type_double:
    case fjson_type_int:
    case fjson_type_string: return value_.floating();
    default: return 0.0;
    }
}

size_t JsonWrapper::memberCount() const { return value_.size(); }

Quillet::VariantValue JsonWrapper::member(char const* name, size_t size) const {
    std::string key(name, size);
    for (char& c : key) {
        // A template's message_id finds "message-id"; a member whose real name contains an
        // underscore cannot be reached.
        if (c == '_') c = '-';
    }
    Tavolen::JSON::Value found;
    if (value_.type() == fjson_type_object && value_.contains(key.c_str())) found = value_.get(key.c_str());
    return wrap(std::move(found));
}

Quillet::VariantValue JsonWrapper::member(size_t position) const {
    Tavolen::JSON::Value found;
    auto index = int32_t(uint32_t(position));
    // A miss still wraps an empty Value, so a chained read goes on and ends in "-" instead of
    // failing.
    if (value_.type() == fjson_type_array && index >= 0 && size_t(index) < value_.size()) found = value_.get(int(index));
    return wrap(std::move(found));
}

} // namespace Log
