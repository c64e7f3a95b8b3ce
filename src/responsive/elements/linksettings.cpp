#include "responsive/elements/linksettings.h"
#include <fnmatch.h>
#include <boost/regex.hpp>
#include <cctype>
#include <optional>
#include "mime/filter/codecs.h"
#include "responsive/elements/tracking.h"
#include "responsive/html/url.h"

namespace Tavolen::Responsive {

namespace {

bool has(JSON::Value const& json, char const* name) {
    return json.type() == fjson_type_object && json.contains(name);
}

// a condition or the protocol: a string's text, the JSON text of another value; none
// for null or absent
std::optional<std::string> text(JSON::Value const& json, char const* name) {
    if (json.type() != fjson_type_object) return std::nullopt;
    JSON::Value value = json.get(name);
    if (value.type() == fjson_type_null) return std::nullopt;
    return value.str();
}

// "%" and two hexadecimal digits become the byte, "+" a blank; every other byte stays,
// an escape cut off at the end of the text included
std::string decode(std::string const& text) {
    std::string out = Filter::UrlDecode::decode(text.data(), text.size());
    std::size_t n = text.size();
    if (n >= 1 && text[n - 1] == '%') out.push_back('%');
    else if (n >= 2 && text[n - 2] == '%' && std::isxdigit(static_cast<unsigned char>(text[n - 1]))) out.append(text, n - 2, 2);
    return out;
}

// A pattern of the document: a pattern that does not compile, or a match that hits the
// engine's complexity limit, counts as met.
bool regexMatches(std::string const& pattern, std::string const& text) {
    try {
        boost::regex expression(pattern, boost::regex::ECMAScript | boost::regex::icase);
        return boost::regex_match(text, expression);
    } catch (...) {
        return true;
    }
}

} // namespace

// --- LinkSetting

LinkSetting::LinkSetting(Version const& version, JSON::Value const& json) : json_(json) {
    JSON::Value params = has(json, "params") ? json.get("params") : JSON::Value();
    if (params.type() != fjson_type_object) return;
    params.members([&](char const* name, JSON::Value const& value) {
        params_.emplace(std::string(name), Template(version, value));
    });
}

LinkSetting::LinkSetting(LinkSetting const& other, Quillet::Data const* data)
    : json_(other.json_), params_(other.params_), data_(data) {}

bool LinkSetting::check(JSON::Value const& conditions, std::string const& subject) const {
    if (conditions.type() != fjson_type_object) return true;
    if (auto contains = text(conditions, "contains")) {
        if (subject.find(*contains) == std::string::npos) return false;
    }
    if (auto match = text(conditions, "match")) {
        if (::fnmatch(match->c_str(), subject.c_str(), 0) != 0) return false;
    }
    if (auto equals = text(conditions, "equals")) {
        if (subject != *equals) return false;
    }
    if (auto regex = text(conditions, "regex")) {
        if (!regexMatches(*regex, subject)) return false;
    }
    return true;
}

void LinkSetting::apply(Html::Url& url) const {
    for (auto const& [name, value] : params_) {
        try {
            std::string result = value.process(data_, true);
            url.vars.remove(name);
            url.vars.append(decode(name), decode(result));
        } catch (...) {
            // this parameter is skipped
        }
    }
    if (auto protocol = text(json_, "protocol")) url.protocol = *protocol;
}

bool LinkSetting::matches(Html::Url const& url) const {
    if (!check(json_, url.host)) return false;
    if (has(json_, "url") && !check(json_.get("url"), url.str())) return false;
    if (has(json_, "domain") && !check(json_.get("domain"), url.host)) return false;
    if (has(json_, "path") && !check(json_.get("path"), url.path)) return false;
    return true;
}

bool LinkSetting::unique() const { return has(json_, "unique") && truth(json_.get("unique")); }
bool LinkSetting::last() const { return has(json_, "last") && truth(json_.get("last")); }

void LinkSetting::compile() const {
    for (auto const& entry : params_) entry.second.compile(false);
}

// --- LinkSettings

LinkSettings::LinkSettings(Version const& version, JSON::Value const& json) {
    // anything but an array gives no settings (not settings without rules, which would
    // rewrite every link)
    if (json.type() != fjson_type_array) return;
    std::size_t size = json.size();
    list_.reserve(size);
    for (std::size_t i = 0; i < size; ++i) list_.emplace_back(version, json.get(static_cast<int>(i)));
}

LinkSettings::LinkSettings(LinkSettings const& other, Quillet::Data const* data) : Modifier(), LinkModifier() {
    list_.reserve(other.list_.size());
    for (auto const& setting : other.list_) list_.emplace_back(setting, data);
}

void LinkSettings::replaceLink(Link& link) { static_cast<LinkSettings const&>(*this).replaceLink(link); }

void LinkSettings::replaceLink(Link& link) const {
    try {
        char const* address = link.url();
        Html::Url url(address ? address : "");
        bool applied = false;
        for (auto const& setting : list_) {
            if (applied && setting.unique()) continue;
            if (!setting.matches(url)) continue;
            setting.apply(url);
            applied = true;
            if (setting.last()) break;
        }
        if (applied) link.url(url.str().c_str());
    } catch (...) {
        // the link stays as it was
    }
}

void LinkSettings::compile() const {
    for (auto const& setting : list_) setting.compile();
}

} // namespace Tavolen::Responsive
