#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Quillet {

class VariantValue;
class Iterator;

// Everything a template reads at run time. Conversions and lookups never fail: what
// cannot be read converts to 0, 0.0 or "", and a member that is not there is null.
class Value {
public:
    virtual ~Value() = default;

    // arithmetic runs in double precision when either operand says so
    virtual bool arithmeticFloat() const { return false; }
    virtual std::string toString() const { return {}; }
    // appends the string form (toString) to the text
    virtual void appendString(std::string& text) const { text += toString(); }
    virtual int64_t toNumeric() const { return 0; }
    virtual int64_t toInteger() const { return toNumeric(); }
    virtual bool toBoolean() const { return false; }
    virtual double toDouble() const { return 0.0; }

    virtual size_t memberCount() const { return 0; }
    virtual VariantValue member(char const* name, size_t size) const;
    virtual VariantValue member(size_t position) const;
    // double dispatch: the key decides whether it selects by name or by position
    virtual VariantValue member(Value const& key) const;
    virtual VariantValue lookupIn(Value const& container) const;

    // a new iterator that the caller owns, or none for values that cannot be iterated
    virtual std::unique_ptr<Iterator> iterator() const { return nullptr; }
};

class Iterator {
public:
    virtual ~Iterator() = default;
    virtual bool valid() const = 0;
    virtual void next() = 0;
    virtual VariantValue value() const = 0;
    virtual VariantValue key() const = 0;
};

class NullValue : public Value {
public:
    VariantValue lookupIn(Value const& container) const override;
};

class BoolValue : public Value {
public:
    explicit BoolValue(bool value) : value_(value) {}
    std::string toString() const override { return value_ ? "true" : "false"; }
    int64_t toNumeric() const override { return value_ ? 1 : 0; }
    bool toBoolean() const override { return value_; }
    double toDouble() const override { return value_ ? 1.0 : 0.0; }
    VariantValue lookupIn(Value const& container) const override;

private:
    bool value_;
};

class NumericValue : public Value {
public:
    explicit NumericValue(int64_t value) : value_(value) {}
    std::string toString() const override;
    void appendString(std::string& text) const override;
    int64_t toNumeric() const override { return value_; }
    bool toBoolean() const override { return value_ != 0; }
    double toDouble() const override { return static_cast<double>(value_); }
    VariantValue lookupIn(Value const& container) const override;

private:
    int64_t value_;
};

class DoubleValue : public Value {
public:
    explicit DoubleValue(double value) : value_(value) {}
    bool arithmeticFloat() const override { return true; }
    std::string toString() const override;
    int64_t toNumeric() const override;
    // NaN counts as true
    bool toBoolean() const override { return !(value_ == 0.0); }
    double toDouble() const override { return value_; }

private:
    double value_;
};

class StringValue : public Value {
public:
    explicit StringValue(std::string value) : value_(std::move(value)) {}
    std::string toString() const override { return value_; }
    void appendString(std::string& text) const override { text += value_; }
    int64_t toNumeric() const override;
    bool toBoolean() const override { return !value_.empty() && value_ != "0"; }
    double toDouble() const override;

    std::string const& text() const { return value_; }
    // the text from now on, in the room of the last one: for a value its owner keeps
    // and sets anew between runs, never for one that a run holds
    void assign(char const* text, size_t size) { value_.assign(text, size); }

private:
    std::string value_;
};

class MapValue;
class VectorValue;

// The value behind the data set's special variable: its member "now" is the time.
class State : public Value {
public:
    VariantValue member(char const* name, size_t size) const override;
};

// The clock that templates read ("now" of the special variable, date formatting).
// Tests install a fixed clock; null restores the system clock.
using ClockFunction = int64_t (*)();
void setClock(ClockFunction clock);
int64_t now();

// A shared handle to another value; every operation goes to the held value. Copies
// share the held value, and assignment replaces only this handle's pointer.
class VariantValue : public Value {
public:
    using Map = std::map<std::string, VariantValue>;
    using Vector = std::vector<VariantValue>;

    VariantValue();
    VariantValue(std::nullptr_t) : VariantValue() {}
    VariantValue(bool value);
    VariantValue(short value) : VariantValue(static_cast<long>(value)) {}
    VariantValue(int value) : VariantValue(static_cast<long>(value)) {}
    VariantValue(long value);
    VariantValue(long long value) : VariantValue(static_cast<long>(value)) {}
    VariantValue(double value);
    VariantValue(char const* text);
    VariantValue(char const* text, size_t size);
    VariantValue(std::string text);
    VariantValue(Vector const& elements);
    VariantValue(Vector&& elements);
    VariantValue(std::initializer_list<VariantValue> elements);
    VariantValue(Map const& members);
    VariantValue(Map&& members);
    // a repeated name keeps its first value
    VariantValue(std::initializer_list<std::pair<std::string const, VariantValue>> members);
    VariantValue(std::shared_ptr<Value> value) : value_(value ? std::move(value) : null()) {}

    VariantValue(VariantValue const&) = default;
    VariantValue(VariantValue&&) noexcept = default;
    VariantValue& operator=(VariantValue const&) = default;
    VariantValue& operator=(VariantValue&&) noexcept = default;
    ~VariantValue() override = default;

    template <typename T, typename = std::enable_if_t<!std::is_base_of_v<VariantValue, std::decay_t<T>>>>
    VariantValue& operator=(T&& value) {
        return *this = VariantValue(std::forward<T>(value));
    }
    VariantValue& operator=(std::initializer_list<VariantValue> elements) { return *this = VariantValue(elements); }
    VariantValue& operator=(std::initializer_list<std::pair<std::string const, VariantValue>> members) {
        return *this = VariantValue(members);
    }

    bool arithmeticFloat() const override { return value_->arithmeticFloat(); }
    std::string toString() const override { return value_->toString(); }
    void appendString(std::string& text) const override { value_->appendString(text); }
    int64_t toNumeric() const override { return value_->toNumeric(); }
    int64_t toInteger() const override { return value_->toNumeric(); }
    bool toBoolean() const override { return value_->toBoolean(); }
    double toDouble() const override { return value_->toDouble(); }
    size_t memberCount() const override { return value_->memberCount(); }
    VariantValue member(char const* name, size_t size) const override { return value_->member(name, size); }
    VariantValue member(size_t position) const override { return value_->member(position); }
    VariantValue member(Value const& key) const override { return value_->member(key); }
    VariantValue lookupIn(Value const& container) const override { return value_->lookupIn(container); }
    std::unique_ptr<Iterator> iterator() const override { return value_->iterator(); }

    std::shared_ptr<Value> const& held() const { return value_; }

private:
    // the one null value of the process, shared without a count
    static std::shared_ptr<Value> null();

    std::shared_ptr<Value> value_;
};

class MapValue : public Value {
public:
    explicit MapValue(VariantValue::Map members) : members_(std::move(members)) {}
    bool toBoolean() const override { return !members_.empty(); }
    size_t memberCount() const override { return members_.size(); }
    VariantValue member(char const* name, size_t size) const override;
    VariantValue member(size_t position) const override;
    VariantValue member(Value const& key) const override;
    VariantValue lookupIn(Value const& container) const override;
    std::unique_ptr<Iterator> iterator() const override;

private:
    VariantValue::Map members_;
};

class VectorValue : public Value {
public:
    explicit VectorValue(VariantValue::Vector elements) : elements_(std::move(elements)) {}
    bool toBoolean() const override { return !elements_.empty(); }
    size_t memberCount() const override { return elements_.size(); }
    VariantValue member(char const* name, size_t size) const override;
    VariantValue member(size_t position) const override;
    using Value::member;
    VariantValue lookupIn(Value const& container) const override;
    std::unique_ptr<Iterator> iterator() const override;

private:
    VariantValue::Vector elements_;
};

namespace Internal {

// Iterates a copy of the map taken when iteration began, in key order.
class MapIterator : public Iterator {
public:
    explicit MapIterator(VariantValue::Map members);
    bool valid() const override { return current_ != end_; }
    void next() override { ++current_; }
    VariantValue value() const override;
    VariantValue key() const override;

private:
    VariantValue::Map members_;
    VariantValue::Map::const_iterator current_;
    VariantValue::Map::const_iterator end_;
};

// Iterates a copy of the vector; the keys count from 0.
class VectorIterator : public Iterator {
public:
    explicit VectorIterator(VariantValue::Vector elements);
    bool valid() const override { return current_ != end_; }
    void next() override {
        ++current_;
        ++counter_;
    }
    VariantValue value() const override;
    VariantValue key() const override;

private:
    VariantValue::Vector elements_;
    VariantValue::Vector::const_iterator current_;
    VariantValue::Vector::const_iterator end_;
    int64_t counter_ = 0;
};

} // namespace Internal
} // namespace Quillet
