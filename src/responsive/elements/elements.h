#pragma once
// The blocks of a document or of a container: read from JSON, personalised, modified and
// expanded block by block. The list is defined with the document
// (document/implementation.cpp), which knows every block class; blocks that hold
// blocks (a container, a column) keep one.
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>
#include "base/json/value.h"
#include "responsive/elements/context.h"
#include "responsive/elements/element.h"

namespace Quillet {
class Data;
}

namespace Tavolen::Responsive {

class Modifier;
class Resources;

// The blocks of a document (or of a container), in JSON order.
class Elements {
public:
    Elements() = default;
    // an array, else its "blocks" array, else its "rows"; no "columns" in a nested context
    Elements(std::shared_ptr<Context const> const& context, JSON::Value const& json);
    // every block personalised with the data; blocks that give nothing are left out
    Elements(Elements const& other, Quillet::Data const* data);
    // every block through its modify; an unchanged block is shared
    Elements(Elements const& other, Modifier& modifier);
    explicit Elements(std::vector<Element::Pointer>&& list) : list_(std::move(list)) {}
    virtual ~Elements() = default;

    // an array of the blocks' JSON; null when there are none
    JSON::Value json() const;
    // Every block through its expand, answered once with the blocks in list order (on
    // the loop of the resources; at once when every block answers inside its call).
    void expand(Resources* resources, std::function<void(Elements&&)> const& callback) const;
    // every element, and for a row of columns also the elements directly in its columns
    std::size_t count() const;
    // the elements of that type, also inside the columns of a row of columns
    std::size_t count(char const* type) const;

    std::vector<Element::Pointer> const& list() const { return list_; }
    std::size_t size() const { return list_.size(); }

private:
    std::vector<Element::Pointer> list_;
};

} // namespace Tavolen::Responsive
