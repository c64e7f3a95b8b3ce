/*
 * Turns the JSON of a document element into settings and, for blocks, into the table row that
 * frames their content. The parsed settings sit in shared read-only objects, so a personalized
 * copy differs from its source only in the data it carries. That data feeds the conditions that
 * decide whether a block is rendered, while the device choice only adds a class name. Several
 * defaults depend on the document version, which every element reaches through its context.
 */
#include "responsive/elements/element.h"
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <strings.h>
#include "dynamic/xml.h"
#include "responsive/html/dom.h"
#include "responsive/elements/modifier.h"

namespace Tavolen::Responsive {

namespace {

bool isString(JSON::Value const& value) { return value.type() == fjson_type_string; }

// Holds a pixel count within 0 to INT32_MAX, so -5 becomes 0 and the narrowing cast cannot change
// the value.
std::int32_t side(std::int64_t value) {
    if (value < 0) return 0;
    if (value > INT32_MAX) return INT32_MAX;
    return static_cast<std::int32_t>(value);
}

} // namespace

// --- Conditions and visibility

std::shared_ptr<ConditionBase const> ConditionBase::create(Version const& version, JSON::Value const& json) {
    // An object with "statements" is a group, anything else a single comparison. Groups may hold
    // groups, since their constructor comes back here for each statement.
    if (json.type() == fjson_type_object && json.contains("statements")) {
        return std::make_shared<Conditions const>(version, json);
    }
    return std::make_shared<Condition const>(version, json);
}

Conditions::Conditions(Version const& version, JSON::Value const& json) {
    // Input that is not an object, or has no statement array, leaves the list empty, and an empty
    // list matches everything.
    if (json.type() != fjson_type_object) return;
    JSON::Value op = json.get("operator");
    any = isString(op) && strcasecmp(op.str().c_str(), "or") == 0;
    JSON::Value statements = json.get("statements");
    if (statements.type() != fjson_type_array) return;
    for (std::size_t i = 0; i < statements.size(); ++i) list.push_back(create(version, statements.get(int(i))));
}

bool Conditions::match(Quillet::Data const* data) const {
    if (list.empty()) return true;
    // Stops at the first condition that settles the answer: a match under "or", a failure
    // otherwise. Running through the whole list therefore means that no condition matched under
    // "or", or that all matched without it.
    for (auto const& condition : list) {
        bool matched = condition->match(data);
        if (any && matched) return true;
        if (!any && !matched) return false;
    }
    return !any;
}

Condition::Operator Condition::parseOperator(JSON::Value const& json) {
    // A missing or unknown operator compares for equality.
    if (!isString(json)) return equal;
    static struct {
        char const* text;
        Operator op;
    } const table[] = {{"==", equal},  {"!=", different}, {"<>", different}, {">", greater},
                       {">=", greaterEqual}, {"<", less}, {"<=", lessEqual}};
    std::string text = json.str();
    for (auto const& entry : table) {
        if (strcasecmp(text.c_str(), entry.text) == 0) return entry.op;
    }
    return equal;
}

std::int64_t Condition::parseNumber(JSON::Value const& json) {
    switch (json.type()) {
    case fjson_type_int: return json.numeric();
    case fjson_type_boolean: return json.boolean() ? 1 : 0;
    case fjson_type_double: {
        double value = json.floating();
        if (std::isnan(value)) return 0;
        // truncated toward zero, held within the 64-bit range
        if (value >= 9223372036854775807.0) return INT64_MAX;
        if (value <= -9223372036854775808.0) return INT64_MIN;
        return static_cast<std::int64_t>(value);
    }
    case fjson_type_string: {
        // leading blanks, a sign and decimal digits; a 32-bit number, saturated
        std::string text = json.str();
        std::size_t i = 0;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        std::int64_t value = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            // Capping at 2147483648 on each digit keeps the product far from 64-bit overflow,
            // however long the text. The cap is one above INT32_MAX so that the lowest negative
            // number stays reachable: "-2147483649" gives -2147483648, and "99999999999" gives
            // 2147483647.
            value = value * 10 + (text[i] - '0');
            if (value > std::int64_t(INT32_MAX) + 1) value = std::int64_t(INT32_MAX) + 1;
        }
        if (negative) return -value;
        return value > INT32_MAX ? INT32_MAX : value;
    }
    default: return 0;
    }
}

// The value is kept twice, as a number and as text, because match() learns only from the field's
// content which of the two it needs.
Condition::Condition(Version const& version, JSON::Value const& json)
    : op_(parseOperator(json.get("operator"))), field_(version, json.get("field")), number_(parseNumber(json.get("value"))) {
    JSON::Value value = json.get("value");
    if (value.type() != fjson_type_null) value_ = value.str();
}

bool Condition::match(Quillet::Data const* data) const {
    // a template error compares the raw text
    std::string text = data ? field_.process(data, true) : field_.text();
    char const* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long number = std::strtoll(begin, &end, 0);
    // Text that does not start with a number, or whose number overflows 64 bits, is compared as
    // text. Only equality and difference have a meaning there; an ordering such as "abc" > 5 is
    // false. Characters after a leading number are ignored, so "12 apples" counts as 12.
    if (end == begin || errno == ERANGE) {
        if (op_ == equal) return text == value_;
        if (op_ == different) return text != value_;
        return false;
    }
    std::int64_t field = number;
    switch (op_) {
    case equal: return field == number_;
    case different: return field != number_;
    case greater: return field > number_;
    case greaterEqual: return field >= number_;
    case less: return field < number_;
    case lessEqual: return field <= number_;
    }
    return false;
}

Visibility::Visibility(JSON::Value const& visibility, Version const& version) {
    if (visibility.type() != fjson_type_object) return;
    conditions = Conditions(version, visibility.get("conditions"));
    // the last of "client", "output" and "render" that holds a known value wins
    for (char const* key : {"client", "output", "render"}) {
        JSON::Value value = visibility.get(key);
        if (value.type() == fjson_type_null) continue;
        std::string text = value.str();
        // An unknown text changes nothing, so a value found under an earlier key survives it.
        if (text == "mailonly") output = 1;
        else if (text == "webonly") output = 2;
    }
    JSON::Value value = visibility.get("device");
    if (value.type() != fjson_type_null) {
        std::string text = value.str();
        if (text == "desktop") device = 1;
        else if (text == "mobile") device = 2;
    }
}

// The output restriction is checked before the conditions, so a mail-only element stays out of web
// output whatever its data says. The device plays no part here; see classname().
bool Visibility::enabled(unsigned flags, Quillet::Data const* data) const {
    if (output == 1 && (flags & Flags::web)) return false;
    if (output == 2 && !(flags & Flags::web)) return false;
    return conditions.match(data);
}

// Device visibility is left to style sheet classes: the element is rendered either way and hidden
// by the reader's client. Null means no restriction.
char const* Visibility::classname(Context const& context) const {
    switch (device) {
    case 1: return "hide-for-small";
    case 2: return context.nested() ? "show-for-small hide-from-gmail" : "show-for-small";
    default: return nullptr;
    }
}

// --- Element

Element::ReadOnly::ReadOnly(std::shared_ptr<Context const> const& context, JSON::Value const& json)
    : context(context), background(json), json(json), visibility(json.get("visibility"), context->version()) {}

Element::Element(std::shared_ptr<Context const> const& context, JSON::Value const& json)
    : readOnly_(std::make_shared<ReadOnly const>(context, json)) {}

// Shares the source's settings instead of parsing the JSON again. The base is built afresh because
// a copy must not take over the source's ownership record, on which shared_from_this() relies.
Element::Element(Element const& source, Quillet::Data const* data)
    : std::enable_shared_from_this<Element>(), readOnly_(source.readOnly_), data_(data) {}

std::optional<std::string> Element::factoryKey(Context const& context, JSON::Value const& json) {
    JSON::Value type = json.get("type");
    if (type.type() == fjson_type_null) return std::nullopt;
    std::string text = type.str();
    // Up to version 14 the type "text" selects what is now "html"; from version 15 on it stands
    // for itself. No type at all gives no key.
    if (text == "text" && context.version().value() <= 14) return std::string("html");
    return text;
}

// Applies the modifier's block, image and link roles in that order, each to the outcome of the one
// before, so images and links inside a replaced block are handled too. Null means that nothing was
// replaced and the caller can keep this element.
Element::Pointer Element::modify(Modifier& modifier) const {
    Pointer result;
    Element const* current = this;
    if (modifier.isBlockModifier()) {
        auto& blocks = dynamic_cast<BlockModifier&>(modifier);
        Pointer replacement = create(readOnly_->context, blocks.replaceBlock(json()));
        // no columns inside a column
        if (!(context().nested() && std::string(replacement->type()) == "columns")) {
            result = replacement;
            current = result.get();
        }
    }
    if (modifier.isImageModifier()) {
        if (Pointer changed = current->modifyImage(dynamic_cast<ImageModifier&>(modifier))) {
            result = changed;
            current = result.get();
        }
    }
    if (modifier.isLinkModifier()) {
        if (Pointer changed = current->modifyLink(dynamic_cast<LinkModifier&>(modifier))) result = changed;
    }
    return result;
}

// Answers at once, inside the call. The element must already be held by a shared pointer, or
// shared_from_this() throws.
void Element::expand(Resources*, ExpandCallback const& callback) const { callback(shared_from_this()); }

// --- Paddings and blocks

Paddings::Paddings(JSON::Value const& json) {
    // One integer sets all four sides, an object sets them singly; any other type, a fractional
    // number included, leaves the defaults.
    if (json.type() == fjson_type_int) {
        left = right = top = bottom = side(json.numeric());
    } else if (json.type() == fjson_type_object) {
        left = side(json.get("left").numeric());
        right = side(json.get("right").numeric());
        top = side(json.get("top").numeric());
        bottom = side(json.get("bottom").numeric());
    }
}

void Paddings::css(Html::Dom::Element& element) const {
    element.css("padding-left", std::to_string(left) + "px");
    element.css("padding-right", std::to_string(right) + "px");
    element.css("padding-top", std::to_string(top) + "px");
    element.css("padding-bottom", std::to_string(bottom) + "px");
}

Block::ReadOnly::ReadOnly(Context const& context, JSON::Value const& json)
    : container(json.get("container")), margin(json.get("margin")), padding(json.get("padding")) {
    // old documents meant their margin as padding
    if (context.version().value() <= 16) {
        // Clearing the margin matters as well: width() subtracts it, so in a 580 pixel context
        // side margins of 20 leave 540 from version 17 on, while an older document keeps the full
        // 580 and gets them as padding.
        padding = margin;
        margin = Paddings();
    }
}

Block::Block(std::shared_ptr<Context const> const& context, JSON::Value const& json)
    : Element(context, json), block_(std::make_shared<ReadOnly const>(*context, json)) {}

std::uint32_t BlockGenerator::width() const {
    auto const& margin = element_->settings().margin;
    // Computed in 64 bits because each margin may be as large as INT32_MAX. In a 580 pixel context
    // two margins of 300 give -20, which becomes 0.
    std::int64_t width = std::int64_t(element_->context().width()) - margin.left - margin.right;
    // margins wider than the context leave no room rather than a huge width
    return width < 0 ? 0 : static_cast<std::uint32_t>(width);
}

void BlockGenerator::row(Html::Dom::Element& table) const {
    if (flags_ & Flags::dataType) table.attribute("data-type", element_->type());
    std::string w = std::to_string(width());

    // Builds nested tables from the outside in: the outer cell carries the margin, the inner table
    // the fixed width and device class, and the innermost cell the padding, background and
    // content.
    Html::Dom::Element marginCell = table.append("tr").append("td");
    margin(marginCell);
    marginCell.attribute("width", "100%");

    Html::Dom::Element wrapper = marginCell.append("table").append("tr").append("td");
    wrapper.attribute("class", "wrapper last");

    Html::Dom::Element columns = wrapper.append("table");
    columns.attribute("class", "twelve columns");
    visibility(columns);
    columns.css("width", w + "px");
    columns.attribute("width", w.c_str());

    Html::Dom::Element line = columns.append("tr");
    Html::Dom::Element content = line.append("td");
    content.attribute("width", w.c_str());
    container(content);

    // the expander cell only for clients that are not Outlook
    XML::addChild(line.node(), XML::newDocComment(line.node()->doc, reinterpret_cast<xmlChar const*>("[if !mso]><!-- ")));
    // Has to be appended between the two comment nodes, as they enclose whatever lies between them
    // in the output.
    line.append("td").attribute("class", "expander");
    XML::addChild(line.node(), XML::newDocComment(line.node()->doc, reinterpret_cast<xmlChar const*>("<![endif]")));

    // Comes last, when the frame is complete; the derived generator only fills the content cell.
    generate(content);
}

void BlockGenerator::container(Html::Dom::Element& cell) const {
    if (auto color = element_->shared().background.color()) cell.css("background-color", *color);
    auto const& settings = element_->settings();
    settings.padding.css(cell);
    settings.container.css(cell);
    settings.container.attributes(cell);
}

// The margin too is written as padding properties, here on the outer cell, which keeps it outside
// the block's background.
void BlockGenerator::margin(Html::Dom::Element& cell) const { element_->settings().margin.css(cell); }

bool BlockGenerator::enabled(unsigned flags) const {
    return element_->visibility().enabled(flags, element_->data());
}

void BlockGenerator::visibility(Html::Dom::Element& element) const {
    if (char const* name = element_->visibility().classname(element_->context())) element.addClass(name);
}

std::shared_ptr<Generator const> IndependentBlock::prepare(Resources*, unsigned flags) const {
    // One generator is kept for each combination of flags, made on first use and handed out again
    // afterwards.
    auto& cached = generators_[flags];
    if (!cached) cached = std::make_shared<IndependentGenerator const>(flags, this);
    return cached;
}

Element::Pointer Dummy::personalize(Quillet::Data const* data) const { return std::make_shared<Dummy const>(*this, data); }

} // namespace Tavolen::Responsive
