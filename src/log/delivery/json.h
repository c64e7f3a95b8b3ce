#pragma once
// How log code reads JSON members, and a JSON value as a template value.
#include <cstdint>
#include "base/json/value.h"
#include "template/values.h"

namespace Log {

// the characters of a string, the JSON text of any other value, null for null
char const* text(Tavolen::JSON::Value const& value);
// true 1, false 0; doubles truncated; strings read as base-10 from their start,
// narrowed to 32 bits; everything else 0
int64_t integer(Tavolen::JSON::Value const& value);
// -1 when the object has no such member, else its integer reading
int64_t numeric(Tavolen::JSON::Value const& object, char const* name);
// every string is true; numbers when not 0 after truncation; null, objects, arrays false
bool truth(Tavolen::JSON::Value const& value);
// the seconds of a time text (UTC; the current time for text of no known form)
double seconds(char const* text);

// A JSON value seen by templates: "_" in a member name reads as "-", null prints "-".
class JsonWrapper : public Quillet::Value {
public:
    explicit JsonWrapper(Tavolen::JSON::Value value) : value_(std::move(value)) {}

    std::string toString() const override;
    int64_t toNumeric() const override { return toInteger(); }
    int64_t toInteger() const override;
    bool toBoolean() const override;
    double toDouble() const override;
    size_t memberCount() const override;
    Quillet::VariantValue member(char const* name, size_t size) const override;
    Quillet::VariantValue member(size_t position) const override;
    using Quillet::Value::member;
    std::unique_ptr<Quillet::Iterator> iterator() const override { return nullptr; }

private:
    Tavolen::JSON::Value value_;
};

} // namespace Log
