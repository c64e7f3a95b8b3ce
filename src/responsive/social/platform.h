#pragma once
// The social platforms of follow and share blocks: one object per platform named in a
// block, made from that platform's settings. A platform builds the address of the
// sender's account (follow), the address of its form for sharing an address (share), the
// alternative text and the address of its icon. Nothing is fetched here: the addresses
// are only built as text.
#include <memory>
#include <string>
#include "base/json/value.h"
#include "responsive/elements/variables.h"
#include "responsive/elements/version.h"

namespace Quillet {
class Data;
}

namespace Tavolen::Responsive {

class LinkContainer;

namespace Platform {

// The addresses fixed in the program: profile bases (each ending in "/"), share endpoints
// (without query), the base of the icon pictures (ending in "/"; the picture of a
// platform is "<icons><Style>/<name>.png") and the application id and redirect address
// used for Facebook shares whose settings lack either (placeholders: documents that share
// on Facebook give their own). There is no configuration option; tests replace them with
// Base::configure before rendering.
struct Hosts {
    std::string facebookProfile = "https://www.facebook.com/";
    std::string facebookShare = "https://www.facebook.com/dialog/feed";
    std::string twitterProfile = "https://twitter.com/";
    std::string twitterShare = "https://twitter.com/intent/tweet/";
    std::string linkedinProfile = "https://www.linkedin.com/";
    std::string linkedinShare = "http://www.linkedin.com/shareArticle";
    std::string googleplusProfile = "https://plus.google.com/";
    std::string googleplusShare = "https://plus.google.com/share";
    std::string icons = "https://social-icons.invalid/";
    std::string facebookAppId = "100000000000000";
    std::string facebookRedirect = "https://www.facebook.com/";
};

class Base {
public:
    // Reads "attributes" and "identifier" of the settings (an object), or takes the
    // settings value itself as the identifier (anything else); an identifier that is no
    // string is empty.
    Base(Version const& version, char const* name, JSON::Value const& settings);
    Base(Base const&) = delete;
    Base& operator=(Base const&) = delete;
    virtual ~Base() = default;

    // the alternative text of the icon: the platform's own name, or the name written in
    // the block for a platform the registry does not know
    virtual char const* alt() const { return name_.c_str(); }
    // the share address of the container's link with the share text; empty for a dummy
    virtual std::string share(LinkContainer const& links, std::string const& text, Quillet::Data const* data) const = 0;
    // the address of the sender's account; empty for a dummy whose identifier is no web
    // address
    virtual std::string follow(Quillet::Data const* data) const = 0;
    // the icon picture of the style ("rounded", "roundedcorners", "square" ..., any case)
    std::string icon(char const* style) const;

    std::string const& name() const { return name_; }
    JSON::Value const& attributes() const { return attributes_; }
    Template const& identifier() const { return identifier_; }

    // The platform of a registry name (exact, case-sensitive), or null for a name the
    // registry does not know.
    static std::unique_ptr<Base> create(Version const& version, char const* name, JSON::Value const& settings);
    // The addresses every platform uses. configure replaces them (tests) and is only for
    // the time before rendering starts: they are read without locks.
    static Hosts const& hosts();
    static void configure(Hosts const& hosts);

protected:
    // the follow address: the identifier personalised when it is an absolute web
    // address, else nothing
    bool address(Quillet::Data const* data, std::string& out, std::string& identifier) const;

private:
    std::string name_;
    JSON::Value attributes_;
    Template identifier_;
};

// Makes the platforms of one class.
class Factory {
public:
    virtual ~Factory() = default;
    virtual std::unique_ptr<Base> create(Version const& version, char const* name, JSON::Value const& settings) const = 0;
};

class Facebook : public Base {
public:
    Facebook(Version const& version, char const* name, JSON::Value const& settings);
    char const* alt() const override { return "Facebook"; }
    std::string share(LinkContainer const& links, std::string const& text, Quillet::Data const* data) const override;
    std::string follow(Quillet::Data const* data) const override;

    std::string const& appId() const { return appId_; }
    std::string const& redirectUri() const { return redirectUri_; }

private:
    std::string appId_;
    std::string redirectUri_;
};

class Twitter : public Base {
public:
    Twitter(Version const& version, char const* name, JSON::Value const& settings);
    char const* alt() const override { return "Twitter"; }
    std::string share(LinkContainer const& links, std::string const& text, Quillet::Data const* data) const override;
    std::string follow(Quillet::Data const* data) const override;

    Template const& via() const { return via_; }
    std::string const& hashtags() const { return hashtags_; }

private:
    Template via_;
    std::string hashtags_;
};

class LinkedIn : public Base {
public:
    using Base::Base;
    char const* alt() const override { return "LinkedIn"; }
    std::string share(LinkContainer const& links, std::string const& text, Quillet::Data const* data) const override;
    std::string follow(Quillet::Data const* data) const override;
};

class GooglePlus : public Base {
public:
    using Base::Base;
    char const* alt() const override { return "Google+"; }
    std::string share(LinkContainer const& links, std::string const& text, Quillet::Data const* data) const override;
    std::string follow(Quillet::Data const* data) const override;
};

// A name the registry does not know: its follow address is its identifier when that is
// a web address, it shares nothing, and its icon file bears the name as written.
class Dummy : public Base {
public:
    using Base::Base;
    std::string share(LinkContainer const&, std::string const&, Quillet::Data const*) const override { return {}; }
    std::string follow(Quillet::Data const* data) const override;
};

} // namespace Platform
} // namespace Tavolen::Responsive
