#pragma once
#include "amqp/fields/numericfield.h"
#include <limits>
#include <stdexcept>
#include <string>

namespace AMQP {

// A byte string (any bytes, zero included) behind a length prefix of type P.
// A text longer than the prefix can count is refused when the value is built:
// std::length_error, so that no frame can carry a cut or garbled string.
template <typename P, char F>
class StringField : public Field {
    std::string _data;

public:
    using length_type = typename P::value_type;
    static constexpr uint64_t maxLength = std::numeric_limits<length_type>::max();

    // throws std::length_error when the text does not fit the length prefix
    static void check(uint64_t length)
    {
        if (length <= maxLength) return;
        throw std::length_error(maxLength == 255 ? "short string longer than 255 bytes"
                                                 : "string longer than its length prefix allows");
    }

    StringField() = default;
    StringField(const std::string &value) : _data(value) { check(_data.size()); }
    StringField(std::string &&value) : _data(std::move(value)) { check(_data.size()); }
    StringField(const char *value) : _data(value) { check(_data.size()); }
    explicit StringField(InBuffer &in)
    {
        P length(in);
        _data.assign(in.nextData(length.value()), length.value());
    }
    // the same, read into the room of the string (no allocation when it is large enough)
    StringField(InBuffer &in, std::string &&room) : _data(std::move(room))
    {
        P length(in);
        _data.assign(in.nextData(length.value()), length.value());
    }
    StringField(const StringField &) = default;
    StringField(StringField &&) noexcept = default;
    StringField &operator=(const StringField &) = default;
    StringField &operator=(StringField &&) noexcept = default;
    ~StringField() override = default;

    const std::string &value() const { return _data; }
    // hands the text over with its room; the field is empty afterwards
    std::string take()
    {
        std::string taken = std::move(_data);
        _data.clear();
        return taken;
    }

    std::shared_ptr<Field> clone() const override { return std::make_shared<StringField>(*this); }
    uint64_t size() const override { return sizeof(length_type) + _data.size(); }
    void fill(OutBuffer &buffer) const override
    {
        P(static_cast<length_type>(_data.size())).fill(buffer);
        buffer.add(_data);
    }
    char typeID() const override { return F; }
    void output(std::ostream &stream) const override { stream << "string(" << _data << ")"; }

    operator const std::string &() const override { return _data; }
    bool isString() const override { return true; }
};

using ShortString = StringField<UOctet, 's'>;
using LongString = StringField<ULong, 'S'>;
// a byte array as other clients put it in headers: 32-bit length, then the bytes
using ByteArray = StringField<ULong, 'x'>;

} // namespace AMQP
