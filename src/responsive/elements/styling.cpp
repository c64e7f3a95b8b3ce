/*
 * Turns JSON style settings into inline CSS and attributes of an element. Font, Background and
 * AdvancedProperties look members up so that a missing one or a non-object reads as null; null
 * writes nothing, unless Font has a default for an old version, and other values go through text
 * to the element. NonEmpty works in the other direction and collects values into a JSON object.
 */
#include "responsive/elements/styling.h"
#include "responsive/html/dom.h"

namespace Tavolen::Responsive {

namespace {

bool isNull(JSON::Value const& value) { return value.type() == fjson_type_null; }

// the member of an object, null for anything else
JSON::Value member(JSON::Value const& json, char const* name) {
    if (json.type() != fjson_type_object) return JSON::Value();
    return json.get(name);
}

} // namespace

std::string text(JSON::Value const& value) { return value.str(); }

TrainCase::TrainCase(char const* key) {
    if (!key) return;
    for (char const* c = key; *c; ++c) {
        // Only ASCII capitals are changed, each to a hyphen and its small letter: "lineHeight"
        // gives "line-height". A leading capital gets a hyphen too, so "Color" gives "-color".
        if (*c >= 'A' && *c <= 'Z') {
            text_.push_back('-');
            text_.push_back(char(*c - 'A' + 'a'));
        } else {
            text_.push_back(*c);
        }
    }
}

JSON::Value CamelCase::get(char const* key) const {
    if (json_.type() != fjson_type_object) return JSON::Value();
    if (json_.contains(key)) return json_.get(key);
    TrainCase train(key);
    return json_.get(train.c_str());
}

void Font::css(Html::Dom::Element& element) const {
    bool old = version_.value() <= 17;
    auto write = [&](char const* property, JSON::Value const& value, char const* fallback) {
        if (!isNull(value)) element.css(property, text(value));
        else if (old && fallback) element.css(property, fallback);
    };
    write("font-family", member(json_, "family"), "Arial, Helvetica, sans-serif");
    write("color", member(json_, "color"), "#000000");
    JSON::Value object = json_.type() == fjson_type_object ? json_ : JSON::Value();
    write("line-height", CamelCase(object).get("lineHeight"), "1em");
    if (!old) {
        write("font-weight", member(json_, "weight"), nullptr);
        write("font-style", member(json_, "style"), nullptr);
    }
    // Without a fallback, a missing size writes nothing in any version.
    write("font-size", member(json_, "size"), nullptr);
}

std::optional<std::string> Background::color() const {
    JSON::Value color = member(member(json_, "background"), "color");
    // A null "color" inside "background" counts as absent and falls through to here. A null
    // "backgroundColor" does not: CamelCase finds the key, returns null and never tries
    // "background-color".
    if (isNull(color)) color = CamelCase(json_).get("backgroundColor");
    if (isNull(color)) return std::nullopt;
    return text(color);
}

void Background::css(Html::Dom::Element& element) const {
    if (auto value = color()) element.css("background-color", *value);
}

void AdvancedProperties::css(Html::Dom::Element& element) const {
    if (css_.type() != fjson_type_object) return;
    css_.members([&](char const* name, JSON::Value const& value) {
        // Names are passed on as written, with no TrainCase step, unlike the lookups of Font and
        // Background.
        if (!isNull(value)) element.css(name, text(value));
    });
}

void AdvancedProperties::attributes(Html::Dom::Element& element) const {
    if (attributes_.type() != fjson_type_object) return;
    attributes_.members([&](char const* name, JSON::Value const& value) {
        if (!isNull(value)) element.attribute(name, text(value).c_str());
    });
}

// Drops any value that is not an object. Both set overloads call it after their emptiness check,
// so an untouched null stays null instead of becoming an empty object.
void NonEmpty::makeObject() {
    if (json_.type() != fjson_type_object) json_ = JSON::Value(fjson_type_object);
}

void NonEmpty::set(char const* name, std::string const& value) {
    if (value.empty()) return;
    makeObject();
    json_.set(name, JSON::Value(value));
}

void NonEmpty::set(char const* name, JSON::Value const& value) {
    if (isNull(value) || value.size() == 0) return;
    makeObject();
    json_.set(name, value);
}

} // namespace Tavolen::Responsive
