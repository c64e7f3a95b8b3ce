#pragma once
// Link rewriting rules of a document ("rewrite"."links") and of blocks: query parameters
// (personalised per recipient) and a protocol for the links that meet the conditions on
// their host, path or whole address. The ordered list is itself a link modifier.
#include <map>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "responsive/elements/modifier.h"
#include "responsive/elements/variables.h"
#include "responsive/elements/version.h"

namespace Tavolen::Html {
class Url;
}

namespace Tavolen::Responsive {

class LinkSetting {
public:
    // the JSON is shared with the document; "params" members become templates
    LinkSetting(Version const& version, JSON::Value const& json);
    // the same setting run on other data (not owned: the document copy co-owns it)
    LinkSetting(LinkSetting const& other, Quillet::Data const* data);
    LinkSetting(LinkSetting const&) = default;
    LinkSetting& operator=(LinkSetting const&) = default;
    virtual ~LinkSetting() = default;

    // Whether the text meets the conditions "contains", "match" (shell pattern),
    // "equals" and "regex" (whole text, case-insensitive; a pattern that does not
    // compile or fails to run counts as met). Anything but an object has none.
    bool check(JSON::Value const& conditions, std::string const& text) const;
    // replaces or appends the parameters (in name order) and sets the protocol
    void apply(Html::Url& url) const;
    // the conditions of the setting itself, then "url", "domain" and "path"
    bool matches(Html::Url const& url) const;

    bool unique() const;
    bool last() const;
    // compiles the parameter templates, not lenient
    void compile() const;

    JSON::Value const& json() const { return json_; }
    std::map<std::string, Template> const& params() const { return params_; }
    Quillet::Data const* data() const { return data_; }

private:
    JSON::Value json_;
    std::map<std::string, Template> params_;
    Quillet::Data const* data_ = nullptr;
};

class LinkSettings : public LinkModifier {
public:
    LinkSettings() = default;
    // one setting per element of the array; anything but an array gives none
    LinkSettings(Version const& version, JSON::Value const& json);
    // every setting with other data
    LinkSettings(LinkSettings const& other, Quillet::Data const* data);
    LinkSettings(LinkSettings const& other) : Modifier(), LinkModifier(), list_(other.list_) {}
    LinkSettings& operator=(LinkSettings const& other) {
        list_ = other.list_;
        return *this;
    }
    ~LinkSettings() override = default;

    void replaceLink(Link& link) override;
    // Runs the settings over one link; the link changes only when a setting applied,
    // and stays as it was on any failure (an address that does not parse included).
    void replaceLink(Link& link) const;

    void compile() const;
    std::vector<LinkSetting> const& list() const { return list_; }
    bool empty() const { return list_.empty(); }
    std::size_t size() const { return list_.size(); }

private:
    std::vector<LinkSetting> list_;
};

} // namespace Tavolen::Responsive
