/*
 * Lends each anchor of a traversed tree to a link modifier through a short-lived DomLink, whose
 * edits go straight to the node and set a flag that is read afterwards to count changed anchors.
 */
#include "responsive/elements/domlink.h"
#include <cstring>
#include "responsive/html/hypertext.h"

namespace Tavolen::Responsive {

// --- DomLink

char const* DomLink::attribute(char const* name) const { return node_.attribute(name); }

void DomLink::attribute(char const* name, char const* value) {
    node_.attribute(name, value);
    changed_ = true;
}

void DomLink::removeAttribute(char const* name) {
    node_.removeAttribute(name);
    changed_ = true;
}

void DomLink::attributes(AttributeCallback const& callback) const { node_.attributes(callback); }

// --- WrappedLinkModifier

bool WrappedLinkModifier::operator()(HyperText::NodeWrapper& node) {
    char const* name = node.name();
    if (name && std::strcmp(name, "a") == 0) {
        DomLink impl(node);
        Link link(impl, node.content());
        if (link) modifier_.replaceLink(link);
        // Read only after the modifier ran; several edits to one anchor count once.
        if (impl.changed()) ++changes_;
    }
    return true;
}

} // namespace Tavolen::Responsive
