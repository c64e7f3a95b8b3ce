/*
 * Reads, changes and tests parts of a JSON tree at places named by pointers, and runs patches made
 * of such operations. Edits walk to the container that holds the named place, then store or delete
 * a node there, and answer false when the place cannot be reached. A malformed patch throws while
 * it is being built, before it touches a document. The tree is changed in place through
 * reference-counted nodes, so each store depends on whether the node is shared or cloned.
 */
#include "base/json/patch.h"
#include <utility>
#include <cstring>
#include <stdexcept>
#include "base/json/function.h"

namespace Tavolen::JSON {

// ---------------------------------------------------------------------------------------
// JSON Pointer operations of Value

namespace {

// stores a node at a token of a container of the kind that the token asks for;
// takes over the caller's reference to the node
void store(Value const& container, Pointer::Part const& part, fjson_object* node) {
    fjson_object* object = container.object();
    if (container.type() == fjson_type_array) {
        // "-" means one past the last element: in an array of 3 the node goes to index 3.
        int index = part.str() == "-" ? int(function::array_length(object)) : part.index();
        function::array_put_idx(object, index, node);
    } else {
        function::object_add(object, part.str().c_str(), node);
    }
}

fjson_object* nodeOf(Value const& value, bool share) {
    // JSON null has no node; a null pointer stands for it in the containers.
    if (!value.object()) return nullptr;
    // Either way the caller gets a reference that it must hand on to a container: one more on the
    // shared node, or the only one of a fresh clone.
    if (share) return function::get(value.object());
    return value.clone(true).release();
}

bool anyOversized(Pointer const& pointer) {
    for (auto const& part : pointer.parts()) {
        if (part.oversized()) return true;
    }
    return false;
}

// the parent of the place a pointer names, when every token but the last exists
bool parentOf(Value const& document, Pointer const& pointer, Value& parent) {
    Value current = document;
    auto const& parts = pointer.parts();
    // With a single token the loop does not run, and the document itself is the parent.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        Value next;
        if (!parts[i].step(current, next)) return false;
        current = std::move(next);
    }
    parent = std::move(current);
    return true;
}

} // namespace

Value Value::get(Pointer const& pointer) const {
    return pointer.apply(*this);
}

bool Value::set(Pointer const& pointer, Value const& value) {
    auto const& parts = pointer.parts();
    // an index past the limit would make an absurdly large array: nothing is made
    if (parts.empty() || anyOversized(pointer)) return false;
    // A token decides the kind of the container that holds it: for the tokens a and 0, where 0
    // wants an array, the root must be an object and a an array. A root of the other kind gives
    // way to an empty container.
    fjson_type first = parts.front().wantsArray() ? fjson_type_array : fjson_type_object;
    if (type() != first) adopt(first == fjson_type_array ? function::new_array() : function::new_object());
    Value current = *this;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        fjson_type wanted = parts[i + 1].wantsArray() ? fjson_type_array : fjson_type_object;
        Value next;
        if (parts[i].step(current, next)) {
            // An existing value of the wrong kind falls through and is replaced below by an empty
            // container.
            if (next.type() == wanted) {
                current = std::move(next);
                continue;
            }
        }
        Value container(wanted);
        // The extra reference goes to the tree; container keeps its own for the next round.
        store(current, parts[i], function::get(container.object()));
        current = std::move(container);
    }
    // The node is shared here, not cloned as in add and replace.
    store(current, parts.back(), value.object() ? function::get(value.object()) : nullptr);
    return true;
}

bool Value::insert(Pointer const& pointer, Value const& value, bool share) const {
    if (!object_ || pointer.empty()) return false;
    Value parent;
    if (!parentOf(*this, pointer, parent)) return false;
    auto const& last = pointer.parts().back();
    // "-" only ever names the end of an array
    if (last.str() == "-" && parent.type() != fjson_type_array) return false;
    switch (parent.type()) {
    case fjson_type_object:
        function::object_add(parent.object(), last.str().c_str(), nodeOf(value, share));
        return true;
    case fjson_type_array: {
        if (last.str() == "-") {
            function::array_put_idx(parent.object(), int(function::array_length(parent.object())), nodeOf(value, share));
            return true;
        }
        int index = last.index();
        if (index < 0) return false;
        // Inserting at 1 into [a, b] gives [a, new, b].
        return function::array_add_idx(parent.object(), index, nodeOf(value, share)) == 0;
    }
    default: return false;
    }
}

bool Value::overwrite(Pointer const& pointer, Value const& value, bool share) const {
    if (!object_ || pointer.empty()) return false;
    Value parent;
    if (!parentOf(*this, pointer, parent)) return false;
    auto const& last = pointer.parts().back();
    if (last.str() == "-") return false;
    switch (parent.type()) {
    case fjson_type_object:
        function::object_add(parent.object(), last.str().c_str(), nodeOf(value, share));
        return true;
    case fjson_type_array: {
        int index = last.index();
        if (index < 0) return false;
        // Takes the place of the element at the index; the others do not move, unlike in insert.
        return function::array_put_idx(parent.object(), index, nodeOf(value, share)) == 0;
    }
    default: return false;
    }
}

bool Value::add(Pointer const& pointer, Value const& value) {
    return insert(pointer, value, false);
}

bool Value::remove(Pointer const& pointer) const {
    if (!object_ || pointer.empty()) return false;
    Value parent;
    if (!parentOf(*this, pointer, parent)) return false;
    auto const& last = pointer.parts().back();
    // "-" names no existing element, and match must accept the token for this parent before
    // anything is deleted.
    if (last.str() == "-" || !last.match(parent)) return false;
    if (parent.type() == fjson_type_object) {
        function::object_del(parent.object(), last.str().c_str());
    } else {
        function::array_del_idx(parent.object(), last.index());
    }
    return true;
}

bool Value::replace(Pointer const& pointer, Value const& value) {
    return overwrite(pointer, value, false);
}

bool Value::relocate(Pointer const& from, Pointer const& to, std::function<void()> const& between) const {
    Value moved;
    // moved holds its own reference, so the node outlives its removal. The target is looked up
    // after the removal: moving /0 to /2 in [x, y, z] first leaves [y, z], then gives [y, z, x].
    // An empty from fails in remove, so the whole document cannot be moved.
    if (!from.resolve(*this, moved) || !remove(from)) return false;
    // Runs while the value is out of the tree, before the target is looked up.
    if (between) between();
    if (insert(to, moved, true)) return true;
    // the target cannot take it (no parent there, or it lay inside the moved value):
    // put the value back where it was
    insert(from, moved, true);
    return false;
}

bool Value::move(Pointer const& from, Pointer const& to) {
    return relocate(from, to, nullptr);
}

bool Value::copy(Pointer const& from, Pointer const& to) {
    Value source;
    return from.resolve(*this, source) && insert(to, source, false);
}

bool Value::test(Pointer const& pointer, Value const& value) const {
    Value found;
    return pointer.resolve(*this, found) && found.equals(value);
}

bool Value::apply(Patch const& patch) {
    // The tests run first, against the document as it was, so a failed one leaves it unchanged. In
    // a patch that adds /a and then tests /a, the test does not see the added value.
    for (auto const& operation : patch.operations()) {
        if (operation.type() == Patch::Operation::test && !operation.apply(*this)) return false;
    }
    for (auto const& operation : patch.operations()) {
        // The result is not looked at: later changes run even if this one fails, and true says
        // only that the tests passed.
        if (operation.type() != Patch::Operation::test) operation.apply(*this);
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Patch

namespace {

std::string textOf(Value const& value) {
    char const* text = value.c_str();
    return text ? std::string(text) : std::string();
}

} // namespace

Patch::Operation::Operation(Value const& json) : type_(add) {
    if (json.type() != fjson_type_object) throw std::runtime_error("not a valid patch operation");
    Value op = json.get("op");
    // A missing member reads as null, so an explicit null is refused in the same way.
    if (op.type() == fjson_type_null) throw std::runtime_error("type missing for operation");
    std::string name = textOf(op);
    // The position in this list is cast to Type, so both must keep the same order: copy gives 4.
    static char const* const names[] = {"add", "remove", "replace", "move", "copy", "test"};
    int found = -1;
    for (int i = 0; i < 6; ++i) {
        if (name == names[i]) found = i;
    }
    if (found < 0) throw std::runtime_error("incorrect type for operation");
    type_ = Type(found);
    Value path = json.get("path");
    if (path.type() == fjson_type_null) throw std::runtime_error("path missing for operation");
    path_ = Pointer(textOf(path));
    if (type_ == add || type_ == replace || type_ == test) value_ = json.get("value");
    if (type_ == move || type_ == copy) {
        Value from = json.get("from");
        if (from.type() == fjson_type_null) throw std::runtime_error("from missing for copy/move operation");
        from_ = Pointer(textOf(from));
    }
}

Patch::Operation::Operation(Type type, Pointer const& path, Pointer const& from, Value const& value)
    : type_(type), path_(path), from_(from), value_(value) {}

Patch::Operation::Operation(Type type, Pointer&& path, Pointer const& from, Value const& value)
    : type_(type), path_(std::move(path)), from_(from), value_(value) {}

bool Patch::Operation::apply(Value& value) const {
    switch (type_) {
    case add: return value.add(path_, value_);
    case remove: return value.remove(path_);
    case replace: return value.replace(path_, value_);
    // The source comes first in these calls; path_ is the target.
    case move: return value.move(from_, path_);
    case copy: return value.copy(from_, path_);
    case test: return value.test(path_, value_);
    }
    return false;
}

Patch::Patch(Value const& json) {
    if (json.type() != fjson_type_array) throw std::runtime_error("not a valid json patch");
    size_t count = json.size();
    operations_.reserve(count);
    // One malformed entry throws out of the constructor, so no part of such a patch can be
    // applied.
    for (size_t i = 0; i < count; ++i) operations_.emplace_back(json.get(int(i)));
}

} // namespace Tavolen::JSON
