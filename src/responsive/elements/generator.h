#pragma once
// What an element's, an attachment's or an embedded item's prepare gives: the writer of
// its part of the HTML page and of the MIME message. The base writes the outer row and
// the cell frame of a column; blocks override the rest.
#include <cstddef>

namespace Tavolen::Html::Dom {
class Element;
}

namespace Tavolen::Responsive {

class MessageParts;

// The rendering flags word.
namespace Flags {
constexpr unsigned formatted = 0x01;
constexpr unsigned noInlining = 0x02;
constexpr unsigned trackingImage = 0x04;
constexpr unsigned lenient = 0x08;
constexpr unsigned completeStylesheet = 0x10;
constexpr unsigned dataType = 0x20;
constexpr unsigned web = 0x40;
} // namespace Flags

class Generator {
public:
    virtual ~Generator() = default;
    // adds the parts this generator owns to the message
    virtual void prepare(MessageParts&) const {}
    // a table of class "row" in the parent, its visibility, then row on it
    virtual void outerrow(Html::Dom::Element& parent) const;
    virtual void row(Html::Dom::Element&) const {}
    // the frame inside a column: margin cell, then content cell of the given width
    virtual void cell(Html::Dom::Element& parent, std::size_t width) const;
    virtual void container(Html::Dom::Element&) const {}
    virtual void margin(Html::Dom::Element&) const {}
    virtual void generate(Html::Dom::Element&) const {}
    virtual bool enabled(unsigned) const { return true; }
    virtual void visibility(Html::Dom::Element&) const {}
};

} // namespace Tavolen::Responsive
