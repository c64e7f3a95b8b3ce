#pragma once
// The small value types that settings are read into. Each is built from the option's
// text once, while the configuration is read, and read-only afterwards. Texts that
// cannot mean anything throw std::runtime_error with the message that the
// configuration prefixes with the option's name.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tavolen::Browse {
class Proxy;
}
namespace Tavolen::OpenSSL {
class Certificate;
class PrivateKey;
}
namespace Tavolen::Dns {
class Context;
}

namespace Config {

// Yes or no, read with the one list of Tavolen::Toolbox::truth (any case); an empty
// text is no, any other word throws ("it takes true, yes, on or 1 ...").
class Boolean {
public:
    explicit Boolean(char const* text);
    explicit Boolean(std::string const& text) : Boolean(text.c_str()) {}
    bool value() const { return value_; }
    operator bool() const { return value_; }

private:
    bool value_;
};

// A file name made absolute against a base directory; with mustBeFile the path must
// name a regular file ("not a file", or the system's text when it cannot be examined).
class AbsolutePath {
public:
    AbsolutePath(std::string const& base, std::string const& path, bool mustBeFile);
    std::string const& path() const { return path_; }
    // the path up to its last "/"
    std::string const& directory() const { return directory_; }

private:
    std::string path_;
    std::string directory_;
};

// A path resolved by the system; a file that does not exist yet may be named when its
// directory exists.
class RealPath {
public:
    explicit RealPath(char const* text);
    explicit RealPath(std::string const& text) : RealPath(text.c_str()) {}
    std::string const& path() const { return path_; }

private:
    std::string path_;
};

// A comma-separated list of words, asked whether it holds one.
class CommaSplitted {
public:
    explicit CommaSplitted(std::string text) : text_(std::move(text)) {}
    virtual ~CommaSplitted() = default;
    bool contains(char const* word) const;
    std::string const& text() const { return text_; }

private:
    std::string text_;
};

// The words a setting takes, out of a list of them ("spf|dkim|dmarc"): exactly one, or
// with list a list separated by commas or blanks (none for an empty text). Any case is
// read; the words are given back as the list spells them. A word that is not in the
// list throws ("\"x\" is no word of it: it takes spf, dkim or dmarc").
class Words {
public:
    Words(std::string const& text, char const* known, bool list = false);
    bool contains(char const* word) const;
    // the first word, empty for none
    std::string first() const { return words_.empty() ? std::string() : words_.front(); }
    // the words joined by commas
    std::string text() const;

private:
    std::vector<std::string> words_;
};

// A count, brought into its range instead of refused: a value not above the minimum
// becomes the minimum, one not below the maximum the maximum. A negative number counts
// as a very large one.
template <typename T>
class Bounded {
public:
    explicit Bounded(char const* text, std::optional<T> minimum = std::nullopt, std::optional<T> maximum = std::nullopt);
    explicit Bounded(std::string const& text, std::optional<T> minimum = std::nullopt,
                     std::optional<T> maximum = std::nullopt)
        : Bounded(text.c_str(), minimum, maximum) {}
    T value() const { return value_; }
    operator T() const { return value_; }

private:
    T value_;
};

extern template class Bounded<unsigned long>;

// One port number, 1 to 65535, blanks around it allowed; anything else throws
// ("empty item in port list", "invalid port \"x\"", "port 99999 out of range (1-65535)").
// The second form gives absent for a blank text.
std::uint16_t portNumber(std::string const& text);
std::uint16_t portNumber(std::string const& text, std::uint16_t absent);

// The addresses a listener binds, as the settings give them: numeric addresses
// separated by "," or ";", blanks around each allowed. Gives them without the blanks;
// a piece that is no address throws, naming it ("\"[::]\" is no IP address: ...").
std::string listenAddresses(std::string const& text);

// A list of port numbers: "25,587,2525-2527". A range runs from its smaller to its
// larger end. A blank text is an empty list; an empty item, a number outside 1–65535
// or anything else than a number throws (as portNumber does).
class PortRange {
public:
    explicit PortRange(std::string const& text);
    std::vector<int32_t> const& ports() const { return ports_; }

private:
    std::vector<int32_t> ports_;
};

// An HTTP CONNECT ("http://host[:port]") or SOCKS5 ("socks://host[:port]") proxy,
// whose host is resolved at once. Empty: no proxy.
class ProxyUrl {
public:
    // the host is looked up on the given resolver settings (the system's when null)
    explicit ProxyUrl(char const* text, Tavolen::Dns::Context* context = nullptr);
    ProxyUrl(ProxyUrl const&) = delete;
    ProxyUrl& operator=(ProxyUrl const&) = delete;
    ~ProxyUrl();
    Tavolen::Browse::Proxy const* proxy() const { return proxy_.get(); }

private:
    std::unique_ptr<Tavolen::Browse::Proxy> proxy_;
};

// The retry intervals in seconds: "600,600,1800" (blanks around each allowed, ";" as a
// separator too, one at the end ignored). An item that is no whole number above 0, or
// an empty one between two separators, throws naming it.
class Interval {
public:
    explicit Interval(std::string const& text);
    virtual ~Interval() = default;
    std::vector<int64_t> const& intervals() const { return intervals_; }

private:
    std::vector<int64_t> intervals_;
};

// The content encoding of queue messages: identity or gzip.
class Encoding {
public:
    explicit Encoding(std::string const& text);
    virtual ~Encoding() = default;
    bool gzip() const { return gzip_; }

private:
    bool gzip_;
};

// A certificate from a PEM file named relative to the base directory; none for an
// empty name.
class SslCertificate {
public:
    SslCertificate(std::string const& base, std::string const& text);
    SslCertificate(SslCertificate const&) = delete;
    SslCertificate& operator=(SslCertificate const&) = delete;
    virtual ~SslCertificate();
    std::string const& path() const { return path_; }
    std::string const& directory() const { return directory_; }
    Tavolen::OpenSSL::Certificate const* certificate() const { return certificate_.get(); }

private:
    std::string path_;
    std::string directory_;
    std::unique_ptr<Tavolen::OpenSSL::Certificate> certificate_;
};

// An RSA private key from a PEM file (or its bare Base64 body); none for an empty name.
class SslPrivateKey {
public:
    SslPrivateKey(std::string const& base, std::string const& text);
    SslPrivateKey(SslPrivateKey const&) = delete;
    SslPrivateKey& operator=(SslPrivateKey const&) = delete;
    virtual ~SslPrivateKey();
    std::string const& path() const { return path_; }
    std::string const& directory() const { return directory_; }
    Tavolen::OpenSSL::PrivateKey const* key() const { return key_.get(); }

private:
    std::string path_;
    std::string directory_;
    std::unique_ptr<Tavolen::OpenSSL::PrivateKey> key_;
};

} // namespace Config
