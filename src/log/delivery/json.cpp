#include "log/delivery/json.h"
#include <cerrno>
#include <cstdlib>
#include <string>
#include "base/toolbox/datetime.h"

namespace Log {

using Tavolen::JSON::Value;

char const* text(Value const& value) { return value.c_str(); }

int64_t integer(Value const& value) {
    switch (value.type()) {
    case fjson_type_boolean:
    case fjson_type_double:
    case fjson_type_int: return value.numeric();
    case fjson_type_string: {
        long long number = std::strtoll(value.c_str(), nullptr, 10);
        return int32_t(uint32_t(uint64_t(number)));
    }
    default: return 0;
    }
}

int64_t numeric(Value const& object, char const* name) {
    if (object.type() != fjson_type_object || !object.contains(name)) return -1;
    return integer(object.get(name));
}

bool truth(Value const& value) { return value.boolean(); }

double seconds(char const* text) { return Tavolen::Toolbox::DateTime(text).seconds(); }

// ---------------------------------------------------------------------------------------

std::string JsonWrapper::toString() const {
    if (value_.type() == fjson_type_null) return "-";
    return value_.str();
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
        if (c == '_') c = '-';
    }
    Tavolen::JSON::Value found;
    if (value_.type() == fjson_type_object && value_.contains(key.c_str())) found = value_.get(key.c_str());
    return Quillet::VariantValue(std::shared_ptr<Quillet::Value>(std::make_shared<JsonWrapper>(found)));
}

Quillet::VariantValue JsonWrapper::member(size_t position) const {
    Tavolen::JSON::Value found;
    auto index = int32_t(uint32_t(position));
    if (value_.type() == fjson_type_array && index >= 0 && size_t(index) < value_.size()) found = value_.get(int(index));
    return Quillet::VariantValue(std::shared_ptr<Quillet::Value>(std::make_shared<JsonWrapper>(found)));
}

} // namespace Log
