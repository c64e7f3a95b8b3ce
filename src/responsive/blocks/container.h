#pragma once
// The container: an ordered list of elements that draws nothing of its own. Wherever it
// stands its children write their rows (or, inside a column, their cells) in its place.
// Feed and import blocks become containers when they expand.
#include <memory>
#include "responsive/elements/element.h"
#include "responsive/elements/elements.h"

namespace Tavolen::Responsive {

class Container : public Element {
public:
    class ContainerGenerator : public Generator {
    public:
        ContainerGenerator(unsigned flags, std::vector<std::shared_ptr<Generator const>>&& children)
            : flags_(flags), children_(std::move(children)) {}

        void prepare(MessageParts& mime) const override;
        // the rows of the enabled children
        void outerrow(Html::Dom::Element& parent) const override;
        // never used: a container has no row of its own (throws)
        void row(Html::Dom::Element& table) const override;
        // the cells of the enabled children, with the same parent and width
        void cell(Html::Dom::Element& parent, std::size_t width) const override;

        std::vector<std::shared_ptr<Generator const>> const& children() const { return children_; }

    private:
        unsigned flags_;
        std::vector<std::shared_ptr<Generator const>> children_;
    };

    // the children from "blocks", else "rows", in the same context (no "columns" when the
    // context is nested)
    Container(std::shared_ptr<Context const> const& context, JSON::Value const& json);
    // the settings of source with other children (and the source's data)
    Container(Container const& source, Elements&& children);
    Container(Container const& source, Elements&& children, Quillet::Data const* data);

    char const* type() const override { return "container"; }
    // a deep copy with "blocks" set to the children's JSON (when there are children)
    JSON::Value json() const override;
    Pointer modify(Modifier& modifier) const override;
    // always a generator, also without children; a child's error passes through
    std::shared_ptr<Generator const> prepare(Resources* resources, unsigned flags) const override;
    // Every child expanded, in parallel; answered once, when the last child has answered,
    // with the children in list order whatever order they answered in. A child that throws
    // from its expand throws from here, and the container does not answer.
    void expand(Resources* resources, ExpandCallback const& callback) const override;
    Pointer personalize(Quillet::Data const* data) const override;
    std::size_t images() const override;
    // every child compiled, also after a failure
    bool compile(bool lenient) const override;

    Elements const& children() const { return children_; }

    static Pointer make(std::shared_ptr<Context const> const& context, JSON::Value const& json);

private:
    Elements children_;
};

} // namespace Tavolen::Responsive
