#pragma once
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include "template/values.h"

namespace Quillet {

class Modifier;

namespace Internal {

class OpenSSL;

// A variable whose value is computed when a template reads it: once for the life of
// the data set (cache true) or at every conversion. It behaves as a scalar.
class CallbackValue : public Value {
public:
    CallbackValue(std::function<VariantValue()> callback, bool cache)
        : callback_(std::move(callback)), cache_(cache) {}

    std::string toString() const override { return result().toString(); }
    int64_t toNumeric() const override { return result().toInteger(); }
    bool toBoolean() const override { return result().toBoolean(); }
    double toDouble() const override { return result().toDouble(); }
    VariantValue lookupIn(Value const& container) const override;

private:
    VariantValue result() const;

    std::function<VariantValue()> callback_;
    bool cache_;
    mutable std::unique_ptr<VariantValue> cached_;
};

} // namespace Internal

// The variables and modifiers a template is processed with. It owns the values handed
// to it (they live as long as the set, whatever later happens to their names), knows
// the built-in modifiers and binds the special variable "smarty". Not synchronised:
// one thread uses a data set at a time.
class Data {
public:
    Data();
    // a data set whose digest and base64 modifiers follow the given binding
    explicit Data(Internal::OpenSSL const& crypto);
    Data(Data const& other);
    Data(Data&& other);
    Data& operator=(Data const&) = delete;
    Data& operator=(Data&&) = delete;
    virtual ~Data();

    // the value bound to the name, or null
    Value const* value(char const* name, size_t size) const;
    // the modifier registered under the name, or null
    Modifier* modifier(char const* name, size_t size) const;
    // whether some variable is bound to exactly this object
    bool contains(Value const* value) const;

    Data& assign(std::string const& name, VariantValue const& value);
    Data& assign(std::string const& name, VariantValue&& value);
    // takes ownership; null does nothing
    Data& assignManaged(std::string const& name, Value* value);
    // shares ownership; an empty pointer does nothing
    Data& assignManaged(std::string const& name, std::shared_ptr<Value> const& value);
    // the caller keeps the value alive while the set is used; null is bound too
    Data& assignValue(std::string const& name, Value const* value);
    Data& callback(std::string const& name, std::function<VariantValue()> const& function, bool cache);
    // not owned; null makes a run treat the name as unknown
    Data& modifier(std::string const& name, Modifier* modifier);

private:
    void bind(std::string const& name, Value const* value);

    State special_;
    std::map<std::string, Value const*, std::less<>> variables_;
    std::list<std::shared_ptr<Value>> managed_;
    // the modifiers registered on this set; the built-in ones are shared by all sets
    std::map<std::string, Modifier*, std::less<>> modifiers_;
    // whether the shared modifiers are known, and those that need the TLS library
    // (digests, base64)
    bool builtIns_ = true;
    bool crypto_ = false;
};

} // namespace Quillet
