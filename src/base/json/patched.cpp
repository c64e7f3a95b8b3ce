#include "base/json/patched.h"
#include <cstddef>
#include <cstring>
#include <string>

namespace Tavolen::JSON {

using Operation = Patch::Operation;

Patched::Patched(Value& value) : value_(value) {}

bool Patched::patchable() const {
    fjson_type type = value_.type();
    return type == fjson_type_object || type == fjson_type_array;
}

bool Patched::undoOfAdd(Pointer const& pointer, std::vector<Operation>& undo) const {
    Pointer parentPointer = pointer.parent();
    Value parent;
    if (!parentPointer.resolve(value_, parent)) return false;
    auto const& last = pointer.parts().back();
    if (parent.type() == fjson_type_array) {
        size_t length = parent.size();
        if (last.str() == "-") {
            undo.emplace_back(Operation::remove, parentPointer.child(std::to_string(length)), Pointer(), Value());
            return true;
        }
        int index = last.index();
        if (index < 0) return false;
        // removing the new element first and then the nulls that filled the gap
        for (size_t i = length; i < size_t(index); ++i) {
            undo.emplace_back(Operation::remove, parentPointer.child(std::to_string(i)), Pointer(), Value());
        }
        undo.emplace_back(Operation::remove, pointer, Pointer(), Value());
        return true;
    }
    Value old;
    if (last.step(parent, old)) {
        undo.emplace_back(Operation::add, pointer, Pointer(), old);
    } else {
        undo.emplace_back(Operation::remove, pointer, Pointer(), Value());
    }
    return true;
}

bool Patched::add(Pointer const& pointer, Value const& value) {
    if (!patchable() || pointer.empty()) return false;
    // the undo operations go straight to the record, and out again if nothing changes
    reserve();
    size_t const mark = undo_.size();
    if (!undoOfAdd(pointer, undo_) || !value_.insert(pointer, value, false)) {
        undo_.erase(undo_.begin() + std::ptrdiff_t(mark), undo_.end());
        return false;
    }
    return true;
}

void Patched::reserve() {
    // a message's few temporary changes fit in the first block
    if (undo_.capacity() == 0) undo_.reserve(4);
}

bool Patched::erase(Pointer const& pointer, Value& old) {
    if (!patchable() || !pointer.resolve(value_, old)) return false;
    return value_.remove(pointer);
}

bool Patched::remove(Pointer const& pointer) {
    Value old;
    if (!erase(pointer, old)) return false;
    reserve();
    undo_.emplace_back(Operation::add, pointer, Pointer(), old);
    return true;
}

bool Patched::remove(char const* name) {
    if (!name) name = "";
    // a plain name that the object lacks: nothing to do, and no pointer to make
    if (value_.type() == fjson_type_object && !std::strpbrk(name, "/~") && !value_.contains(name)) return false;
    // the pointer made here becomes the undo operation's own
    Pointer pointer(std::string("/") + name);
    Value old;
    if (!erase(pointer, old)) return false;
    reserve();
    undo_.emplace_back(Operation::add, std::move(pointer), Pointer(), old);
    return true;
}

bool Patched::replace(Pointer const& pointer, Value const& value) {
    Value old;
    if (!patchable() || !pointer.resolve(value_, old)) return false;
    if (!value_.overwrite(pointer, value, false)) return false;
    undo_.emplace_back(Operation::replace, pointer, Pointer(), old);
    return true;
}

bool Patched::move(Pointer const& from, Pointer const& to) {
    Value moved;
    if (!patchable() || !from.resolve(value_, moved)) return false;
    std::vector<Operation> undo;
    // the undo of the add is worked out on the document without the moved value
    if (!value_.relocate(from, to, [&] { undoOfAdd(to, undo); })) return false;
    undo_.emplace_back(Operation::add, from, Pointer(), moved);
    for (auto& operation : undo) undo_.push_back(std::move(operation));
    return true;
}

bool Patched::copy(Pointer const& from, Pointer const& to) {
    Value source;
    if (!patchable() || !from.resolve(value_, source)) return false;
    return add(to, source);
}

bool Patched::test(Pointer const& pointer, Value const& value) const {
    return patchable() && value_.test(pointer, value);
}

bool Patched::set(Pointer const& pointer, Value const& value) {
    auto const& parts = pointer.parts();
    if (!patchable() || parts.empty()) return false;
    for (auto const& part : parts) {
        if (part.oversized()) return false;
    }
    Value current = value_;
    Pointer prefix;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        prefix = prefix.child(parts[i].str());
        bool array = parts[i + 1].wantsArray();
        fjson_type wanted = array ? fjson_type_array : fjson_type_object;
        Value next;
        bool exists = parts[i].step(current, next);
        if (exists && next.type() == wanted) {
            current = std::move(next);
            continue;
        }
        // make the missing or mistyped place with one recorded change at its top
        Value container(wanted);
        Pointer rest;
        for (size_t j = i + 1; j < parts.size(); ++j) rest = rest.child(parts[j].str());
        container.set(rest, value);
        return exists ? replace(prefix, container) : add(prefix, container);
    }
    return add(pointer, value);
}

bool Patched::set(char const* name, Value const& value) {
    if (!patchable()) return false;
    return add(Pointer(std::string("/") + (name ? name : "")), value);
}

bool Patched::apply(Operation const& operation) {
    switch (operation.type()) {
    case Operation::add: return add(operation.path(), operation.value());
    case Operation::remove: return remove(operation.path());
    case Operation::replace: return replace(operation.path(), operation.value());
    case Operation::move: return move(operation.from(), operation.path());
    case Operation::copy: return copy(operation.from(), operation.path());
    case Operation::test: return test(operation.path(), operation.value());
    }
    return false;
}

bool Patched::patch(Patch const& patch) {
    if (!patchable()) return false;
    size_t mark = undo_.size();
    for (auto const& operation : patch.operations()) {
        if (!apply(operation)) {
            rollback(mark);
            return false;
        }
    }
    return true;
}

void Patched::restore(Operation const& operation) {
    // the values of undo operations were taken out of this document: they go back as
    // they are
    switch (operation.type()) {
    case Operation::add: value_.insert(operation.path(), operation.value(), true); break;
    case Operation::replace: value_.overwrite(operation.path(), operation.value(), true); break;
    default: revert(operation); break;
    }
}

void Patched::rollback(size_t mark) {
    while (undo_.size() > mark) {
        restore(undo_.back());
        undo_.pop_back();
    }
}

void Patched::revert() {
    rollback(0);
}

void Patched::revert(Operation const& operation) {
    operation.apply(value_);
}

} // namespace Tavolen::JSON
