#pragma once
// A message held in memory as a tree of objects: a header and a body, a multipart body
// cut into preamble, parts (objects of their own) and epilogue. Everything points into
// the parsed text, which the caller keeps alive and unchanged.
#include <functional>
#include <initializer_list>
#include <string>
#include <memory>
#include <vector>
#include <optional>
#include "mime/fields.h"
#include "mime/filter/codecs.h"
#include "mime/filter/text.h"
#include "mime/header.h"

namespace Tavolen::Dns {
class Context;
class Hostname;
}

namespace Tavolen::Mime {

class Object;
class Separator;
class DkimKey;
class Canonicalization;
class AuthenticationResults;
class ArcSignatures;
class ArcPublicKeys;

// How deep multipart bodies are cut: a multipart body below this depth keeps its whole
// text as preamble, so a hostile nesting costs no stack and loses nothing.
constexpr int maximumDepth = 64;

// What the parse of one message made so far, against the bounds of mime/limits.h.
struct Tally {
    std::size_t parts = 0;
    std::size_t fields = 0;
};

// One delimiter search in a multipart text.
class Part {
public:
    // the next delimiter line: the delimiter text at the start of a line, "--" when it
    // closes, blanks, then the line end or the end of the text; throws ParseError
    // "Didn't find a next boundary" with skip() = size
    Part(Separator const& separator, char const* data, std::size_t size);
    // the whole text, no delimiter after it (the last part of an unterminated body)
    Part(char const* data, std::size_t size);
    virtual ~Part() = default;
    char const* start() const { return start_; }
    // the bytes before the delimiter: the part's content
    std::size_t length() const { return length_; }
    // through the end of the delimiter line
    std::size_t consumed() const { return consumed_; }
    bool closing() const { return closing_; }

private:
    char const* start_;
    std::size_t length_ = 0;
    std::size_t consumed_ = 0;
    bool closing_ = false;
};

// "--" and the boundary of a multipart header.
class Separator {
public:
    explicit Separator(Header const& header);
    virtual ~Separator() = default;
    std::string const& text() const { return text_; }

private:
    std::string text_;
};

// One delimiter line as it stood, line end included; empty for objects made otherwise.
class Boundary : public String {
public:
    Boundary() = default;
    explicit Boundary(Part const& part)
        : String(part.start() + part.length(), part.consumed() - part.length()) {}
    // a CR LF line holding the separator, in opening or closing form, with blanks
    bool operator==(Separator const& separator) const;
    bool closing() const;
    // the line as it stood when its form fits, else in the closing form when last and
    // the opening form otherwise (without the blanks)
    std::size_t encode(Filter::Result* result, bool last, bool persistent) const;
};

class Preamble : public String, public Encodable {
public:
    Preamble(char const* data, std::size_t size) : String(data, size) {}
    explicit Preamble(Part const& part) : String(part.start(), part.length()), boundary_(part) {}
    Boundary const& boundary() const { return boundary_; }
    using String::str;
    using Encodable::str;
    using Encodable::encode;
    // the text, ended by CR LF (the added line end is not counted)
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;

private:
    Boundary boundary_;
};

class Epilogue : public String, public Encodable {
public:
    Epilogue(char const* data, std::size_t size) : String(data, size) {}
    using String::str;
    using Encodable::str;
    using Encodable::encode;
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;
};

Preamble const& empty_preamble();
Epilogue const& empty_epilogue();

// Converts a body from one transfer encoding to another as it is written.
class Translator : public Filter::Filter {
public:
    // recode: a quoted-printable or base64 body is decoded and encoded again even when
    // both encodings are the same (its raw bytes or lines do not fit the hop); text: the
    // body is text, whose line ends quoted-printable keeps as line breaks
    // part: the body of a part of a multipart, whose delimiter's line end comes after the
    // encoding's own last line end
    Translator(ContentTransferEncoding const& from, ContentTransferEncoding const& to, Filter::Result* result,
               bool recode = false, bool text = false, bool part = false);
    ~Translator() override;

private:
    // The stages in the translator itself, each kind at most once in a chain: the
    // decoders in front, then the encoder, then the line end behind them. Declared from
    // the back to the front, so that they end front first: each stage's last output
    // reaches the stages behind it.
    bool staged_ = false;
    std::optional<Tavolen::Filter::ForceEnd> forceEnd_;
    std::optional<Tavolen::Filter::Append> append_;
    std::optional<Tavolen::Filter::NewlineConverter> newline_;
    std::optional<Tavolen::Filter::Split> split_;
    std::optional<Tavolen::Filter::QuotedPrintableEncode> quotedPrintableEncode_;
    std::optional<Tavolen::Filter::Base64Encode> base64Encode_;
    std::optional<Tavolen::Filter::QuotedPrintableDecode> quotedPrintableDecode_;
    std::optional<Tavolen::Filter::Base64Decode> base64Decode_;
    std::optional<Tavolen::Filter::Strip> strip_;
};

class BodyIterator {
public:
    using Queue = std::vector<std::shared_ptr<Object>>;
    explicit BodyIterator(Queue::const_iterator position) : position_(position) {}
    virtual ~BodyIterator() = default;
    Object& operator*() const { return **position_; }
    Object* operator->() const { return position_->get(); }
    BodyIterator& operator++() {
        ++position_;
        return *this;
    }
    bool operator==(BodyIterator const& other) const { return position_ == other.position_; }
    bool operator!=(BodyIterator const& other) const { return position_ != other.position_; }

private:
    Queue::const_iterator position_;
};

class Body : public String, public Encodable {
public:
    // cuts a multipart body (as the header says) into preamble, parts and epilogue;
    // count, when given, is what the whole message made so far (parts, header fields).
    // Throws TooComplex past the limit of parts (mime/limits.h).
    Body(Header const* header, char const* data, std::size_t size, int depth = 0, Tally* count = nullptr);
    using String::str;
    using Encodable::str;

    Body& preamble(char const* data, std::size_t size);
    Body& preamble(char const* text);
    Body& epilogue(char const* data, std::size_t size);
    Body& epilogue(char const* text);
    Preamble const& preamble() const { return preamble_ ? *preamble_ : empty_preamble(); }
    Epilogue const& epilogue() const { return epilogue_ ? *epilogue_ : empty_epilogue(); }
    bool hasPreamble() const { return preamble_ != nullptr; }
    bool hasEpilogue() const { return epilogue_ != nullptr; }

    Body& append(Object const& object);
    Body& append(Object&& object);
    Body& prepend(Object const& object);
    Body& prepend(Object&& object);
    Body& remove(std::function<bool(std::shared_ptr<Object> const&)> const& predicate);
    // the part itself, shared (not copied): pointers to it stay valid
    Body& append(std::shared_ptr<Object> part);
    Body& prepend(std::shared_ptr<Object> part);
    BodyIterator::Queue const& list() const { return parts_; }
    // swaps the raw text, its transfer state and the parts with another body; preamble
    // and epilogue stay where they are
    void exchange(Body& other);

    bool empty() const;
    BodyIterator begin() const { return BodyIterator(parts_.begin()); }
    BodyIterator end() const { return BodyIterator(parts_.end()); }
    std::size_t parts() const { return parts_.size(); }
    Header const* header() const { return header_; }
    ContentTransferEncoding const& encoding() const { return encoding_; }

    // writing for a hop, and the checks
    using Encodable::encode;
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;
    // the same for the body of a part of a multipart (part): a delimiter line follows
    // it, so a re-encoded text's own last line end is not taken for the delimiter's
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent, bool part) const;
    bool encodable(Capabilities const& capabilities) const override;
    // the data decoded from its transfer encoding
    std::size_t decode(Filter::Result* result) const;
    bool eightbit() const;
    bool sevenbit() const { return !eightbit(); }
    bool valid() const;
    // single-part and written in another transfer encoding than it is held in (or
    // decoded and encoded again in the same one)
    bool translated() const;
    // a multipart body whose text held no delimiter: written back as it stood
    bool bare() const { return bare_ && parts_.empty(); }

protected:
    friend class Object;
    Body(Header const* header, Body const& other);
    Body(Header const* header, Body&& other);

    Header const* header_;
    std::shared_ptr<Preamble> preamble_;
    std::shared_ptr<Epilogue> epilogue_;
    BodyIterator::Queue parts_;
    ContentTransferEncoding encoding_;
    // the last part of a body that ended without a closing delimiter, while it is last
    Object const* open_ = nullptr;
    // a quoted-printable or base64 body re-encoded in its own encoding
    bool recode_ = false;
    // parsed as a multipart whose text had no delimiter (kept whole as preamble)
    bool bare_ = false;
    // the body of a part of a multipart: its last line end is the next delimiter's
    bool part_ = false;

private:
    // whether a delimiter line follows the part at the index when written
    bool part_ended(std::size_t index) const;
};

class Object : public Encodable {
public:
    class ExtHeader : public Header {
    public:
        struct Open {};
        ExtHeader() = default;
        // a header without lines that was parsed from no text (an empty part)
        explicit ExtHeader(Open) : open_(true) {}
        // throws FatalError "Empty header" for an empty text, TooComplex past the limit
        // of fields (mime/limits.h). A line without a colon ends the header section: it
        // and what follows are the body.
        ExtHeader(char const* data, std::size_t size);
        explicit ExtHeader(char const* text);
        // bytes of the header section, a skipped "From " line and the closing empty line
        // included
        std::size_t consumed() const { return consumed_; }
        // parsed, and ended without an empty line
        bool open() const { return open_; }

    private:
        friend class Object;
        std::size_t consumed_ = 0;
        bool open_ = false;
    };

    class ExtBody : public Body {
    public:
        using Body::Body;
        // a single-part body over the bytes (kept as a pointer) in the given encoding
        ExtBody& assign(char const* data, std::size_t size, ContentTransferEncoding const& encoding);
    };

    // an entity without header lines and with an empty body
    Object();
    explicit Object(char const* text);
    Object(char const* data, std::size_t size);
    Object(Part const& part, int depth, Tally* count = nullptr);
    explicit Object(Body const& body);
    explicit Object(Body&& body);
    Object(Object const& that);
    Object(Object&& that);

    ExtHeader& header() { return header_; }
    ExtHeader const& header() const { return header_; }
    ExtBody& body() { return body_; }
    ExtBody const& body() const { return body_; }
    Boundary const& boundary() const { return boundary_; }

    using Encodable::encode;
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;
    // the same as a part of a multipart (see Body::encode)
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent, bool part) const;
    // whether the object goes to the hop as it stands: no NUL byte in its header, a body
    // that fits
    bool encodable(Capabilities const& capabilities) const override;
    // makes the object travel under the capabilities; false when it cannot: it carries
    // a DKIM signature (and is left unchanged) and a body or a header that would have to
    // change (8-bit text or a line past the limit in a header, its own or a part's), or a part that does not fit cannot be
    // converted (8-bit bytes in a preamble, an epilogue or a multipart without delimiters,
    // a NUL byte in a header or outside the parts, a part under a private encoding such
    // as x-uuencode whose bytes do not fit: relabelled, readers would lose the file)
    bool fix(Capabilities const& capabilities);
    // whether every header, its own and its parts', goes to the hop as it stands (none is
    // re-encoded or folded again: a signed header or body would no longer verify)
    bool intact(Capabilities const& capabilities) const;
    // sets a transfer encoding every single part can travel in on a 7-bit hop
    void repair();
    // the same for the parts that cannot travel unchanged under the capabilities (8-bit
    // bytes for a 7-bit hop whatever their label, lines past the hop's limit): a 7bit or
    // 8bit part becomes quoted-printable or base64, whichever its bytes make shorter, a
    // binary part base64, a quoted-printable or base64 part is encoded again in its own
    // encoding; a part labelled with an unknown encoding counts as 7bit or 8bit, but for
    // a private one ("x-uuencode"), which stays as it is
    void repair(Capabilities const& capabilities);

    // DKIM: puts a new signature of the key on top, signing the default header names
    // and the extra ones, after removing earlier signatures of the key; false (and the
    // object unchanged) when the signature cannot be made. Defined in mail/dkim.
    bool sign(Capabilities const& capabilities, DkimKey const& key, std::initializer_list<char const*> const& extra,
              long expiry, bool oversign, Canonicalization const& canonicalization);
    bool sign(Capabilities const& capabilities, DkimKey const& key, long expiry, bool oversign,
              Canonicalization const& canonicalization);
    bool sign(Capabilities const& capabilities, DkimKey const& key, std::vector<std::string> const& extra,
              long expiry, bool oversign, Canonicalization const& canonicalization);
    bool sign(Capabilities const& capabilities, DkimKey const& key, std::vector<char const*> const& extra,
              long expiry, bool oversign, Canonicalization const& canonicalization);
    // removes the signatures of the domain and selector (both compared ignoring case)
    void unsign(Dns::Hostname const& domain, std::string const& selector);
    void unsign(DkimKey const& key);

    // ARC: puts a new set on top (ARC-Seal, ARC-Message-Signature, then
    // ARC-Authentication-Results), one instance above the chain, with the chain's
    // validation as cv=. True when the set was added; false (and the object unchanged)
    // otherwise, also for a chain that already holds the most sets allowed. Defined in
    // mail/dkim. Nothing escapes.
    // - with an authentication service id: seals the topmost Authentication-Results field
    //   of that id (compared with case); false, without any lookup, when there is none.
    //   Whoever wrote that field is not checked: a receiving server must remove incoming
    //   fields that carry its own id before it adds its own. Fetches the chain's keys
    //   through a blocking DNS context of its own (worker threads only).
    bool resign(Capabilities const& capabilities, DkimKey const& key, std::string const& servid, long expiry,
                bool oversign);
    // - with the given results, fetching the chain's keys through the blocking context
    bool resign(Dns::Context& context, Capabilities const& capabilities, DkimKey const& key,
                AuthenticationResults const& results, long expiry, bool oversign);
    // - with the chain of this object and its keys, collected by the caller
    bool resign(Capabilities const& capabilities, ArcSignatures const& signatures, ArcPublicKeys const& keys,
                DkimKey const& key, AuthenticationResults const& results, long expiry, bool oversign);
    // removes the newest sets as long as their ARC-Authentication-Results carry one of
    // the ids (compared with case); a chain that does not parse stays as it is
    void unresign(std::vector<std::string> const& servids);

private:
    ExtHeader header_;
    ExtBody body_;
    Boundary boundary_;
};

} // namespace Tavolen::Mime
