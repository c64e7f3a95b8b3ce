#pragma once
// The DKIM-Signature field: its tag list read into a map of tags (in the order the tags
// were parsed or first set), the signed header names (h=), the copied header fields
// (z=) and the agent or user identifier. The grammar tokens of the tag list live here
// too; every token takes a pointer and a length, never reads past it, stores its value
// into an output text and records how many bytes it consumed (size()).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "mime/capabilities.h"
#include "mime/filter/result.h"

namespace Tavolen::Dns {
class DkimRecord;
class DkimRecords;
}

namespace Tavolen::OpenSSL {
class PublicKey;
}

namespace Tavolen::Mime {

class Header;
class Key;
class Object;
class Value;

// A token: the number of bytes consumed.
class DkimToken {
public:
    virtual ~DkimToken() = default;
    std::uint64_t size() const { return size_; }

protected:
    std::uint64_t size_ = 0;
};

// A tag name; empty (nothing consumed) when the text does not start with a letter.
// Strict: only the names of the DKIM and ARC signatures.
class DkimTagName : public DkimToken {
public:
    DkimTagName(std::string& name, char const* data, std::size_t size, bool strict);
};

// The value of the tag name, by the tag's grammar when strict, else generic.
class DkimTagValue : public DkimToken {
public:
    DkimTagValue(std::string const& name, std::string& value, char const* data, std::size_t size, bool strict);
};

class DkimHypenatedWord : public DkimToken {
public:
    DkimHypenatedWord(std::string& word, char const* data, std::size_t size);
};

class DkimBase64String : public DkimToken {
public:
    DkimBase64String(std::string& text, char const* data, std::size_t size);
};

class DkimFieldname : public DkimToken {
public:
    DkimFieldname(std::string& name, char const* data, std::size_t size);
};

// "=" and two hexadecimal digits: one byte
class DkimQuotedCharacter : public DkimToken {
public:
    DkimQuotedCharacter(char& byte, char const* data, std::size_t size);
};

class DkimTagMethod : public DkimToken {
public:
    DkimTagMethod(std::string& method, char const* data, std::size_t size);
};

// The h= list.
class DkimHeaderFields : public DkimToken {
public:
    // names one list may hold, twice the header fields a header section may have (every
    // field signed, and over-signed): a longer list is refused (a std::runtime_error)
    // before its names are kept
    static std::size_t maximum();

    DkimHeaderFields() = default;
    DkimHeaderFields(char const* data, std::size_t size);

    std::vector<std::string>& names() { return names_; }
    std::vector<std::string> const& names() const { return names_; }

    // the names separated by ":", with a blank where a folding writer may break
    std::size_t encode(Filter::Result* result, bool persistent) const;

private:
    std::vector<std::string> names_;
};

// One z= element: name, ":" and the decoded value.
class DkimCopiedHeaderField : public DkimToken {
public:
    DkimCopiedHeaderField(std::string& field, char const* data, std::size_t size);
};

// The z= list, appended to the caller's list.
class DkimCopiedHeaderFields : public DkimToken {
public:
    DkimCopiedHeaderFields(std::vector<std::string>& fields, char const* data, std::size_t size);
};

// The domain of d=: letters, digits, "-" and ".", with at least one inner ".".
class AuthenticationDomainPart : public DkimToken {
public:
    AuthenticationDomainPart(std::string& domain, char const* data, std::size_t size);
};

class DkimSignature : public HeaderField {
public:
    // an empty signature, to be filled through the setters
    DkimSignature() = default;
    // parses a header value (without name and line end); throws std::runtime_error
    DkimSignature(char const* data, std::size_t size, bool strict, bool arc);
    DkimSignature(DkimSignature const&) = default;
    DkimSignature& operator=(DkimSignature const&) = default;
    ~DkimSignature() override = default;

    std::string const& version() const { return tag("v"); }
    std::string const& algorithm() const { return tag("a"); }
    std::string const& signature() const { return tag("b"); }
    std::string const& hash() const { return tag("bh"); }
    std::string const& canonicalization() const { return tag("c"); }
    std::string const& length() const { return tag("l"); }
    std::string const& querymethods() const { return tag("q"); }
    std::string const& domain() const { return tag("d"); }
    std::string const& selector() const { return tag("s"); }
    std::string const& timestamp() const { return tag("t"); }
    std::string const& expiration() const { return tag("x"); }
    bool report() const { return tags_.count("r") != 0; }
    std::string const& auid() const { return auid_; }
    // any tag of the map; the shared empty text when absent
    std::string const& tag(std::string const& name) const;

    std::vector<std::string> const& order() const { return order_; }
    std::map<std::string, std::string> const& tags() const { return tags_; }
    std::vector<std::string> const& headers() const { return headers_.names(); }
    std::vector<std::string> const& copied() const { return copied_; }

    DkimSignature& version(char const* value) { return set("v", value); }
    DkimSignature& canonicalization(char const* value) { return set("c", value); }
    DkimSignature& querymethods(char const* value) { return set("q", value); }
    DkimSignature& domain(char const* value) { return set("d", value); }
    DkimSignature& algorithm(std::string value) { return set("a", std::move(value)); }
    DkimSignature& hash(std::string value) { return set("bh", std::move(value)); }
    DkimSignature& selector(std::string value) { return set("s", std::move(value)); }
    DkimSignature& timestamp(std::string value) { return set("t", std::move(value)); }
    DkimSignature& expiration(std::string value) { return set("x", std::move(value)); }
    DkimSignature& signature(std::string value) { return set("b", std::move(value)); }
    // true: r=y; false: no r tag
    DkimSignature& report(bool value);
    // replaces the signed names with the h= list in the text; over-signing lists one more
    // copy after every run of equal names. Throws when the text starts with no name.
    DkimSignature& headers(char const* data, std::size_t size, bool oversign);

    // v, a, b, bh, d and s present and at least one signed name
    virtual bool complete() const;
    // why a received signature cannot be verified (it did not parse strictly; what could
    // be read leniently is kept), or null
    char const* malformed() const { return malformed_; }
    void malformed(char const* reason) { malformed_ = reason; }
    // the field name, "DKIM-Signature"
    virtual Key const& key() const;
    // the value of the header line this signature was parsed from, or the shared empty value
    virtual Value const& original(Header const& header) const;

    // whether the signature holds for the object (verification, defined in
    // src/mail/dkim/verify.cpp, library pv_dkim)
    bool valid(Object const& object, Dns::DkimRecord const& record) const;
    bool valid(Object const& object, Dns::DkimRecords const& records) const;
    bool valid(Object const& object, OpenSSL::PublicKey const& key, bool strict) const;

    using Encodable::encode;
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;
    std::size_t encode(Filter::LineLength* result, Capabilities const& capabilities, bool persistent) const override;
    std::size_t encode(Filter::WordWrap* result, Capabilities const& capabilities, bool persistent) const override;

protected:
    // stores the tag; a new name joins the end of the order
    DkimSignature& set(char const* name, std::string value);

private:
    std::vector<std::string> order_;
    std::map<std::string, std::string> tags_;
    DkimHeaderFields headers_;
    std::vector<std::string> copied_;
    std::string auid_;
    char const* malformed_ = nullptr;
};

// Every DKIM-Signature of an object, in header order. One that does not parse strictly
// stays in the list, read leniently and marked malformed: it is a permerror, not absent.
class DkimSignatures {
public:
    explicit DkimSignatures(Object const& object);
    virtual ~DkimSignatures() = default;
    std::size_t size() const { return signatures_.size(); }
    DkimSignature const& operator[](std::size_t index) const { return *signatures_[index]; }

private:
    std::vector<std::unique_ptr<DkimSignature>> signatures_;
};

// An identifier with the signing domain it must lie in.
class Auid {
public:
    Auid(std::string auid, std::string domain) : auid_(std::move(auid)), domain_(std::move(domain)) {}
    explicit Auid(DkimSignature const& signature) : Auid(signature.auid(), signature.domain()) {}
    virtual ~Auid() = default;
    std::string const& auid() const { return auid_; }
    std::string const& domain() const { return domain_; }

private:
    std::string auid_;
    std::string domain_;
};

} // namespace Tavolen::Mime

namespace Tavolen::Filter {

// Writes the next stage's input with every occurrence of a search text replaced by a
// replacement text: leftmost first, never overlapping, also across chunks. The bytes that
// may begin an occurrence at the end of a chunk are held back until the next chunk
// decides; the destructor writes a held-back partial match unchanged. Both texts are
// borrowed and must outlive the stage.
class Replace : public Filter {
public:
    Replace(Result* next, char const* search, char const* replacement);
    Replace(Replace const&) = delete;
    Replace& operator=(Replace const&) = delete;
    ~Replace() override;
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;

private:
    char const* search_;
    char const* replacement_;
    std::size_t searchLength_;
    std::size_t replacementLength_;
    // how far the search text is matched by the last bytes received
    std::size_t matched_ = 0;
    // for each matched length, the longest proper prefix of the search text that is
    // also a suffix of that much of it: where a broken match goes on
    std::vector<std::size_t> fallback_;
};

} // namespace Tavolen::Filter
