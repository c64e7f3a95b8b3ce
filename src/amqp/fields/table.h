#pragma once
#include "amqp/fields/field.h"
#include "amqp/fields/fieldproxy.h"
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace AMQP {

// A field table: short-string keys, ordered byte-wise, mapped to typed values.
// Values are owned by the table (clones of what is stored).
class Table : public Field {
    std::map<std::string, std::shared_ptr<Field>> _fields;

    Table &place(const std::string &key, std::shared_ptr<Field> value);

public:
    Table() = default;
    // decodes a table: 32-bit length, then the entries within exactly that many bytes
    explicit Table(InBuffer &in);
    Table(const Table &that);
    Table(Table &&that) noexcept = default;
    Table &operator=(const Table &that);
    Table &operator=(Table &&that) noexcept;
    ~Table() override = default;

    // stores a clone of the field under the key, replacing an earlier value;
    // keys longer than 255 bytes are refused with std::length_error
    Table &set(const std::string &key, const Field &value);
    // the same for a value handed over: it is stored itself, not a clone
    template <typename F, typename = std::enable_if_t<std::is_base_of_v<Field, F> && !std::is_lvalue_reference_v<F>>>
    Table &set(const std::string &key, F &&value)
    {
        return place(key, std::make_shared<F>(std::move(value)));
    }
    // stores the text as a long string
    Table &set(const std::string &key, const char *value);

    // the value under the key; a shared empty short string when absent
    const Field &get(const std::string &key) const;
    bool contains(const std::string &key) const { return _fields.count(key) > 0; }
    std::vector<std::string> keys() const;
    size_t count() const { return _fields.size(); }

    FieldProxy<Table, std::string> operator[](const char *key) { return {this, key}; }
    FieldProxy<Table, std::string> operator[](const std::string &key) { return {this, key}; }

    std::shared_ptr<Field> clone() const override { return std::make_shared<Table>(*this); }
    uint64_t size() const override;
    void fill(OutBuffer &buffer) const override;
    char typeID() const override { return 'F'; }
    void output(std::ostream &stream) const override;
    // reached through a Field reference (a conversion to its own type is never used directly)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wclass-conversion"
    operator const Table &() const override { return *this; }
#pragma GCC diagnostic pop
    bool isTable() const override { return true; }
};

} // namespace AMQP
