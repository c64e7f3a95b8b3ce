#pragma once
#include <vector>
#include "base/json/patch.h"

namespace Tavolen::JSON {

// Changes a document through JSON Pointer and JSON Patch operations and records, for
// each change, the operation that undoes it. The document shares the node of the value
// it was made from. A false result always means that nothing changed and nothing was
// recorded.
class Patched {
public:
    explicit Patched(Value& value);
    virtual ~Patched() = default;

    Value const& value() const { return value_; }
    // whether the document is an object or an array: nothing else can be changed
    bool patchable() const;

    bool add(Pointer const& pointer, Value const& value);
    bool remove(Pointer const& pointer);
    bool remove(char const* name);
    bool replace(Pointer const& pointer, Value const& value);
    bool move(Pointer const& from, Pointer const& to);
    bool copy(Pointer const& from, Pointer const& to);
    bool test(Pointer const& pointer, Value const& value) const;
    // stores a value at a pointer, making the places on the way
    bool set(Pointer const& pointer, Value const& value);
    bool set(char const* name, Value const& value);
    bool apply(Patch::Operation const& operation);
    // all operations or none
    bool patch(Patch const& patch);

    // undoes every recorded change, newest first
    void revert();
    // applies one operation to the document, as an undo operation would be
    void revert(Patch::Operation const& operation);

    // the recorded undo operations, oldest first
    std::vector<Patch::Operation> const& undos() const { return undo_; }

private:
    bool undoOfAdd(Pointer const& pointer, std::vector<Patch::Operation>& undo) const;
    // room in the record before its first change
    void reserve();
    // takes the value at the pointer out of the document (old: what it was)
    bool erase(Pointer const& pointer, Value& old);
    void restore(Patch::Operation const& operation);
    void rollback(size_t mark);

    Value value_;
    std::vector<Patch::Operation> undo_;
};

} // namespace Tavolen::JSON
