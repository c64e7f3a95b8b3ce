#include "responsive/elements/generator.h"
#include <string>
#include "responsive/html/dom.h"

namespace Tavolen::Responsive {

void Generator::outerrow(Html::Dom::Element& parent) const {
    Html::Dom::Element table = parent.append("table");
    table.attribute("class", "row");
    visibility(table);
    row(table);
}

void Generator::cell(Html::Dom::Element& parent, std::size_t width) const {
    Html::Dom::Element outer = parent.append("table");
    outer.attribute("width", "100%");
    Html::Dom::Element marginCell = outer.append("tr").append("td");
    margin(marginCell);
    Html::Dom::Element inner = marginCell.append("table");
    inner.attribute("width", "100%");
    Html::Dom::Element content = inner.append("tr").append("td");
    content.attribute("width", std::to_string(width).c_str());
    container(content);
    visibility(content);
    generate(content);
}

} // namespace Tavolen::Responsive
