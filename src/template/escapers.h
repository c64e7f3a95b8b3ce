#pragma once
#include <string>

namespace Quillet::Internal {

class OpenSSL;

// Turns a text into a form that is safe in one output context, and back. Escapers
// are process-wide objects without state, registered by name at start-up.
class Escaper {
public:
    // a non-null name registers the object under it (replacing an earlier one)
    explicit Escaper(char const* name);
    Escaper(Escaper const&) = delete;
    Escaper& operator=(Escaper const&) = delete;
    virtual ~Escaper() = default;

    virtual std::string& encode(std::string& text) const = 0;
    virtual std::string& decode(std::string& text) const = 0;

    // the escaper registered under exactly this name; "raw" (and "base64" without the
    // TLS library) is the null escaper, any other name the html escaper; never null
    static Escaper const* get(std::string const& name);
};

class NullEscaper : public Escaper {
public:
    using Escaper::Escaper;
    std::string& encode(std::string& text) const override { return text; }
    std::string& decode(std::string& text) const override { return text; }
};

// The five characters " ' & < > as entities; decoding knows only these five.
class HtmlEscaper : public Escaper {
public:
    using Escaper::Escaper;
    std::string& encode(std::string& text) const override;
    std::string& decode(std::string& text) const override;
};

// Form encoding: letters, digits, "-", "." and "_" stay, a space is "+", the rest %XX.
class UrlEscaper : public Escaper {
public:
    using Escaper::Escaper;
    std::string& encode(std::string& text) const override;
    std::string& decode(std::string& text) const override;
};

// Base64 on one line through the TLS library. A failed write leaves the text as it
// was; decoding stops quietly at input it cannot read.
class Base64Escaper : public Escaper {
public:
    Base64Escaper(char const* name, OpenSSL const& crypto) : Escaper(name), crypto_(crypto) {}
    std::string& encode(std::string& text) const override;
    std::string& decode(std::string& text) const override;

private:
    OpenSSL const& crypto_;
};

} // namespace Quillet::Internal
