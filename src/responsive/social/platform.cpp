#include "responsive/social/platform.h"
#include <cctype>
#include <cstring>
#include <map>
#include "responsive/elements/linkcontainer.h"
#include "responsive/html/url.h"

namespace Tavolen::Responsive::Platform {

namespace {

JSON::Value member(JSON::Value const& json, char const* name) {
    return json.type() == fjson_type_object ? json.get(name) : JSON::Value();
}

std::shared_ptr<Hosts const>& current() {
    static std::shared_ptr<Hosts const> hosts = std::make_shared<Hosts const>();
    return hosts;
}

template <class Class>
class FactoryOf : public Factory {
public:
    std::unique_ptr<Base> create(Version const& version, char const* name, JSON::Value const& settings) const override {
        return std::make_unique<Class>(version, name, settings);
    }
};

struct Less {
    bool operator()(char const* a, char const* b) const { return std::strcmp(a, b) < 0; }
};

// the platform names, matched byte for byte
std::map<char const*, Factory const*, Less> const& registry() {
    static FactoryOf<Twitter> const twitter;
    static FactoryOf<Facebook> const facebook;
    static FactoryOf<LinkedIn> const linkedin;
    static FactoryOf<GooglePlus> const googleplus;
    static std::map<char const*, Factory const*, Less> const table = {
        {"twitter", &twitter},   {"twitter2", &twitter},     {"facebook", &facebook},
        {"linkedin", &linkedin}, {"googleplus", &googleplus},
    };
    return table;
}

// The share endpoint with the parameters set in order. Setting one removes every
// variable of its name and appends the name and value decoded (a "+" becomes a blank,
// "%xx" its byte); the URL writer escapes them again, so recipient texts reach the
// address only as query values. A parameter that cannot be set is left out.
class ShareAddress {
public:
    explicit ShareAddress(std::string const& endpoint) : url_(endpoint) {}
    ShareAddress& set(char const* name, std::string const& value) {
        url_.vars.remove(name);
        url_.vars.add(std::string(name), value);
        return *this;
    }
    ShareAddress& optional(char const* name, std::string const& value) {
        return value.empty() ? *this : set(name, value);
    }
    std::string str() const { return url_.str(); }

private:
    Html::Url url_;
};

std::string linkAddress(LinkContainer const& links) { return links.link().url(links.data()); }

std::string title(LinkContainer const& links) { return links.title().process(links.data(), true); }

} // namespace

// --- Base

Base::Base(Version const& version, char const* name, JSON::Value const& settings)
    : name_(name ? name : ""), attributes_(member(settings, "attributes")),
      identifier_(version, settings.type() == fjson_type_object ? settings.get("identifier") : settings) {}

std::unique_ptr<Base> Base::create(Version const& version, char const* name, JSON::Value const& settings) {
    if (!name) return nullptr;
    auto const& table = registry();
    auto found = table.find(name);
    if (found == table.end()) return nullptr;
    return found->second->create(version, name, settings);
}

Hosts const& Base::hosts() { return *current(); }

void Base::configure(Hosts const& hosts) { current() = std::make_shared<Hosts const>(hosts); }

std::string Base::icon(char const* style) const {
    std::string normal = style ? style : "";
    for (std::size_t i = 0; i < normal.size(); ++i) {
        auto c = static_cast<unsigned char>(normal[i]);
        normal[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    if (normal == "Roundedcorners") normal = "RoundedCorners";
    return hosts().icons + normal + "/" + name_ + ".png";
}

bool Base::address(Quillet::Data const* data, std::string& out, std::string& identifier) const {
    identifier = identifier_.process(data, true);
    // every absolute address has "://"; most identifiers are account names
    if (identifier.find("://") == std::string::npos) return false;
    try {
        out = Html::Url(identifier).str();
        return true;
    } catch (std::exception const&) {
        // no absolute web address: the platform's own profile address
        return false;
    }
}

std::string Dummy::follow(Quillet::Data const* data) const {
    std::string out, identifier;
    return address(data, out, identifier) ? out : std::string();
}

// --- Facebook

Facebook::Facebook(Version const& version, char const* name, JSON::Value const& settings)
    : Base(version, name, settings) {
    JSON::Value id = member(settings, "appid");
    JSON::Value redirect = member(settings, "redirect_uri");
    if (id.type() == fjson_type_string) appId_ = id.str();
    if (redirect.type() == fjson_type_string) redirectUri_ = redirect.str();
    if (appId_.empty() || redirectUri_.empty()) {
        appId_ = hosts().facebookAppId;
        redirectUri_ = hosts().facebookRedirect;
    }
}

std::string Facebook::follow(Quillet::Data const* data) const {
    std::string out, identifier;
    return address(data, out, identifier) ? out : hosts().facebookProfile + identifier;
}

std::string Facebook::share(LinkContainer const& links, std::string const& text, Quillet::Data const*) const {
    return ShareAddress(hosts().facebookShare)
        .set("display", "popup")
        .set("link", linkAddress(links))
        .set("app_id", appId_)
        .set("redirect_uri", redirectUri_)
        .optional("caption", title(links))
        .optional("description", text)
        .str();
}

// --- Twitter

namespace {

std::string joined(JSON::Value const& hashtags) {
    if (hashtags.type() == fjson_type_string) return hashtags.str();
    if (hashtags.type() != fjson_type_array) return {};
    std::string out;
    bool first = true;
    for (std::size_t i = 0; i < hashtags.size(); ++i) {
        JSON::Value tag = hashtags.get(int(i));
        if (tag.type() != fjson_type_string) continue;
        if (!first) out += ",";
        out += tag.str();
        first = false;
    }
    return out;
}

std::string withoutLeading(std::string text, char c) {
    if (!text.empty() && text[0] == c) text.erase(0, 1);
    return text;
}

} // namespace

Twitter::Twitter(Version const& version, char const* name, JSON::Value const& settings)
    : Base(version, name, settings), via_(version, member(settings, "via")),
      hashtags_(joined(member(settings, "hashtags"))) {}

std::string Twitter::follow(Quillet::Data const* data) const {
    std::string out, identifier;
    return address(data, out, identifier) ? out : hosts().twitterProfile + withoutLeading(identifier, '@');
}

std::string Twitter::share(LinkContainer const& links, std::string const& text, Quillet::Data const* data) const {
    ShareAddress out(hosts().twitterShare);
    out.set("url", linkAddress(links));
    // "via" whenever the template has text, even when it personalises to nothing
    if (!via_.text().empty()) out.set("via", via_.process(data, true));
    return out.optional("text", text).optional("hashtags", hashtags_).str();
}

// --- LinkedIn

std::string LinkedIn::follow(Quillet::Data const* data) const {
    std::string out, identifier;
    return address(data, out, identifier) ? out : hosts().linkedinProfile + "in/" + identifier;
}

std::string LinkedIn::share(LinkContainer const& links, std::string const& text, Quillet::Data const*) const {
    return ShareAddress(hosts().linkedinShare)
        .set("mini", "true")
        .set("url", linkAddress(links))
        .optional("title", title(links))
        .optional("summary", text)
        .str();
}

// --- GooglePlus

std::string GooglePlus::follow(Quillet::Data const* data) const {
    std::string out, identifier;
    return address(data, out, identifier) ? out : hosts().googleplusProfile + withoutLeading(identifier, '+');
}

std::string GooglePlus::share(LinkContainer const& links, std::string const&, Quillet::Data const*) const {
    return ShareAddress(hosts().googleplusShare).set("url", linkAddress(links)).str();
}

} // namespace Tavolen::Responsive::Platform
