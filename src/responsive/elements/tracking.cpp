/*
 * Writes the tracking pixel of a JSON setting into an element and lets image modifiers edit such
 * JSON as if it were an image. TrackingImage maps "src" to the "pixel" member, the one
 * Tracking::store writes out as the image address. The conversions truth and settingText give
 * settings of any JSON type one reading as a flag or as text.
 */
#include "responsive/elements/tracking.h"
#include <cmath>
#include <cstring>
#include "responsive/html/dom.h"

namespace Tavolen::Responsive {

namespace {

JSON::Value member(JSON::Value const& json, char const* name) {
    return json.type() == fjson_type_object ? json.get(name) : JSON::Value();
}

// "src" is the pixel's address
char const* memberName(char const* name) { return std::strcmp(name, "src") == 0 ? "pixel" : name; }

} // namespace

// Strings are true whatever they say, "false" included. Null, arrays and objects are false.
bool truth(JSON::Value const& value) {
    switch (value.type()) {
    case fjson_type_boolean: return value.boolean();
    case fjson_type_string: return true;
    case fjson_type_int: return value.numeric() != 0;
    case fjson_type_double: {
        double number = value.floating();
        // Only the integer part counts: 0.5 truncates to 0 and is false, -1.5 is true. NaN needs
        // its own test because it compares unequal to 0.
        return !std::isnan(number) && std::trunc(number) != 0.0;
    }
    default: return false;
    }
}

std::string settingText(JSON::Value const& value) {
    if (value.type() == fjson_type_null) return {};
    return value.str();
}

void Tracking::store(Html::Dom::Element& parent) const {
    JSON::Value pixel = member(json_, "pixel");
    if (pixel.type() == fjson_type_null) return;
    std::string text = settingText(pixel);
    Html::Dom::Element image = parent.append("img");
    image.attribute("src", text.c_str());
    image.attribute("width", "1");
    image.attribute("height", "1");
    image.attribute("alt", "");
}

bool Tracking::force() const { return truth(member(json_, "force")); }

bool Tracking::hasPixel() const { return member(json_, "pixel").type() != fjson_type_null; }

char const* TrackingImage::attribute(char const* name) const {
    if (!name) return "";
    JSON::Value value = member(json_, memberName(name));
    if (value.type() == fjson_type_null) return "";
    // the text lives in the node, which the copy keeps while it is unchanged
    char const* text = value.c_str();
    return text ? text : "";
}

void TrackingImage::attribute(char const* name, char const* value) {
    if (!name) return;
    if (json_.type() != fjson_type_object) json_ = JSON::Value(fjson_type_object);
    // A null pointer stores JSON null and keeps the key; attribute then answers "" for it, as for
    // an absent member.
    json_.set(memberName(name), value ? JSON::Value(value) : JSON::Value());
    // Set without comparing values, so writing back the same text also counts as a change.
    changed_ = true;
}

void TrackingImage::removeAttribute(char const* name) {
    // removing "src" removes the pixel, as setting it sets the pixel
    if (name && json_.type() == fjson_type_object) json_.unset(memberName(name));
    changed_ = true;
}

} // namespace Tavolen::Responsive
