#pragma once
// Small JSON-backed helpers with which documents and blocks describe their look: fonts,
// backgrounds and free CSS and attribute objects become inline styles and attributes of
// an element; NonEmpty builds objects that leave out empty values; CamelCase finds
// "lineHeight" also as "line-height".
#include <optional>
#include <string>
#include "base/json/value.h"
#include "responsive/elements/version.h"

namespace Tavolen::Html::Dom {
class Element;
}

namespace Tavolen::Responsive {

// a JSON value as text: a string's characters, any other value's JSON text
std::string text(JSON::Value const& value);

// "backgroundColor" -> "background-color"
class TrainCase {
public:
    explicit TrainCase(char const* key);
    virtual ~TrainCase() = default;
    std::string const& str() const { return text_; }
    char const* c_str() const { return text_.c_str(); }

private:
    std::string text_;
};

// The member of a key, or of its TrainCase form when the key itself is not there (a
// member holding null counts as there). Null for a value that is not an object.
class CamelCase {
public:
    explicit CamelCase(JSON::Value const& json) : json_(json) {}
    virtual ~CamelCase() = default;
    JSON::Value get(char const* key) const;

private:
    JSON::Value const& json_;
};

// "family", "color", "lineHeight", "weight", "style" and "size" as CSS; documents up to
// version 17 have defaults for the first three and no weight or style at all
class Font {
public:
    Font(JSON::Value json, Version const& version) : json_(std::move(json)), version_(version) {}
    virtual ~Font() = default;
    void css(Html::Dom::Element& element) const;
    JSON::Value const& json() const { return json_; }

private:
    JSON::Value json_;
    Version const& version_;
};

// "background"."color", else "backgroundColor" (or "background-color"), as
// "background-color"; an empty text removes the property
class Background {
public:
    explicit Background(JSON::Value json) : json_(std::move(json)) {}
    virtual ~Background() = default;
    void css(Html::Dom::Element& element) const;
    // the colour as text, or nothing
    std::optional<std::string> color() const;

private:
    JSON::Value json_;
};

// the members of a "css" object as properties, of an "attributes" object as attributes
class AdvancedProperties {
public:
    AdvancedProperties(JSON::Value css, JSON::Value attributes)
        : css_(std::move(css)), attributes_(std::move(attributes)) {}
    // the "css" and "attributes" members of a JSON object
    explicit AdvancedProperties(JSON::Value const& json) : AdvancedProperties(json.get("css"), json.get("attributes")) {}
    virtual ~AdvancedProperties() = default;
    void css(Html::Dom::Element& element) const;
    void attributes(Html::Dom::Element& element) const;

private:
    JSON::Value css_;
    JSON::Value attributes_;
};

// An object being built to which only non-empty values are added.
class NonEmpty {
public:
    explicit NonEmpty(JSON::Value json = JSON::Value()) : json_(std::move(json)) {}
    virtual ~NonEmpty() = default;
    // nothing for an empty text
    void set(char const* name, std::string const& value);
    // nothing for null or a value of size 0 (false and 0 are not empty); the value is
    // shared, not copied
    void set(char const* name, JSON::Value const& value);
    JSON::Value const& json() const { return json_; }

private:
    void makeObject();
    JSON::Value json_;
};

} // namespace Tavolen::Responsive
