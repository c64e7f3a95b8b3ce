#pragma once
// The anchors of an HTML tree as links, and the traversal callback that hands them to a
// link modifier and counts the ones it changed.
#include <cstdint>
#include "responsive/elements/modifier.h"

namespace Tavolen::Responsive {

namespace HyperText {
class NodeWrapper;
}

// An anchor element: the address is its "href".
class DomLink : public LinkImpl {
public:
    explicit DomLink(HyperText::NodeWrapper& node) : node_(node) {}

    char const* url() const override { return attribute("href"); }
    void url(char const* text) override { attribute("href", text); }
    char const* attribute(char const* name) const override;
    void attribute(char const* name, char const* value) override;
    void removeAttribute(char const* name) override;
    void attributes(AttributeCallback const& callback) const override;

    bool changed() const { return changed_; }

private:
    HyperText::NodeWrapper& node_;
    bool changed_ = false;
};

class WrappedLinkModifier {
public:
    explicit WrappedLinkModifier(LinkModifier& modifier) : modifier_(modifier) {}
    virtual ~WrappedLinkModifier() = default;

    // Hands an anchor ("a") that passes the link test to the modifier, with its text as
    // label, and counts it when its attributes changed. Always descends.
    bool operator()(HyperText::NodeWrapper& node);

    std::uint64_t changes() const { return changes_; }

private:
    LinkModifier& modifier_;
    std::uint64_t changes_ = 0;
};

} // namespace Tavolen::Responsive
