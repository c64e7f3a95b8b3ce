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
// The members read through a wrapper are wrappers that it keeps (its first few hundred
// reads; those beyond are made for the run that reads them) and that the members read
// through them keep as well: they stay valid while it lives and sees the same value,
// so that a wrapper kept from one template run to the next reads members without
// making any after its first runs. Read by one thread at a time.
class JsonWrapper : public Quillet::Value {
public:
    explicit JsonWrapper(Tavolen::JSON::Value value);
    JsonWrapper(JsonWrapper const&) = delete;
    JsonWrapper& operator=(JsonWrapper const&) = delete;
    ~JsonWrapper() override;

    // the value seen from now on: the members read so far are let go, and no run may
    // still hold one
    void reset(Tavolen::JSON::Value value = Tavolen::JSON::Value());

    std::string toString() const override;
    void appendString(std::string& text) const override;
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
    class Members;
    JsonWrapper(Tavolen::JSON::Value value, Members* members);
    // the wrapper of a member read through this one
    Quillet::VariantValue wrap(Tavolen::JSON::Value found) const;

    Tavolen::JSON::Value value_;
    // the members read through the wrapper that the reads began at, made at its first
    // read; a member's wrapper points to its reader's
    mutable std::unique_ptr<Members> own_;
    mutable Members* members_ = nullptr;
};

} // namespace Log
