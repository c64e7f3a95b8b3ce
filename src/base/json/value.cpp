#include "base/json/value.h"
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include "base/json/function.h"
#include "base/json/patch.h"
#include "base/json/pointer.h"

namespace Tavolen::JSON {

namespace function {

int array_add_idx(fjson_object* obj, int idx, fjson_object* val) {
    int length = static_cast<int>(array_length(obj));
    // move the elements from idx on up by one, from the end down: each put takes the
    // extra reference of get and releases the element it overwrites
    for (int i = length - 1; i >= idx; --i) {
        fjson_object* element = array_get_idx(obj, i);
        if (array_put_idx(obj, i + 1, element ? get(element) : nullptr) != 0) {
            put(val);
            return -1;
        }
    }
    return array_put_idx(obj, idx, val);
}

} // namespace function

size_t dump2processor(void* processor, char const* data, size_t size) {
    return static_cast<Processor*>(processor)->process(data, size);
}

namespace {

fjson_object* defaultOf(fjson_type type) {
    switch (type) {
    case fjson_type_boolean: return function::new_boolean(false);
    case fjson_type_double: return function::new_double(0.0);
    case fjson_type_int: return function::new_int64(0);
    case fjson_type_object: return function::new_object();
    case fjson_type_array: return function::new_array();
    case fjson_type_string: return function::new_string("");
    default: return nullptr;
    }
}

// a decimal integer read the way atoi reads it, limited to the 32-bit signed range
int64_t leadingInteger(char const* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t result = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        result = result * 10 + (*text - '0');
        if (result > int64_t(INT32_MAX) + 1) {
            result = int64_t(INT32_MAX) + 1;
        }
    }
    if (negative) return -result;
    return result > INT32_MAX ? INT32_MAX : result;
}

bool equalNodes(fjson_object* a, fjson_object* b);

bool equalObjects(fjson_object* a, fjson_object* b) {
    if (function::object_length(a) != function::object_length(b)) return false;
    auto it = function::iter_begin(a);
    auto end = function::iter_end(a);
    for (; !function::iter_equal(&it, &end); function::iter_next(&it)) {
        fjson_object* other = nullptr;
        if (!function::object_get_ex(b, function::iter_peek_name(&it), &other)) return false;
        if (!equalNodes(function::iter_peek_value(&it), other)) return false;
    }
    return true;
}

bool equalNodes(fjson_object* a, fjson_object* b) {
    if (a == b) return true;
    fjson_type type = function::get_type(a);
    if (type != function::get_type(b)) return false;
    switch (type) {
    case fjson_type_null: return true;
    case fjson_type_boolean: return function::get_boolean(a) == function::get_boolean(b);
    case fjson_type_double: return function::get_double(a) == function::get_double(b);
    case fjson_type_int: return function::get_int64(a) == function::get_int64(b);
    case fjson_type_string: {
        size_t length = function::get_string_len(a);
        return length == function::get_string_len(b) &&
               std::memcmp(function::get_string(a), function::get_string(b), length) == 0;
    }
    case fjson_type_object: return equalObjects(a, b);
    case fjson_type_array: {
        size_t length = function::array_length(a);
        if (length != function::array_length(b)) return false;
        for (size_t i = 0; i < length; ++i) {
            if (!equalNodes(function::array_get_idx(a, int(i)), function::array_get_idx(b, int(i)))) return false;
        }
        return true;
    }
    }
    return false;
}

// a new node of the same content: a new reference that the caller owns
fjson_object* cloneNode(fjson_object* node, bool deep) {
    switch (function::get_type(node)) {
    case fjson_type_null: return nullptr;
    case fjson_type_boolean: return function::new_boolean(function::get_boolean(node));
    case fjson_type_double: return function::new_double(function::get_double(node));
    case fjson_type_int: return function::new_int64(function::get_int64(node));
    case fjson_type_string:
        return function::new_string_len(function::get_string(node), int(function::get_string_len(node)));
    case fjson_type_object: {
        fjson_object* result = function::new_object();
        auto it = function::iter_begin(node);
        auto end = function::iter_end(node);
        for (; !function::iter_equal(&it, &end); function::iter_next(&it)) {
            fjson_object* member = function::iter_peek_value(&it);
            function::object_add(result, function::iter_peek_name(&it),
                                 deep ? cloneNode(member, true) : (member ? function::get(member) : nullptr));
        }
        return result;
    }
    case fjson_type_array: {
        fjson_object* result = function::new_array();
        size_t length = function::array_length(node);
        for (size_t i = 0; i < length; ++i) {
            fjson_object* element = function::array_get_idx(node, int(i));
            function::array_put_idx(result, int(i), deep ? cloneNode(element, true) : (element ? function::get(element) : nullptr));
        }
        return result;
    }
    }
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Data

Data::~Data() {
    if (object_) function::put(object_);
}

Data::Data(Data const& that) : object_(that.object_ ? function::get(that.object_) : nullptr) {}

Data& Data::operator=(Data const& that) {
    if (this == &that) return *this;
    fjson_object* object = that.object_ ? function::get(that.object_) : nullptr;
    adopt(object);
    return *this;
}

Data& Data::operator=(Data&& that) noexcept {
    if (this == &that) return *this;
    fjson_object* object = that.object_;
    that.object_ = nullptr;
    adopt(object);
    return *this;
}

void Data::adopt(fjson_object* object) {
    fjson_object* old = object_;
    object_ = object;
    if (old) function::put(old);
}

fjson_type Data::type() const {
    return object_ ? function::get_type(object_) : fjson_type_null;
}

char const* Data::c_str() const {
    if (!object_) return nullptr;
    if (function::get_type(object_) == fjson_type_string) return function::get_string(object_);
    return function::to_json_string(object_);
}

std::string Data::str() const {
    if (!object_) return "null";
    if (function::get_type(object_) == fjson_type_string) {
        return std::string(function::get_string(object_), function::get_string_len(object_));
    }
    return function::to_json_string(object_);
}

int64_t Data::numeric() const {
    switch (type()) {
    case fjson_type_boolean: return function::get_boolean(object_) ? 1 : 0;
    case fjson_type_double: {
        double value = function::get_double(object_);
        if (std::isnan(value)) return 0;
        if (value >= 9223372036854775807.0) return INT64_MAX;
        if (value <= -9223372036854775808.0) return INT64_MIN;
        return static_cast<int64_t>(value);
    }
    case fjson_type_int: return function::get_int64(object_);
    case fjson_type_string: return leadingInteger(function::get_string(object_));
    default: return 0;
    }
}

double Data::floating() const {
    switch (type()) {
    case fjson_type_boolean: return function::get_boolean(object_) ? 1.0 : 0.0;
    case fjson_type_double: return function::get_double(object_);
    case fjson_type_int: return static_cast<double>(function::get_int64(object_));
    case fjson_type_string: return std::strtod(function::get_string(object_), nullptr);
    default: return 0.0;
    }
}

bool Data::boolean() const {
    switch (type()) {
    case fjson_type_boolean: return function::get_boolean(object_);
    case fjson_type_string: return true;
    default: return numeric() != 0;
    }
}

size_t Data::size() const {
    switch (type()) {
    case fjson_type_null: return 0;
    case fjson_type_object: return function::object_length(object_);
    case fjson_type_array: return function::array_length(object_);
    case fjson_type_string: return function::get_string_len(object_);
    default: return std::strlen(function::to_json_string(object_));
    }
}

void Data::force(fjson_type type) {
    if (this->type() == type) return;
    adopt(defaultOf(type));
}

void Data::set(char const* name, Data const& value) {
    if (type() != fjson_type_object) adopt(function::new_object());
    function::object_add(object_, name, value.object_ ? function::get(value.object_) : nullptr);
}

void Data::unset(char const* name) {
    if (type() == fjson_type_object) function::object_del(object_, name);
}

// ---------------------------------------------------------------------------------------
// Value

Value::Value(fjson_type type) : Data(defaultOf(type)) {}
Value::Value(bool value) : Data(function::new_boolean(value)) {}
Value::Value(int value) : Data(function::new_int(value)) {}
Value::Value(unsigned int value) : Data(function::new_int64(value)) {}
Value::Value(long value) : Data(function::new_int64(value)) {}
Value::Value(unsigned long value)
    : Data(function::new_int64(value > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(value))) {}
Value::Value(long long value) : Data(function::new_int64(value)) {}
Value::Value(unsigned long long value)
    : Data(function::new_int64(value > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(value))) {}
Value::Value(double value) : Data(function::new_double(value)) {}
Value::Value(char const* text) : Data(text ? function::new_string(text) : nullptr) {}

Value::Value(char const* text, size_t length) {
    if (!text) return;
    if (length > size_t(INT_MAX)) throw std::length_error("JSON string too long");
    object_ = function::new_string_len(text, int(length));
}

Value::Value(std::string const& text) : Value(text.data(), text.size()) {}

Value::Value(Value const& document, Pointer const& pointer) : Data() {
    Value result = pointer.apply(document);
    if (result.object_ == nullptr && !pointer.match(document)) {
        throw std::runtime_error("Input document did not match with JSON pointer");
    }
    *this = std::move(result);
}

Value::~Value() = default;

Value Value::adopted(fjson_object* object) {
    Value result;
    result.object_ = object;
    return result;
}

Value Value::shared(fjson_object* object) {
    Value result;
    result.object_ = object ? function::get(object) : nullptr;
    return result;
}

Value Value::get(char const* name) const {
    fjson_object* member = nullptr;
    if (type() != fjson_type_object || !function::object_get_ex(object_, name, &member)) return Value();
    return shared(member);
}

Value Value::get(int index) const {
    if (type() != fjson_type_array || index < 0 || size_t(index) >= function::array_length(object_)) return Value();
    return shared(function::array_get_idx(object_, index));
}

bool Value::contains(char const* name) const {
    switch (type()) {
    case fjson_type_object: {
        fjson_object* member = nullptr;
        return name && function::object_get_ex(object_, name, &member);
    }
    case fjson_type_array: return contains(Value(name));
    default: return false;
    }
}

bool Value::contains(Value const& value) const {
    switch (type()) {
    case fjson_type_object: {
        if (!value.object_) return false;
        fjson_object* member = nullptr;
        return function::object_get_ex(object_, value.c_str(), &member);
    }
    case fjson_type_array: {
        size_t length = function::array_length(object_);
        for (size_t i = 0; i < length; ++i) {
            if (equalNodes(function::array_get_idx(object_, int(i)), value.object_)) return true;
        }
        return false;
    }
    default: return false;
    }
}

bool Value::equals(Value const& other) const {
    if (this == &other) return true;
    return equalNodes(object_, other.object_);
}

void Value::members(std::function<void(char const*, Value const&)> const& callback) const {
    if (type() != fjson_type_object) return;
    auto it = function::iter_begin(object_);
    auto end = function::iter_end(object_);
    for (; !function::iter_equal(&it, &end); function::iter_next(&it)) {
        callback(function::iter_peek_name(&it), shared(function::iter_peek_value(&it)));
    }
}

Value Value::clone(bool deep) const {
    return object_ ? adopted(cloneNode(object_, deep)) : Value();
}

void Value::append(Value const& value) {
    if (type() != fjson_type_array) adopt(function::new_array());
    function::array_put_idx(object_, int(function::array_length(object_)),
                            value.object_ ? function::get(value.object_) : nullptr);
}

size_t Value::dumpto(Processor& processor) const {
    return function::dump(object_, dump2processor, &processor);
}

size_t Value::dumpto(Processor& processor, char* buffer, size_t size) const {
    return function::dump_buffered(object_, 0, buffer, size, dump2processor, &processor);
}

// ---------------------------------------------------------------------------------------
// parsing

namespace {

// feeds a text of at most INT_MAX bytes (the parser counts in int)
fjson_object* feed(fjson_tokener* tokener, char const* text, size_t length) {
    if (length > size_t(INT_MAX)) throw std::length_error("JSON text too long");
    return function::tokener_parse_ex(tokener, text, int(length));
}

struct TokenerHolder {
    fjson_tokener* tokener = function::tokener_new();
    ~TokenerHolder() { function::tokener_free(tokener); }
};

// a node only when the parser reports no error with it
Value accepted(fjson_tokener* tokener, fjson_object* node) {
    Value result = Value::adopted(node);
    if (node && function::tokener_get_error(tokener) != fjson_tokener_success) return Value();
    return result;
}

} // namespace

Parsed::Parsed(char const* text) : Parsed(text, text ? std::strlen(text) : 0) {}

Parsed::Parsed(std::string const& text) : Parsed(text.data(), text.size()) {}

Parsed::Parsed(char const* text, size_t length) {
    // an empty text is no document (a sized text is never read on up to a NUL)
    if (!text || length == 0) return;
    TokenerHolder holder;
    value_ = accepted(holder.tokener, feed(holder.tokener, text, length));
    fjson_tokener_error error = function::tokener_get_error(holder.tokener);
    size_t consumed = size_t(holder.tokener->char_offset);
    if (consumed != length) {
        value_ = Value();
        throw std::runtime_error("extraneous characters at offset " + std::to_string(consumed));
    }
    if (error == fjson_tokener_continue) {
        // a number at the very end is complete only once something follows it
        value_ = accepted(holder.tokener, feed(holder.tokener, " ", 1));
        return;
    }
    if (error >= fjson_tokener_error_depth) {
        value_ = Value();
        char const* description = function::tokener_error_desc(error);
        if (description) throw std::runtime_error(description);
    }
}

Value parse(char const* text, size_t length) {
    if (!text || length == 0) return Value();
    try {
        TokenerHolder holder;
        Value result = accepted(holder.tokener, feed(holder.tokener, text, length));
        if (function::tokener_get_error(holder.tokener) == fjson_tokener_continue) {
            result = accepted(holder.tokener, feed(holder.tokener, " ", 1));
        }
        return result;
    } catch (...) {
        return Value();
    }
}

Tokenizer::Tokenizer() : tokener_(function::tokener_new()) {}

Tokenizer::~Tokenizer() {
    function::tokener_free(tokener_);
}

Value Tokenizer::parse(char const* data, size_t size) {
    // an empty piece adds nothing
    if (!data || size == 0) return Value();
    if (size > size_t(INT_MAX)) {
        error_ = true;
        return Value();
    }
    fjson_object* node = function::tokener_parse_ex(tokener_, data, int(size));
    fjson_tokener_error code = function::tokener_get_error(tokener_);
    if (code != fjson_tokener_success && code != fjson_tokener_continue) error_ = true;
    if (node && code == fjson_tokener_success) return Value::adopted(node);
    if (node) function::put(node);
    return Value();
}

void Tokenizer::reset() {
    function::tokener_reset(tokener_);
    error_ = false;
}

} // namespace Tavolen::JSON
