#pragma once
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

namespace AMQP {

class Array;
class InBuffer;
class OutBuffer;
class Table;

// A typed value of a method argument, a message property, or an entry of a
// field table or array. The type octet is written and read by the containers
// (tables and arrays), never by the value itself.
class Field {
public:
    virtual ~Field() = default;

    // a deep copy
    virtual std::shared_ptr<Field> clone() const = 0;

    // bytes of the value on the wire, type octet not included
    virtual uint64_t size() const = 0;

    // writes the value, type octet not included
    virtual void fill(OutBuffer &buffer) const = 0;

    // the type octet
    virtual char typeID() const = 0;

    // a readable form
    virtual void output(std::ostream &stream) const = 0;

    // conversions: each class overrides those that fit its value; the others
    // give 0, null, the empty text or an empty table or array
    virtual operator const std::string &() const;
    virtual operator const char *() const { return nullptr; }
    virtual operator uint8_t() const { return 0; }
    virtual operator uint16_t() const { return 0; }
    virtual operator uint32_t() const { return 0; }
    virtual operator uint64_t() const { return 0; }
    virtual operator int8_t() const { return 0; }
    virtual operator int16_t() const { return 0; }
    virtual operator int32_t() const { return 0; }
    virtual operator int64_t() const { return 0; }
    virtual operator float() const { return 0; }
    virtual operator double() const { return 0; }
    virtual operator const Array &() const;
    virtual operator const Table &() const;

    virtual bool isInteger() const { return false; }
    virtual bool isDecimal() const { return false; }
    virtual bool isArray() const { return false; }
    virtual bool isTable() const { return false; }
    virtual bool isBoolean() const { return false; }
    virtual bool isString() const { return false; }
    virtual bool isVoid() const { return false; }

    // reads a type octet and the value behind it; null for a type octet that
    // is not known (nothing further is read then)
    static std::unique_ptr<Field> decode(InBuffer &buffer);
};

std::ostream &operator<<(std::ostream &stream, const Field &field);

} // namespace AMQP
