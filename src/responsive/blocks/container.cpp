/*
 * Keeps a list of child elements and passes the work of an element on to them. Elements are held
 * as const, so personalize, modify and expand answer with a new Container built from the old
 * settings and a changed list. For output, prepare turns the children into generators once, and
 * the ContainerGenerator then calls those in list order.
 */
#include "responsive/blocks/container.h"
#include <stdexcept>
#include <string>
#include "responsive/elements/modifier.h"

namespace Tavolen::Responsive {

// --- the element

Container::Container(std::shared_ptr<Context const> const& context, JSON::Value const& json)
    : Element(context, json), children_(context, json.type() == fjson_type_object ? json : JSON::Value()) {}

// Passes on the source's own data, so a copy made for new children stays personalised as before.
Container::Container(Container const& source, Elements&& children) : Container(source, std::move(children), source.data()) {}

Container::Container(Container const& source, Elements&& children, Quillet::Data const* data)
    : Element(source, data), children_(std::move(children)) {}

Element::Pointer Container::make(std::shared_ptr<Context const> const& context, JSON::Value const& json) {
    return std::make_shared<Container const>(context, json);
}

// The children are written back as they are now, which matters after modify or expand. Without
// children the copied entry is left untouched.
JSON::Value Container::json() const {
    JSON::Value copy = Element::json().clone(true);
    if (children_.size() > 0) copy.set("blocks", children_.json());
    return copy;
}

// The data goes to the children and to the container itself, as each keeps its own.
Element::Pointer Container::personalize(Quillet::Data const* data) const {
    return std::make_shared<Container const>(*this, Elements(children_, data), data);
}

Element::Pointer Container::modify(Modifier& modifier) const {
    Pointer replaced = Element::modify(modifier);
    Container const* source = this;
    if (replaced) {
        // a replacement of another kind is the answer as it is
        if (std::string(replaced->type()) != "container") return replaced;
        // This raw pointer looks into the replacement, so replaced must live until the new
        // container is built from it below.
        source = dynamic_cast<Container const*>(replaced.get());
        // a "container" of a class of its own has no list to go through
        if (!source) return replaced;
    }
    // From here on the replacement's children are walked, not those of this container. A new
    // container is returned even when no child changed.
    return std::make_shared<Container const>(*source, Elements(source->children_, modifier));
}

std::shared_ptr<Generator const> Container::prepare(Resources* resources, unsigned flags) const {
    std::vector<std::shared_ptr<Generator const>> generators;
    generators.reserve(children_.size());
    for (auto const& child : children_.list()) {
        // A child may answer without a generator and is then skipped, so the generator list can be
        // shorter than the child list.
        if (auto generator = child->prepare(resources, flags)) generators.push_back(std::move(generator));
    }
    return std::make_shared<ContainerGenerator const>(flags, std::move(generators));
}

void Container::expand(Resources* resources, ExpandCallback const& callback) const {
    // the container is kept alive by the callbacks until the last child has answered
    auto self = std::static_pointer_cast<Container const>(shared_from_this());
    children_.expand(resources, [self, callback](Elements&& expanded) {
        // an empty answer is left out
        std::vector<Element::Pointer> list;
        list.reserve(expanded.size());
        for (auto const& element : expanded.list())
            if (element) list.push_back(element);
        // Settings and data come from the original container; only the list is new.
        callback(std::make_shared<Container const>(*self, Elements(std::move(list))));
    });
}

std::size_t Container::images() const {
    std::size_t total = 0;
    for (auto const& child : children_.list()) total += child->images();
    return total;
}

bool Container::compile(bool lenient) const {
    bool all = true;
    // The child is called before all is looked at; the other way round, && would skip the
    // remaining children after the first failure.
    for (auto const& child : children_.list()) all = child->compile(lenient) && all;
    return all;
}

// --- the generator

void Container::ContainerGenerator::prepare(MessageParts& mime) const {
    // Asks the disabled children too; enabled is checked only where output is written.
    for (auto const& child : children_) child->prepare(mime);
}

void Container::ContainerGenerator::outerrow(Html::Dom::Element& parent) const {
    for (auto const& child : children_)
        if (child->enabled(flags_)) child->outerrow(parent);
}

void Container::ContainerGenerator::row(Html::Dom::Element&) const {
    throw std::runtime_error("You shouldn't call row on this class!!! You should be calling outerrow!");
}

void Container::ContainerGenerator::cell(Html::Dom::Element& parent, std::size_t width) const {
    for (auto const& child : children_)
        if (child->enabled(flags_)) child->cell(parent, width);
}

} // namespace Tavolen::Responsive
