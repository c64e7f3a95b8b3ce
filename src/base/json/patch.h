#pragma once
#include <cstdint>
#include <vector>
#include "base/json/pointer.h"
#include "base/json/value.h"

namespace Tavolen::JSON {

// A JSON Patch document: a list of operations.
class Patch {
public:
    class Operation {
    public:
        enum Type : int32_t { add = 0, remove = 1, replace = 2, move = 3, copy = 4, test = 5 };

        // reads one operation object; throws std::runtime_error for a malformed one
        explicit Operation(Value const& json);
        Operation(Type type, Pointer const& path, Pointer const& from, Value const& value);
        // the same, taking the path over
        Operation(Type type, Pointer&& path, Pointer const& from, Value const& value);
        Operation(Operation const&) = default;
        Operation(Operation&&) noexcept = default;
        Operation& operator=(Operation const&) = default;
        Operation& operator=(Operation&&) noexcept = default;
        virtual ~Operation() = default;

        Type type() const { return type_; }
        Pointer const& path() const { return path_; }
        Pointer const& from() const { return from_; }
        Value const& value() const { return value_; }

        // carries the operation out on the value; false when it changed nothing (or a
        // test failed)
        bool apply(Value& value) const;

    private:
        Type type_;
        Pointer path_;
        Pointer from_;
        Value value_;
    };

    // reads a patch document; throws std::runtime_error when it is not one
    explicit Patch(Value const& json);
    virtual ~Patch() = default;

    std::vector<Operation> const& operations() const { return operations_; }

private:
    std::vector<Operation> operations_;
};

} // namespace Tavolen::JSON
