#pragma once
// The parsed request header of the HTTP server and the values read from it: cookies,
// query and form variables, entity tags and the features an answer depends on.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tavolen::Httpd {

// A request the server refuses: the status of the answer (400, 501, 505) and a short
// text for its body.
class Refusal : public std::runtime_error {
public:
    Refusal(int status, char const* text) : std::runtime_error(text), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// The request method: its kind and the characters the word and the blank after it take.
class Method {
public:
    enum Kind { GET = 0, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS, TRACE, PATCH, unknown };

    Method() = default;
    // the kind of the whole word (exact and case-sensitive); size is the word's length
    Method(char const* text, std::size_t size);
    virtual ~Method() = default;

    int kind() const { return kind_; }
    std::size_t size() const { return size_; }
    // the method word, "<not recognized>" for an unknown one
    char const* word() const;

private:
    int kind_ = unknown;
    std::size_t size_ = 0;
};

// The request target (path and query as received; of an absolute-form target only the
// path and query).
class Resource {
public:
    Resource() = default;
    Resource(char const* data, std::size_t length) : data_(data), length_(length) {}
    virtual ~Resource() = default;

    char const* data() const { return data_; }
    std::size_t length() const { return length_; }

private:
    friend class Header;
    char const* data_ = "";
    std::size_t length_ = 0;
    std::size_t size_ = 0;
};

class Version {
public:
    Version() = default;
    Version(unsigned char major, unsigned char minor) : major_(major), minor_(minor) {}
    virtual ~Version() = default;
    unsigned char major() const { return major_; }
    unsigned char minor() const { return minor_; }

private:
    friend class Header;
    unsigned char major_ = 1;
    unsigned char minor_ = 0;
    std::size_t size_ = 0;
};

// One header line; name and value are terminated in place.
class Line {
public:
    Line(char const* name, std::size_t namelength, char const* value, std::size_t valuelength)
        : name_(name), namelength_(namelength), value_(value), valuelength_(valuelength) {}
    virtual ~Line() = default;

    char const* name() const { return name_; }
    std::size_t nameLength() const { return namelength_; }
    char const* value() const { return value_; }
    std::size_t valueLength() const { return valuelength_; }
    // the name equals the text, ignoring case
    bool equals(char const* name) const;

private:
    friend class Header;
    char const* name_;
    std::size_t namelength_;
    char const* value_;
    std::size_t valuelength_;
};

// What "content-length" says: absent, a length, a negative number, or something that
// is no length at all (junk, an overflow, or duplicates that disagree).
class BodyLength {
public:
    enum Kind { absent, valid, negative, invalid };
    BodyLength() = default;
    BodyLength(Kind kind, std::uint64_t value) : kind_(kind), value_(value) {}
    virtual ~BodyLength() = default;
    Kind kind() const { return kind_; }
    std::uint64_t value() const { return value_; }

private:
    Kind kind_ = absent;
    std::uint64_t value_ = 0;
};

// Splits a list value at a separator; blanks before each item are skipped.
class SplittedList {
public:
    SplittedList(char const* text, char separator);
    virtual ~SplittedList() = default;
    // whether one item equals the token whole, ignoring case
    bool contains(char const* token) const;
    std::vector<std::string> const& items() const { return items_; }

private:
    std::vector<std::string> items_;
};

// A request line and its header lines, parsed in place over writable bytes: the parser
// writes terminators into the text and keeps pointers into it. A copy owns its bytes.
// The syntax is strict (RFC 9112): a request line of method, one blank, an origin-form,
// absolute-form or "*" target, one blank and "HTTP/" digit "." digit; field names that
// are tokens followed at once by the colon; every line ends in CR LF; no bare CR or LF,
// no control bytes but tabs in values, no folded lines. Values lose the blanks around them.
class Header {
public:
    // throws a Refusal (status 400): "invalid request line", "invalid header line"
    Header(char* data, std::size_t size);
    Header(Header const& that);
    Header& operator=(Header const&) = delete;
    virtual ~Header();

    Method const& method() const { return method_; }
    Resource const& resource() const { return resource_; }
    Version const& version() const { return version_; }
    std::vector<Line> const& lines() const { return lines_; }

    // the value of the first line of the name (ignoring case), or null
    char const* get(char const* name) const;
    // the value of the next line with the same name as the line of this value, or null
    char const* next(char const* value) const;

    // what the connection refuses before the handler sees the request (throws a
    // Refusal): an unknown method or CONNECT (501), a version other than 1.0 and 1.1
    // (505), a 1.1 request without exactly one "host" (or a 1.0 one with two), a
    // transfer coding other than exactly "chunked" (501; 400 when empty or on 1.0),
    // "content-length" with "transfer-encoding", a "content-length" that is no length
    // or negative (400)
    void validate() const;

    bool keepalive() const;
    // "transfer-encoding" is exactly "chunked" (any case)
    bool chunked() const;
    // "content-length" as an unsigned 64-bit decimal; every line of the name must agree
    BodyLength contentLength() const;
    // 0 without "if-modified-since" and when it cannot be read
    std::time_t ifModifiedSince() const;
    bool expect100continue() const;
    // a WebSocket upgrade is asked for (GET with "upgrade: websocket" and
    // "connection: upgrade"), valid or not
    bool upgradeRequest() const;
    // "sec-websocket-version" is 13, the one this server speaks
    bool websocketVersion() const;
    // a valid WebSocket upgrade: HTTP/1.1 or later, a key of 16 bytes in Base64, version 13
    bool websocket() const;
    // no body follows this header
    bool complete() const;
    std::ostream& writeto(std::ostream& stream) const;

private:
    void parse();

    char* data_;
    std::size_t size_;
    bool owned_ = false;
    Method method_;
    Resource resource_;
    Version version_;
    std::vector<Line> lines_;
};

// A map from name to value that keeps the first value of each name.
class NamedValues {
public:
    virtual ~NamedValues() = default;
    // the value or null
    char const* get(char const* name) const;
    bool contains(char const* name) const { return values_.count(name) != 0; }
    std::size_t size() const { return values_.size(); }
    std::map<std::string, std::string> const& values() const { return values_; }

protected:
    // decodes the name and the value; the first value of a name stays
    void add(char const* name, std::size_t namelength, char const* value, std::size_t valuelength);

    std::map<std::string, std::string> values_;
};

class Cookies : public NamedValues {
public:
    explicit Cookies(Header const& header);
    Cookies(char const* text, std::size_t size);

private:
    void parse(char const* text, std::size_t size);
};

class Variables : public NamedValues {
public:
    Variables() = default;
    // the query of a request target
    explicit Variables(Resource const& resource);
    // adds the pairs of an "&"-separated text
    void parse(char const* text, std::size_t size);
    // adds the pairs of the other whose names this one lacks
    void merge(NamedValues const& other);
};

class ETags {
public:
    ETags() = default;
    ETags(Header const& header, char const* name);
    virtual ~ETags() = default;
    bool any() const { return any_; }
    bool contains(std::string const& tag) const { return tags_.count(tag) != 0; }
    // the weak comparison of RFC 9110 8.8.3.2: a "W/" before either tag does not count
    bool matchesWeakly(std::string const& tag) const;
    std::set<std::string> const& tags() const { return tags_; }

private:
    bool any_ = false;
    std::set<std::string> tags_;
};

// What an answer depends on: a plain value, copied freely.
class Features {
public:
    enum Flags : std::uint64_t { http11 = 1, keepAlive = 2 };

    Features() = default;
    explicit Features(Header const& header);
    virtual ~Features() = default;

    int method() const { return method_; }
    bool head() const { return method_ == Method::HEAD; }
    unsigned char major() const { return major_; }
    unsigned char minor() const { return minor_; }
    std::time_t ifModifiedSince() const { return ifModifiedSince_; }
    std::uint64_t flags() const { return flags_; }
    bool keepalive() const { return flags_ & keepAlive; }
    // an "if-none-match" line was present (then "if-modified-since" does not count)
    bool ifNoneMatch() const { return ifNoneMatch_; }
    ETags const& etags() const { return etags_; }

private:
    int method_ = Method::GET;
    unsigned char major_ = 1;
    unsigned char minor_ = 0;
    std::time_t ifModifiedSince_ = 0;
    std::uint64_t flags_ = 0;
    bool ifNoneMatch_ = false;
    ETags etags_;
};

} // namespace Tavolen::Httpd
