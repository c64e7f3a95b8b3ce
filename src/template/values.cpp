/*
 * Implements the values that templates read and the handle that shares them. A lookup by a key
 * value takes two virtual calls: the container's member(key) passes itself to the key's lookupIn,
 * which comes back with a name or a position; maps skip this and use the key's text. Failed
 * lookups give a null value and failed number conversions give zero. The installed clock and the
 * one null object are shared by the whole process.
 */
#include "template/values.h"
#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace Quillet {

// ---- base behaviour

VariantValue Value::member(char const*, size_t) const { return {}; }
VariantValue Value::member(size_t) const { return {}; }
VariantValue Value::member(Value const& key) const { return key.lookupIn(*this); }

// A key without its own override selects by its text: the double 2.7 becomes "2.7", which a vector
// reads as position 2.
VariantValue Value::lookupIn(Value const& container) const {
    std::string name = toString();
    return container.member(name.c_str(), name.size());
}

// ---- scalars

VariantValue NullValue::lookupIn(Value const&) const { return {}; }

// false and true select positions 0 and 1, but in a map, which uses the key's text, they select
// "false" and "true".
VariantValue BoolValue::lookupIn(Value const& container) const {
    return container.member(static_cast<size_t>(toInteger()));
}

std::string NumericValue::toString() const { return std::to_string(value_); }

void NumericValue::appendString(std::string& text) const {
    // The longest 64-bit value, -9223372036854775808, has 20 characters; to_chars adds no
    // terminator, so the length comes from result.ptr.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value_);
    text.append(buffer, static_cast<size_t>(result.ptr - buffer));
}

// A negative number wraps to a huge position, so -1 on a vector fails the range check and gives
// null.
VariantValue NumericValue::lookupIn(Value const& container) const {
    return container.member(static_cast<size_t>(value_));
}

std::string DoubleValue::toString() const {
    char buffer[512];
    // The largest double has 309 digits before the point, so sign, point and five decimals still
    // fit.
    int written = snprintf(buffer, sizeof buffer, "%.5f", value_);
    if (written < 0) return {};
    std::string text(buffer, std::min<size_t>(static_cast<size_t>(written), sizeof buffer - 1));
    // only a fixed-point form has trailing zeros to drop ("inf" and "nan" do not)
    if (text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0') text.pop_back();
        // 3.0 is printed as "3.00000", loses its zeros to become "3." and ends as "3"; 2.5 ends as
        // "2.5".
        if (!text.empty() && text.back() == '.') text.pop_back();
    }
    return text;
}

int64_t DoubleValue::toNumeric() const {
    // NaN and values beyond the 64-bit range have no integer form
    if (!(value_ > -9223372036854775808.0 && value_ < 9223372036854775808.0)) return 0;
    return static_cast<int64_t>(value_);
}

// Reads a leading decimal number and ignores the rest: "42px" gives 42 and "3.9" gives 3, while
// text without a number or beyond the range gives 0.
int64_t StringValue::toNumeric() const {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not reset it on success, so an old ERANGE would
    // otherwise turn a good number into 0.
    errno = 0;
    long long result = strtoll(value_.c_str(), &end, 10);
    if (end == value_.c_str() || errno == ERANGE) return 0;
    return result;
}

double StringValue::toDouble() const {
    char* end = nullptr;
    errno = 0;
    double result = strtod(value_.c_str(), &end);
    if (end == value_.c_str() || errno == ERANGE) return 0.0;
    return result;
}

// ---- the special variable and the clock

namespace {
std::atomic<ClockFunction> clockFunction{nullptr};
}

void setClock(ClockFunction clock) { clockFunction.store(clock); }

int64_t now() {
    // One load serves both the test and the call, so a setClock(nullptr) on another thread cannot
    // slip in between.
    if (ClockFunction clock = clockFunction.load()) return clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

VariantValue State::member(char const* name, size_t size) const {
    if (size == 3 && name[0] == 'n' && name[1] == 'o' && name[2] == 'w') return VariantValue(static_cast<long>(now()));
    return {};
}

// ---- variant value construction

std::shared_ptr<Value> VariantValue::null() {
    // stateless, so one object serves every null value of every thread; made at the
    // first use and never destroyed, so that values made or let go while other static
    // objects are made or destroyed find it
    alignas(NullValue) static unsigned char storage[sizeof(NullValue)];
    static NullValue* const value = new (storage) NullValue;
    // An empty owner with a raw pointer makes a handle without a control block: copies count
    // nothing and the last one deletes nothing.
    return std::shared_ptr<Value>(std::shared_ptr<Value>(), value);
}

VariantValue::VariantValue() : value_(null()) {}
VariantValue::VariantValue(bool value) : value_(std::make_shared<BoolValue>(value)) {}
VariantValue::VariantValue(long value) : value_(std::make_shared<NumericValue>(value)) {}
VariantValue::VariantValue(double value) : value_(std::make_shared<DoubleValue>(value)) {}

// A null pointer makes a null value, not an empty string.
VariantValue::VariantValue(char const* text)
    : value_(text ? std::shared_ptr<Value>(std::make_shared<StringValue>(text)) : null()) {}

VariantValue::VariantValue(char const* text, size_t size)
    : value_(text ? std::shared_ptr<Value>(std::make_shared<StringValue>(std::string(text, size))) : null()) {}

VariantValue::VariantValue(std::string text) : value_(std::make_shared<StringValue>(std::move(text))) {}
VariantValue::VariantValue(Vector const& elements) : value_(std::make_shared<VectorValue>(elements)) {}
VariantValue::VariantValue(Vector&& elements) : value_(std::make_shared<VectorValue>(std::move(elements))) {}

VariantValue::VariantValue(std::initializer_list<VariantValue> elements)
    : value_(std::make_shared<VectorValue>(Vector(elements))) {}

VariantValue::VariantValue(Map const& members) : value_(std::make_shared<MapValue>(members)) {}
VariantValue::VariantValue(Map&& members) : value_(std::make_shared<MapValue>(std::move(members))) {}

VariantValue::VariantValue(std::initializer_list<std::pair<std::string const, VariantValue>> members)
    // std::map keeps the first of a repeated key
    : value_(std::make_shared<MapValue>(Map(members))) {}

// ---- containers

VariantValue MapValue::member(char const* name, size_t size) const {
    auto found = members_.find(std::string(name, size));
    if (found == members_.end()) return {};
    return found->second;
}

// Positions are looked up as decimal names, so position 7 finds the member "7".
VariantValue MapValue::member(size_t position) const {
    char name[32];
    int size = snprintf(name, sizeof name, "%lu", static_cast<unsigned long>(position));
    return member(name, static_cast<size_t>(size));
}

VariantValue MapValue::member(Value const& key) const {
    std::string name = key.toString();
    return member(name.c_str(), name.size());
}

VariantValue MapValue::lookupIn(Value const&) const { return {}; }

std::unique_ptr<Iterator> MapValue::iterator() const { return std::make_unique<Internal::MapIterator>(members_); }

VariantValue VectorValue::member(char const* name, size_t size) const {
    std::string text(name, size);
    char* end = nullptr;
    errno = 0;
    long position = strtol(text.c_str(), &end, 10);
    // Text that does not start with a number selects nothing, while "2abc" passes as position 2.
    if (end == text.c_str() || errno == ERANGE || position < INT32_MIN || position > INT32_MAX) return {};
    if (position < 0) return {};
    return member(static_cast<size_t>(position));
}

VariantValue VectorValue::member(size_t position) const {
    if (position >= elements_.size()) return {};
    return elements_[position];
}

VariantValue VectorValue::lookupIn(Value const&) const { return {}; }

std::unique_ptr<Iterator> VectorValue::iterator() const {
    return std::make_unique<Internal::VectorIterator>(elements_);
}

namespace Internal {

// The iterators point into members_, not into the moved-from parameter, so members_ must stay
// declared before them in the class.
MapIterator::MapIterator(VariantValue::Map members)
    : members_(std::move(members)), current_(members_.cbegin()), end_(members_.cend()) {}

VariantValue MapIterator::value() const { return current_->second; }
VariantValue MapIterator::key() const { return VariantValue(current_->first); }

VectorIterator::VectorIterator(VariantValue::Vector elements)
    : elements_(std::move(elements)), current_(elements_.cbegin()), end_(elements_.cend()) {}

// Like next(), this may be called only while valid() holds, since the end iterator cannot be
// dereferenced.
VariantValue VectorIterator::value() const { return *current_; }
VariantValue VectorIterator::key() const { return VariantValue(static_cast<long>(counter_)); }

} // namespace Internal
} // namespace Quillet
