#pragma once
// What DKIM hashes and signs: the canonical forms of header lines and of a body, the
// signing algorithms, the signing key, the body hash and the base64 signature cut into
// pieces for folding.
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include "dns/names/hostname.h"
#include "mime/signature.h"
#include "mime/capabilities.h"
#include "mime/filter/sinks.h"
#include "mime/filter/text.h"
#include "openssl/crypto/keys.h"

namespace Tavolen::Mime {

class Body;
class Line;

// The c= pair: simple or relaxed for the header and for the body.
class Canonicalization {
public:
    // relaxed header, simple body
    Canonicalization() = default;
    Canonicalization(bool headerSimple, bool bodySimple) : header_(headerSimple), body_(bodySimple) {}
    // a c= value or a configured text; null or empty gives simple/simple; throws
    // std::runtime_error "unsupported canonicalization algorithm"
    explicit Canonicalization(char const* text);
    virtual ~Canonicalization() = default;

    bool headerSimple() const { return header_; }
    bool bodySimple() const { return body_; }
    // "simple/simple", "simple/relaxed", "relaxed/simple" or "relaxed/relaxed"
    char const* text() const;

private:
    bool header_ = false;
    bool body_ = true;
};

// The a= algorithm and its digest.
class Algorithm {
public:
    enum Type { RsaSha1 = 0, RsaSha256 = 1, RsaSha512 = 2 };
    // throws "digest algorithm not set" or "unsupported digest algorithm"
    explicit Algorithm(char const* name);
    explicit Algorithm(Type type) : type_(type) {}
    virtual ~Algorithm() = default;

    Type type() const { return type_; }
    // "sha1", "sha256" or "sha512"
    char const* digest() const;
    std::size_t digestLength() const;

private:
    Type type_;
};

// An RSA signing key of at least 1024 bits with its domain, selector, algorithm and
// report flag. Problems throw OpenSSL::Exception; no text of the key goes into one.
class DkimKey : public OpenSSL::PrivateKey {
public:
    // the key as PEM text or its bare base64 body; algorithm "sha1" or "rsa-sha1" signs
    // with rsa-sha1, anything else (null included) with rsa-sha256
    DkimKey(Dns::Hostname domain, char const* selector, char const* key, char const* algorithm, bool report);
    DkimKey(DkimKey const& that) = default;
    // takes the other's domain, selector and algorithm; the library key is shared (one
    // more reference, which the moved-from object drops when it goes)
    DkimKey(DkimKey&& that);
    ~DkimKey() override = default;

    Dns::Hostname const& domain() const { return domain_; }
    std::string const& selector() const { return selector_; }
    std::string const& algorithm() const { return algorithm_; }
    // another algorithm name, as a published key record asks for it
    void algorithm(std::string value) { algorithm_ = std::move(value); }
    bool report() const { return report_; }

private:
    Dns::Hostname domain_;
    std::string selector_;
    std::string algorithm_;
    bool report_;
};

// The canonical text of a list of header lines, joined by CR LF (none after the last).
class CanonicalizedHeader {
public:
    // relaxed header rules for one line fed in any number of pieces
    class Relaxed : public Filter::Result {
    public:
        explicit Relaxed(std::string* output) : output_(output) {}
        using Result::append;
        std::size_t append(char const* data, std::size_t size, bool persistent) override;

    private:
        int state_ = 0;
        std::string* output_;
    };

    CanonicalizedHeader(Capabilities const& capabilities, bool simple)
        : capabilities_(capabilities), simple_(simple) {}
    virtual ~CanonicalizedHeader() = default;

    void add(Line const& line);

    std::string const& text() const { return text_; }
    DkimHeaderFields const& names() const { return names_; }
    std::size_t count() const { return count_; }

private:
    Capabilities capabilities_;
    std::string text_;
    bool simple_;
    DkimHeaderFields names_;
    std::size_t count_ = 0;
};

// The canonical bytes of a body.
class CanonicalizedBody {
public:
    CanonicalizedBody(Capabilities const& capabilities, Body const& body, bool simple);
    virtual ~CanonicalizedBody() = default;
    // joined once, then kept
    std::string const& bytes() const { return memory_.buffer(); }
    std::size_t size() const { return memory_.size(); }

private:
    Filter::Memory memory_;
};

// The bh= value: standard base64 of the digest of the first length canonical bytes (all
// of them for npos; never more than there are; none for 0).
class BodyHash {
public:
    BodyHash(CanonicalizedBody const& body, Algorithm const& algorithm, std::size_t length = std::string::npos);
    virtual ~BodyHash() = default;
    std::string const& str() const { return hash_; }

private:
    std::string hash_;
};

// The body hashes of one message: each canonical form is made once and each (form,
// algorithm, length) hashed once, however many signatures ask. The body must outlive it
// and stay unchanged.
class BodyHashes {
public:
    explicit BodyHashes(Body const& body, Capabilities const& capabilities = Capabilities::utf8())
        : body_(body), capabilities_(capabilities) {}
    virtual ~BodyHashes() = default;
    BodyHashes(BodyHashes const&) = delete;
    BodyHashes& operator=(BodyHashes const&) = delete;

    CanonicalizedBody const& canonical(bool simple);
    // as BodyHash
    std::string const& hash(bool simple, Algorithm const& algorithm, std::size_t length = std::string::npos);
    Body const& body() const { return body_; }

private:
    Body const& body_;
    Capabilities capabilities_;
    std::unique_ptr<CanonicalizedBody> forms_[2];
    std::map<std::tuple<bool, int, std::size_t>, std::string> hashes_;
};

// The b= value: the base64 RSA signature of the data, cut into a first piece of the given
// size and pieces of 74, joined by one blank.
class PartialSignature {
public:
    PartialSignature(DkimKey const& key, std::string const& data, std::size_t first);
    virtual ~PartialSignature() = default;
    std::string const& str() const { return signature_; }

private:
    std::string signature_;
};

// a digest of the data by the library's name ("sha1", "sha256", "sha512")
std::string digest(char const* name, void const* data, std::size_t size);

} // namespace Tavolen::Mime

namespace Tavolen::Filter {

// The canonical body in one pass: every line end (CR LF, a bare CR or LF) becomes CR LF,
// empty lines at the end go, and one CR LF ends the text: always for a simple body, for
// a relaxed one only when it is not empty. Relaxed also turns each run of blanks and
// tabs inside a line into one blank and drops a run at the end of a line. Written when
// it is destroyed: the line ends held back at the end never are.
class CanonicalizeBody : public Filter {
public:
    CanonicalizeBody(Result* next, bool simple) : Filter(next), simple_(simple) {}
    ~CanonicalizeBody() override;
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;

private:
    // writes the held line ends into the buffer from position used on; the new end
    std::size_t newlines(std::size_t used, std::size_t room);

    bool simple_;
    // a run of blanks waits for the next byte of its line
    bool blank_ = false;
    // the last byte was a CR: an LF after it ends no further line
    bool cr_ = false;
    // something was written
    bool seen_ = false;
    // line ends held back until a byte of a later line comes
    std::size_t held_ = 0;
    std::string buffer_;
};

} // namespace Tavolen::Filter
