#pragma once
#include <string>

namespace AMQP {

class Table;

// What indexing a table returns: stores a value under the key by assignment.
// It does not create an entry by itself; values are read back with Table::get.
template <typename T, typename I>
class FieldProxy {
    T *_source;
    I _index;

public:
    FieldProxy(T *source, I index) : _source(source), _index(std::move(index)) {}

    // a boolean set ('t') whose flag 0 holds the value
    FieldProxy &operator=(bool value);
    // a long string ('S')
    FieldProxy &operator=(const char *value);
    FieldProxy &operator=(const std::string &value);
    // a copy of the table ('F')
    FieldProxy &operator=(const Table &value);
};

extern template class FieldProxy<Table, std::string>;

} // namespace AMQP
