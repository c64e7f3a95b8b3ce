#pragma once
// The Authentication-Results field: an authentication service id, an optional version
// and method results ("spf=pass smtp.mailfrom=..."), parsed strictly or leniently and
// written back; results can be added from the SPF, DKIM, ARC and DMARC statuses (those
// `add` members are defined in src/mail/dkim/authresults.cpp, library pv_dkim).
#include <string>
#include <vector>
#include "mime/signature.h"

namespace Tavolen::Dns {
class Context;
class SpfStatus;
}

namespace Tavolen::Mime {

class ArcStatus;
class DkimStatus;
class DmarcStatus;
class Header;
class Object;

class AuthenticationValue : public DkimToken {
public:
    AuthenticationValue(std::string& value, char const* data, std::size_t size);
};

class AuthenticationKeyword : public DkimToken {
public:
    AuthenticationKeyword(std::string& keyword, char const* data, std::size_t size);
};

// CFWS, ";", CFWS and "none"
class AuthenticationNoResult : public DkimToken {
public:
    AuthenticationNoResult(char const* data, std::size_t size);
    bool found() const { return found_; }

private:
    bool found_ = false;
};

// the bytes up to a stop character or NUL, comments and quoted strings counted whole
class Mess : public DkimToken {
public:
    Mess(char const* data, std::size_t size, char const* stops);
};

class AuthenticationProperty : public Encodable {
public:
    AuthenticationProperty(char const* data, std::size_t size);
    // the value read whole: an address, "@" and a domain, a domain, or a plain value
    AuthenticationProperty(std::string ptype, std::string property, std::string const& value);

    void parse(char const* data, std::size_t size, bool whole);

    std::string const& ptype() const { return ptype_; }
    std::string const& property() const { return property_; }
    std::string const& text() const { return text_; }
    int kind() const { return kind_; }
    // the comments in and after the property, written after its value
    std::string const& comment() const { return comment_; }
    std::uint64_t consumed() const { return consumed_; }

    using Encodable::encode;
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;

private:
    std::string ptype_;
    std::string property_;
    std::string value_;
    std::string localpart_;
    std::string domain_;
    std::string text_;
    std::string comment_;
    std::uint64_t consumed_ = 0;
    int kind_ = 0;
};

class AuthenticationResult : public Encodable {
public:
    AuthenticationResult(char const* data, std::size_t size, bool strict);
    AuthenticationResult(char const* method, char const* result);

    // the text of the first property "ptype.property" equal to the name ignoring case
    std::string const& operator[](char const* name) const;

    std::string const& method() const { return method_; }
    int version() const { return version_; }
    std::string const& result() const { return result_; }
    std::string const& reason() const { return reason_; }
    // the comments around the method and the result word, parentheses included
    // ("(p=reject)"), written back after the result word; empty when there were none
    std::string const& comment() const { return comment_; }
    // the comments around the reason's value, written after it
    std::string const& reasonComment() const { return reasonComment_; }
    std::vector<AuthenticationProperty> const& properties() const { return properties_; }
    std::uint64_t consumed() const { return consumed_; }

    AuthenticationResult& reason(std::string text) {
        reason_ = std::move(text);
        return *this;
    }
    AuthenticationResult& property(AuthenticationProperty property) {
        properties_.push_back(std::move(property));
        return *this;
    }

    using Encodable::encode;
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;

private:
    std::uint64_t consumed_ = 0;
    std::string method_;
    int version_ = 1;
    std::string result_;
    std::string reason_;
    std::string comment_;
    std::string reasonComment_;
    std::vector<AuthenticationProperty> properties_;
};

class AuthenticationResults : public HeaderField {
public:
    // the value without the field name; strict fails on any bad result
    AuthenticationResults(char const* data, std::size_t size, bool strict);

    std::string const& servid() const { return servid_; }
    int version() const { return version_; }
    // the comments after the id and version, written after them
    std::string const& comment() const { return comment_; }
    std::vector<AuthenticationResult> const& results() const { return results_; }

    AuthenticationResults& add(Dns::SpfStatus const& status);
    // header.d, header.i and header.b (the first characters of b=)
    AuthenticationResults& add(DkimStatus const& status);
    AuthenticationResults& add(DmarcStatus const& status);
    // "arc" with the chain word; the reason only for a failed chain
    AuthenticationResults& add(ArcStatus const& status);
    // verifies the signature (blocking lookup) and adds its result
    AuthenticationResults& add(Dns::Context& context, Object const& object, DkimSignature const& signature);
    // every signature, the body hashed once for all
    AuthenticationResults& add(Dns::Context& context, Object const& object, DkimSignatures const& signatures);
    AuthenticationResults& add(AuthenticationResult result) {
        results_.push_back(std::move(result));
        return *this;
    }

    using Encodable::encode;
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;
    std::size_t encode(Filter::LineLength* result, Capabilities const& capabilities, bool persistent) const override;
    std::size_t encode(Filter::WordWrap* result, Capabilities const& capabilities, bool persistent) const override;

private:
    std::string servid_;
    int version_ = 1;
    std::string comment_;
    std::vector<AuthenticationResult> results_;
};

// "none", "quarantine" or "reject" for a DMARC policy, null for none applied
char const* dmarcPolicy(int policy);

// header.b of a signature: the first eight characters of its b= value, folds left out
std::string signaturePrefix(DkimSignature const& signature);

// The Authentication-Results fields of a header with the given authserv-id (exact case).
class AuthenticationResultsList {
public:
    AuthenticationResultsList(Header const& header, std::string const& servid, bool strict);
    virtual ~AuthenticationResultsList() = default;
    std::size_t size() const { return fields_.size(); }
    AuthenticationResults const& operator[](std::size_t index) const { return fields_[index]; }
    std::vector<AuthenticationResults>::const_iterator begin() const { return fields_.begin(); }
    std::vector<AuthenticationResults>::const_iterator end() const { return fields_.end(); }

private:
    std::vector<AuthenticationResults> fields_;
};

} // namespace Tavolen::Mime
