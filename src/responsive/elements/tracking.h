#pragma once
// The tracking pixel of a responsive document ("tracking"), and the image handle through
// which image modifiers see and change it.
#include <string>
#include "base/json/value.h"
#include "responsive/elements/modifier.h"

namespace Tavolen::Html::Dom {
class Element;
}

namespace Tavolen::Responsive {

// The truth rule of document settings: true, any string, or a number whose integral part
// is not 0. Absent, null, false, 0, objects and arrays are false.
bool truth(JSON::Value const& value);
// the characters of a string, the JSON text of any other value; empty for null
std::string settingText(JSON::Value const& value);

class Tracking {
public:
    // the "tracking" value of the document (shared, not copied); null when absent
    explicit Tracking(JSON::Value const& json) : json_(json) {}
    virtual ~Tracking() = default;

    // Appends the pixel as the last child of the parent: an img with src, width "1",
    // height "1" and an empty alt, in that order. Nothing without a "pixel".
    void store(Html::Dom::Element& parent) const;
    // "force": the pixel is added even when the document has images
    bool force() const;
    // a "pixel" that is neither absent nor null
    bool hasPixel() const;

    JSON::Value const& json() const { return json_; }

private:
    JSON::Value json_;
};

// The pixel as an image: "src" is the "pixel" member, other attributes are members of
// the same name. Works on its own copy of the tracking value.
class TrackingImage : public ImageImpl {
public:
    // takes a copy of the tracking value made for the image
    explicit TrackingImage(JSON::Value json) : json_(std::move(json)) {}

    // never null: absent or null members give the empty text
    char const* attribute(char const* name) const override;
    void attribute(char const* name, char const* value) override;
    void removeAttribute(char const* name) override;

    bool changed() const { return changed_; }
    JSON::Value const& json() const { return json_; }

private:
    JSON::Value json_;
    bool changed_ = false;
};

} // namespace Tavolen::Responsive
