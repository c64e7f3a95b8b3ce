/*
 * Produces the exact bytes that DKIM and ARC signatures cover, and the hashes and signatures over
 * them. Header lines go one by one through CanonicalizedHeader, bodies as a stream through
 * Filter::CanonicalizeBody, both in simple or relaxed form. BodyHashes keeps canonical bodies and
 * hashes so that several signatures of a message share them, and PartialSignature signs finished
 * text with a DkimKey. The relaxed header filter and the body filter keep their state in members,
 * so the result does not depend on how the input is cut into chunks.
 */
#include "mail/dkim/canonical.h"
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <strings.h>
#include "mime/header.h"
#include "mime/object.h"
#include "openssl/crypto/base64.h"
#include "openssl/library/exception.h"
#include "openssl/library/functions.h"
#include "openssl/crypto/signature.h"

namespace Tavolen::Mime {

namespace {

// CR and LF count as blanks, which is how a folded header line becomes one line in relaxed form.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// "simple" → true, "relaxed" → false
bool simpleWord(char const* text, std::size_t size) {
    if (size == 6 && strncasecmp(text, "simple", 6) == 0) return true;
    if (size == 7 && strncasecmp(text, "relaxed", 7) == 0) return false;
    throw std::runtime_error("unsupported canonicalization algorithm");
}

} // namespace

std::string digest(char const* name, void const* data, std::size_t size) {
    using namespace OpenSSL;
    evp_md_st const* md = EVP_get_digestbyname(name);
    if (!md) throw OpenSSL::Exception("unknown digest");
    evp_md_ctx_st* context = EVP_MD_CTX_new();
    if (!context) throw OpenSSL::Exception(ERR_get_error());
    // 64 bytes is the largest digest OpenSSL produces, that of SHA-512.
    unsigned char buffer[64];
    unsigned int length = 0;
    bool good = EVP_DigestInit_ex(context, md, nullptr) == 1 && EVP_DigestUpdate(context, data, size) == 1 &&
                EVP_DigestFinal_ex(context, buffer, &length) == 1;
    // Freed before the check, so the throwing path does not leak the context.
    EVP_MD_CTX_free(context);
    if (!good) throw OpenSSL::Exception(ERR_get_error());
    // The result is raw bytes that may contain zeros, hence the explicit length.
    return std::string(reinterpret_cast<char*>(buffer), length);
}

// Missing or empty text means simple for both parts. A single word sets the header only: "relaxed"
// gives relaxed/simple. With a slash both words must be valid, so "relaxed/" throws.
Canonicalization::Canonicalization(char const* text) : header_(true), body_(true) {
    if (!text || !*text) return;
    char const* slash = std::strchr(text, '/');
    if (!slash) {
        header_ = simpleWord(text, std::strlen(text));
        return;
    }
    header_ = simpleWord(text, std::size_t(slash - text));
    body_ = simpleWord(slash + 1, std::strlen(slash + 1));
}

char const* Canonicalization::text() const {
    if (header_) return body_ ? "simple/simple" : "simple/relaxed";
    return body_ ? "relaxed/simple" : "relaxed/relaxed";
}

Algorithm::Algorithm(char const* name) {
    if (!name || !*name) throw std::runtime_error("digest algorithm not set");
    if (strcasecmp(name, "rsa-sha256") == 0) type_ = RsaSha256;
    else if (strcasecmp(name, "rsa-sha1") == 0) type_ = RsaSha1;
    else if (strcasecmp(name, "rsa-sha512") == 0) type_ = RsaSha512;
    else throw std::runtime_error("unsupported digest algorithm");
}

char const* Algorithm::digest() const {
    switch (type_) {
    case RsaSha1: return "sha1";
    case RsaSha256: return "sha256";
    case RsaSha512: return "sha512";
    }
    throw std::runtime_error("invalid body hash canonicalization algorithm");
}

std::size_t Algorithm::digestLength() const {
    switch (type_) {
    case RsaSha1: return 20;
    case RsaSha256: return 32;
    case RsaSha512: return 64;
    }
    return 0;
}

// The private key goes to the base as a const reference and is not moved out of the source; only
// the names are.
DkimKey::DkimKey(DkimKey&& that)
    : OpenSSL::PrivateKey(static_cast<OpenSSL::PrivateKey const&>(that)),
      domain_(std::move(that.domain_)),
      selector_(std::move(that.selector_)),
      algorithm_(std::move(that.algorithm_)),
      report_(that.report_) {}

DkimKey::DkimKey(Dns::Hostname domain, char const* selector, char const* key, char const* algorithm, bool report)
    : OpenSSL::PrivateKey(key ? key : "", key ? std::strlen(key) : 0),
      domain_(std::move(domain)),
      selector_(selector ? selector : ""),
      algorithm_(algorithm ? algorithm : ""),
      report_(report) {
    // size() counts bytes, so a 1024-bit key gives 128 * 8 and is accepted.
    if (OpenSSL::Rsa(*this).size() * 8 < 1024) throw OpenSSL::Exception("RSA key shorter than 1024 bits");
    // only the exact words select SHA-1 ("SHA1" in capitals signs with SHA-256)
    algorithm_ = (algorithm_ == "sha1" || algorithm_ == "rsa-sha1")
                     ? "rsa-sha1"
                     : "rsa-sha256";
    // a key that cannot sign is refused here rather than at the first message
    OpenSSL::Signature test(*this, "X", 1, algorithm_ == "rsa-sha1" ? "sha1" : "sha256");
}

// State 0 copies the name in lower case up to the colon, 1 skips blanks after it, 2 copies text
// and 3 remembers a run of blanks. The run is written as one blank only when more text follows, so
// trailing blanks and the line end vanish: "Subject:  Hi \t there \r\n" becomes "subject:Hi
// there".
std::size_t CanonicalizedHeader::Relaxed::append(char const* data, std::size_t size, bool) {
    for (std::size_t i = 0; i < size; ++i) {
        char c = data[i];
        switch (state_) {
        case 0:
            output_->push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
            if (c == ':') state_ = 1;
            break;
        case 1:
            if (isSpace(c)) break;
            output_->push_back(c);
            state_ = 2;
            break;
        case 2:
            if (isSpace(c)) state_ = 3;
            else output_->push_back(c);
            break;
        default:
            if (isSpace(c)) break;
            output_->push_back(' ');
            output_->push_back(c);
            state_ = 2;
            break;
        }
    }
    return size;
}

// The name is recorded with the text, so names() matches the signed order. The separator goes
// before every line but the first, which leaves no line end after the last; signers add CR LF and
// their own line themselves.
void CanonicalizedHeader::add(Line const& line) {
    names_.names().push_back(line.key().str());
    if (count_++ != 0) text_.append("\r\n");
    if (simple_) {
        std::string encoded;
        Filter::String sink(&encoded);
        line.encode(&sink, capabilities_, true);
        // the writer ends the line; the canonical text joins lines by CR LF itself
        if (encoded.size() >= 2 && encoded.compare(encoded.size() - 2, 2, "\r\n") == 0)
            encoded.resize(encoded.size() - 2);
        text_ += encoded;
    } else {
        // A new filter for each line, so that its state starts at the name again.
        Relaxed relaxed(&text_);
        line.encode(&relaxed, capabilities_, true);
    }
}

CanonicalizedBody::CanonicalizedBody(Capabilities const& capabilities, Body const& body, bool simple) {
    // The filter writes the closing line end in its destructor, so memory_ is complete only when
    // this constructor returns.
    Filter::CanonicalizeBody chain(&memory_, simple);
    body.encode(&chain, capabilities, true);
}

BodyHash::BodyHash(CanonicalizedBody const& body, Algorithm const& algorithm, std::size_t length) {
    std::string const& bytes = body.bytes();
    // A length past the end takes the whole body: 500 for a body of 120 bytes hashes 120.
    std::size_t size = length > bytes.size() ? bytes.size() : length;
    hash_ = OpenSSL::Base64::encode(digest(algorithm.digest(), bytes.data(), size));
}

// Each form is built at its first use and then kept, so the returned reference lasts as long as
// this object.
CanonicalizedBody const& BodyHashes::canonical(bool simple) {
    auto& form = forms_[simple ? 1 : 0];
    if (!form) form = std::make_unique<CanonicalizedBody>(capabilities_, body_, simple);
    return *form;
}

std::string const& BodyHashes::hash(bool simple, Algorithm const& algorithm, std::size_t length) {
    CanonicalizedBody const& form = canonical(simple);
    // every length past the end is the whole body
    if (length > form.size()) length = std::string::npos;
    // The length is normalized before it becomes part of the key: for a body of 120 bytes, lengths
    // 500 and 900 share one entry and one hash.
    auto key = std::make_tuple(simple, int(algorithm.type()), length);
    auto found = hashes_.find(key);
    if (found == hashes_.end()) found = hashes_.emplace(key, BodyHash(form, algorithm, length).str()).first;
    return found->second;
}

// Cuts the base64 text into blank-separated pieces so that the field can be folded. A 2048-bit RSA
// key gives 344 characters, which with a first piece of 72 become 72, 74, 74, 74 and 50. A first
// of 0 means 74.
PartialSignature::PartialSignature(DkimKey const& key, std::string const& data, std::size_t first) {
    Algorithm algorithm(key.algorithm().c_str());
    OpenSSL::Signature signature(key, data.data(), data.size(), algorithm.digest());
    std::string text = OpenSSL::Base64::encode(signature.signature());
    std::size_t pos = 0, piece = first ? first : 74;
    while (pos < text.size()) {
        if (pos > 0) signature_.push_back(' ');
        // append stops at the end of the text, so the last piece may be shorter.
        signature_.append(text, pos, piece);
        pos += piece;
        piece = 74;
    }
}

} // namespace Tavolen::Mime

namespace Tavolen::Filter {

namespace {

// 0: any other byte, 1: blank or tab, 2: CR, 3: LF
struct BodyClasses {
    unsigned char of[256] = {};
    // Vertical tab and form feed stay plain bytes in a body, unlike in isSpace for headers.
    BodyClasses() {
        of[static_cast<unsigned char>(' ')] = 1;
        of[static_cast<unsigned char>('\t')] = 1;
        of[static_cast<unsigned char>('\r')] = 2;
        of[static_cast<unsigned char>('\n')] = 3;
    }
};

BodyClasses const classes;

} // namespace

// Writes the held line ends behind the first used bytes, leaves room for that many more and
// returns the new fill. With 5000 held, two blocks of 2048 are passed on and the last 904 stay in
// the buffer, so 1808 is returned.
std::size_t CanonicalizeBody::newlines(std::size_t used, std::size_t room) {
    // a long run of empty lines goes out in blocks, so the buffer stays small
    while (held_ > 0) {
        std::size_t count = std::min(held_, std::size_t(2048));
        if (buffer_.size() < used + 2 * count + room) buffer_.resize(used + 2 * count + room);
        char* out = buffer_.data() + used;
        for (std::size_t k = 0; k < count; ++k) {
            out[2 * k] = '\r';
            out[2 * k + 1] = '\n';
        }
        used += 2 * count;
        held_ -= count;
        if (held_ > 0) {
            next_->append(buffer_.data(), used, false);
            used = 0;
        }
    }
    return used;
}

// Line ends are only counted in held_ and written when text follows, which drops empty lines at
// the end of the body. Relaxed "a \t b \r\n\r\n" gives "a b" here, and the destructor adds the one
// line end.
std::size_t CanonicalizeBody::process(char const* data, std::size_t size, bool) {
    if (size == 0) return 0;
    // each byte writes at most one byte, a blank before it one more
    std::size_t const room = size + 1;
    if (buffer_.size() < room) buffer_.resize(room);
    std::size_t used = 0;
    unsigned char const* in = reinterpret_cast<unsigned char const*>(data);
    unsigned char const* const end = in + size;
    unsigned char const* const of = classes.of;
    bool const relaxed = !simple_;
    while (in < end) {
        unsigned c = of[*in];
        if (c == 0 || (c == 1 && !relaxed)) {
            if (held_ > 0) used = newlines(used, std::size_t(end - in) + 1);
            // Taken only now, because newlines() may have resized the buffer and moved it.
            char* out = buffer_.data() + used;
            char* const start = out;
            if (blank_) {
                *out++ = ' ';
                blank_ = false;
            }
            // the rest of the line's plain bytes, single blanks between words included
            *out++ = char(*in++);
            while (in < end) {
                unsigned d = of[*in];
                if (d == 0 || (d == 1 && !relaxed)) {
                    *out++ = char(*in++);
                } else if (relaxed && *in == ' ' && in + 1 < end && of[in[1]] == 0) {
                    *out++ = ' ';
                    *out++ = char(in[1]);
                    in += 2;
                } else {
                    // A tab, a run of blanks, a line end or a blank at the end of the chunk goes
                    // back to the outer loop, which keeps its state for the next call.
                    break;
                }
            }
            used += std::size_t(out - start);
            seen_ = true;
            cr_ = false;
        } else if (c == 1) {
            // Reached in relaxed form only. The blank stays pending, so a run becomes one blank
            // before text and nothing before a line end.
            blank_ = true;
            cr_ = false;
            ++in;
        } else if (c == 2) {
            blank_ = false;
            ++held_;
            cr_ = true;
            ++in;
        } else {
            blank_ = false;
            // The LF of a CR LF was already counted with its CR, also when the two arrive in
            // separate calls. A lone CR or a lone LF counts as a line end of its own and goes out
            // as CR LF.
            if (!cr_) ++held_;
            cr_ = false;
            ++in;
        }
    }
    return used ? next_->append(buffer_.data(), used, false) : 0;
}

CanonicalizeBody::~CanonicalizeBody() {
    try {
        // Simple form ends even an empty body with CR LF, while relaxed form leaves a body without
        // text empty. Line ends still held are dropped. The next filter has to outlive this one,
        // and an exception must not leave a destructor.
        if (simple_ || seen_) next_->append("\r\n", 2, true);
    } catch (...) {
    }
}

} // namespace Tavolen::Filter
