/*
 * Lays out up to twelve columns side by side on a grid of twelve parts. Each column's settings
 * object also serves as the context of its child blocks, which is how they learn the column's
 * width instead of the whole row's. Elements are not changed after construction: personalizing and
 * modifying build new columns around the same settings with new children. For output, prepare()
 * builds a matching tree of generators, in which the row creates one cell per column and each
 * column fills its cell with a table of its children.
 */
#include "responsive/blocks/columns.h"
#include <climits>
#include <cmath>
#include <string>
#include "dynamic/xml.h"
#include "responsive/html/dom.h"
#include "responsive/elements/modifier.h"

namespace Tavolen::Responsive {

namespace {

bool isObject(JSON::Value const& json) { return json.type() == fjson_type_object; }

void comment(Html::Dom::Element& parent, char const* text) {
    xmlNode* node = XML::newDocComment(parent.node()->doc, reinterpret_cast<xmlChar const*>(text));
    // libxml2 reports a failed allocation as null; throwing here keeps a null node from reaching
    // the tree.
    if (!node) throw std::bad_alloc();
    XML::addChild(parent.node(), node);
}

std::vector<std::shared_ptr<Generator const>> prepareAll(Elements const& elements, Resources* resources, unsigned flags) {
    std::vector<std::shared_ptr<Generator const>> generators;
    generators.reserve(elements.size());
    for (auto const& element : elements.list()) {
        // An element may have no generator, so the list can be shorter than the elements and
        // positions in the two need not agree.
        if (auto generator = element->prepare(resources, flags)) generators.push_back(std::move(generator));
    }
    return generators;
}

} // namespace

// --- a column and its context

Column::ReadOnly::ReadOnly(std::shared_ptr<Context const> const& parent, std::uint8_t size, JSON::Value const& json)
    : parent_(parent), size_(size), width_(columnWidth(parent->width(), size)), background_(json), json_(json) {}

std::int32_t Column::ReadOnly::columnWidth(int parent, std::uint8_t size) {
    // Each column gives up a gutter of 20, and the parent is widened by one gutter so that the
    // outer edges match. For a parent of 580, size 6 gives 600 / 12 * 6 - 20 = 280; two of these
    // and the gutter between them make 580 again, and size 12 gives the full 580.
    double width = std::trunc((double(parent) + 20) / 12 * size - 20);
    // a column of size 0 (or in a parent too narrow for the gutter) has no room at all;
    // its blocks must never see a negative width
    if (!(width > 0)) return 0;
    // Sizes up to 255 can arrive here, so a wide parent can exceed the range, and converting such
    // a double to an integer would be undefined.
    if (width > INT32_MAX) return INT32_MAX;
    return static_cast<std::int32_t>(width);
}

// The children are built from readOnly_, so it must be declared before children_ in the class. An
// entry that is not an object still gives a column, only an empty one.
Column::Column(std::shared_ptr<ReadOnly const> readOnly)
    : readOnly_(std::move(readOnly)),
      children_(isObject(readOnly_->json()) ? Elements(readOnly_, readOnly_->json()) : Elements()) {}

char const* Column::className(std::uint8_t size) {
    static char const* const names[] = {"twelve columns", "one column",   "two columns",    "three columns",
                                        "four columns",   "five columns", "six columns",    "seven columns",
                                        "eight columns",  "nine columns", "ten columns",    "eleven columns",
                                        "twelve columns"};
    // The list is indexed directly by size. Slot 0 and everything above 12 fall back to the
    // full-width class, although the computed width of size 0 is 0.
    return size <= 12 ? names[size] : names[12];
}

JSON::Value Column::json() const {
    JSON::Value copy = readOnly_->json().clone(true);
    // Without children the copy keeps whatever "blocks" it had. This also covers an entry that is
    // not an object, on which no member could be set.
    if (children_.size() > 0) copy.set("blocks", children_.json());
    return copy;
}

std::shared_ptr<Column::ColumnGenerator const> Column::prepare(Resources* resources, unsigned flags) const {
    return std::make_shared<ColumnGenerator const>(flags, this, prepareAll(children_, resources, flags));
}

void Column::ColumnGenerator::prepare(MessageParts& mime) const {
    for (auto const& child : children_) child->prepare(mime);
}

void Column::ColumnGenerator::generate(Html::Dom::Element& cell) const {
    ReadOnly const& settings = *column_->shared();
    Html::Dom::Element table = cell.append("table");
    table.attribute("class", className(settings.size()));
    settings.background().css(table);

    Html::Dom::Element line = table.append("tr");
    Html::Dom::Element content = line.append("td");
    content.attribute("width", std::to_string(settings.width()).c_str());
    // Each child is asked with the flags of this rendering whether it shows, and is told the
    // column's width, not the row's.
    for (auto const& child : children_)
        if (child->enabled(flags_)) child->cell(content, std::size_t(settings.width()));

    // the expander only for clients that are not Outlook
    comment(line, "[if !mso]><!-- ");
    line.append("td").attribute("class", "expander");
    comment(line, "<![endif]");
}

// --- the row of columns

Columns::Columns(std::shared_ptr<Context const> const& context, JSON::Value const& json) : Element(context, json) {
    JSON::Value entries = json.get("columns");
    std::size_t n = entries.size();
    // With 13 or more entries the row gets no columns at all, rather than the first twelve. The
    // equal share would also drop to 0, since 12 / 13 rounds down.
    if (n >= 13) return;
    // The share rounds down: five columns get 2 parts each and leave 2 of the 12 unused. The test
    // for zero avoids a division by zero.
    std::uint8_t fallback = n == 0 ? 12 : std::uint8_t(12 / n);
    columns_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A size of 262 counts as 6 and -1 as 255. The sizes are not checked against a total of
        // twelve.
        JSON::Value entry = entries.get(int(i));
        // only the low eight bits of a present "size" count, whatever it reads as
        std::uint8_t size = isObject(entry) && entry.contains("size") ? std::uint8_t(entry.get("size").numeric() & 0xff) : fallback;
        auto settings = std::make_shared<Column::ReadOnly const>(context, size, entry);
        columns_.push_back(std::make_shared<Column const>(settings));
    }
}

Columns::Columns(Columns const& source, List&& columns, Quillet::Data const* data)
    : Element(source, data), columns_(std::move(columns)) {}

Element::Pointer Columns::make(std::shared_ptr<Context const> const& context, JSON::Value const& json) {
    return std::make_shared<Columns const>(context, json);
}

JSON::Value Columns::json() const {
    JSON::Value copy = Element::json().clone(true);
    // When no columns were built, for instance because there were too many entries, the original
    // "columns" stays in the copy untouched.
    if (!columns_.empty()) {
        JSON::Value array(fjson_type_array);
        for (auto const& column : columns_) array.append(column->json());
        copy.set("columns", array);
    }
    return copy;
}

Element::Pointer Columns::personalize(Quillet::Data const* data) const {
    List columns;
    columns.reserve(columns_.size());
    // The settings are shared with the old column, as they do not depend on the data; only the
    // children are rebuilt.
    for (auto const& column : columns_)
        columns.push_back(std::make_shared<Column const>(column->shared(), Elements(column->children(), data)));
    return std::make_shared<Columns const>(*this, std::move(columns), data);
}

Element::Pointer Columns::modify(Modifier& modifier) const {
    // The modifier first sees the row as a whole. If it puts another kind of element in its place,
    // that is the result; if it returns a different row of columns, the work goes on with that
    // row's children. The local pointer keeps the replacement alive while source points into it.
    Pointer replaced = Element::modify(modifier);
    Columns const* source = this;
    if (replaced) {
        source = dynamic_cast<Columns const*>(replaced.get());
        if (!source) return replaced;
    }
    List columns;
    columns.reserve(source->columns_.size());
    for (auto const& column : source->columns_)
        columns.push_back(std::make_shared<Column const>(column->shared(), Elements(column->children(), modifier)));
    // A new row is returned even when the modifier changed nothing.
    return std::make_shared<Columns const>(*source, std::move(columns), source->data());
}

std::shared_ptr<Generator const> Columns::prepare(Resources* resources, unsigned flags) const {
    std::vector<std::shared_ptr<Column::ColumnGenerator const>> list;
    list.reserve(columns_.size());
    for (auto const& column : columns_) list.push_back(column->prepare(resources, flags));
    return std::make_shared<ColumnsGenerator const>(flags, this, std::move(list));
}

std::size_t Columns::images() const {
    std::size_t total = 0;
    for (auto const& column : columns_)
        for (auto const& child : column->children().list()) total += child->images();
    return total;
}

bool Columns::compile(bool lenient) const {
    bool all = true;
    // The child's compile() stands before the &&, so every child is compiled even after one has
    // failed. A row without children counts as compiled.
    for (auto const& column : columns_)
        for (auto const& child : column->children().list()) all = child->compile(lenient) && all;
    return all;
}

void Columns::ColumnsGenerator::prepare(MessageParts& mime) const {
    for (auto const& column : list_) column->prepare(mime);
}

void Columns::ColumnsGenerator::row(Html::Dom::Element& table) const {
    Html::Dom::Element line = table.append("tr");
    columns_->shared().background.css(line);
    for (std::size_t i = 0; i < list_.size(); ++i) {
        Html::Dom::Element wrapper = line.append("td");
        // The last cell carries the extra class "last"; a single column is the last one as well.
        wrapper.attribute("class", i + 1 == list_.size() ? "wrapper last" : "wrapper");
        list_[i]->generate(wrapper);
    }
}

bool Columns::ColumnsGenerator::enabled(unsigned flags) const {
    // The data takes part in the decision, so a personalized copy can be hidden where the original
    // is shown.
    return columns_->visibility().enabled(flags, columns_->data());
}

void Columns::ColumnsGenerator::visibility(Html::Dom::Element& element) const {
    if (char const* name = columns_->visibility().classname(columns_->context())) element.addClass(name);
}

} // namespace Tavolen::Responsive
