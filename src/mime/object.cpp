#include "mime/object.h"
#include <cstring>
#include <string_view>
#include "mime/filter/codecs.h"
#include "mime/limits.h"
#include "mime/scan.h"

namespace Tavolen::Mime {

Part::Part(Separator const& separator, char const* data, std::size_t size) : start_(data) {
    // a delimiter is a whole line: the delimiter text at the start of a line, "--" when
    // it closes, blanks (transport padding), then the line end or the end of the text
    std::string_view text(data, size);
    std::string const& delimiter = separator.text();
    std::size_t from = 0;
    for (;;) {
        std::size_t k = text.find(delimiter, from);
        if (k == std::string_view::npos) throw ParseError("Didn't find a next boundary", size);
        from = k + 1;
        if (k > 0 && data[k - 1] != '\n') continue;
        std::size_t i = k + delimiter.size();
        bool closing = size - i >= 2 && data[i] == '-' && data[i + 1] == '-';
        if (closing) i += 2;
        while (i < size && (data[i] == ' ' || data[i] == '\t')) ++i;
        if (i == size) consumed_ = i;
        else if (data[i] == '\n') consumed_ = i + 1;
        else if (data[i] == '\r' && (i + 1 == size || data[i + 1] == '\n')) consumed_ = std::min(size, i + 2);
        else continue;
        length_ = k;
        closing_ = closing;
        return;
    }
}

Part::Part(char const* data, std::size_t size) : start_(data), length_(size), consumed_(size) {}

Separator::Separator(Header const& header) {
    Value const& value = header.get("content-type");
    ContentType type(value.data(), value.size(), true);
    text_ = "--" + type.params().get("boundary");
}

namespace {
// the delimiter text, "--" when closing and blanks of a delimiter line: the offset of
// its line end, 0 when the line does not start with the separator
std::size_t delimiterEnd(char const* data, std::size_t size, Separator const& separator, bool* closing) {
    std::string const& text = separator.text();
    if (size < text.size() || std::memcmp(data, text.data(), text.size()) != 0) return 0;
    std::size_t i = text.size();
    *closing = size - i >= 2 && data[i] == '-' && data[i + 1] == '-';
    if (*closing) i += 2;
    while (i < size && (data[i] == ' ' || data[i] == '\t')) ++i;
    return i;
}
} // namespace

bool Boundary::operator==(Separator const& separator) const {
    bool closing = false;
    std::size_t end = delimiterEnd(data_, size_, separator, &closing);
    return end > 0 && size_ - end == 2 && data_[end] == '\r' && data_[end + 1] == '\n';
}

bool Boundary::closing() const {
    // the line holds the delimiter text and its dashes, then blanks and the line end
    std::size_t end = size_;
    while (end > 0 && (data_[end - 1] == '\r' || data_[end - 1] == '\n' || data_[end - 1] == ' ' || data_[end - 1] == '\t'))
        --end;
    return end >= 2 && data_[end - 1] == '-' && data_[end - 2] == '-';
}

std::size_t Boundary::encode(Filter::Result* result, bool last, bool persistent) const {
    bool closing = this->closing();
    if (last == closing) return result->append(data_, size_, persistent);
    // the other form: the delimiter text without dashes and padding, then its line end
    std::size_t end = size_;
    while (end > 0 && (data_[end - 1] == '\r' || data_[end - 1] == '\n' || data_[end - 1] == ' ' || data_[end - 1] == '\t'))
        --end;
    if (closing) end -= 2;
    std::size_t total = result->append(data_, end, persistent);
    return total + (last ? result->append("--\r\n", 4, true) : result->append("\r\n", 2, true));
}

namespace {
std::size_t encodeEnded(String const& text, Filter::Result* result, bool persistent) {
    if (text.size() == 0) return 0;
    Filter::ForceEnd end(result, "\r\n", 2);
    Filter::NewlineConverter crlf(&end, "\r\n", 2, 0);
    return crlf.process(text.data(), text.size(), persistent);
}
} // namespace

std::size_t Preamble::encode(Filter::Result* result, Capabilities const&, bool persistent) const {
    return encodeEnded(*this, result, persistent);
}

std::size_t Epilogue::encode(Filter::Result* result, Capabilities const&, bool persistent) const {
    return encodeEnded(*this, result, persistent);
}

namespace {
// whether text written as it stands fits the hop: 8-bit bytes only for an 8-bit hop, no
// line past its limit, no NUL byte for any hop
bool fits(char const* data, std::size_t size, Capabilities const& capabilities) {
    if (hasNul(data, size)) return false;
    if (!capabilities.eightbit() && hasEightBit(data, size)) return false;
    return !longLine(data, size, capabilities.linelimit().bytes);
}

// the encoding of a text by its bytes: quoted-printable (three bytes for each byte it
// escapes, line ends included, and a soft break per 75), which stays readable, unless
// it would be more than half as long again as base64 (four bytes per three, a line end
// per 76), as for text that is mostly 8-bit
ContentTransferEncoding::Kind shorterEncoding(char const* data, std::size_t size) {
    std::size_t escaped = 0;
    for (std::size_t i = 0; i < size; ++i) {
        auto c = static_cast<unsigned char>(data[i]);
        if ((c >= 0x20 && c < 0x7F && c != '=') || c == '\r') continue;
        ++escaped;
    }
    std::size_t qp = size + 2 * escaped;
    qp += qp / 75 * 3;
    std::size_t base64 = (size + 2) / 3 * 4;
    base64 += base64 / 76 * 2;
    return qp <= base64 / 2 * 3 ? ContentTransferEncoding::QuotedPrintable : ContentTransferEncoding::Base64;
}
} // namespace

Preamble const& empty_preamble() {
    static Preamble const empty(empty_string().data(), 0);
    return empty;
}

Epilogue const& empty_epilogue() {
    static Epilogue const empty(empty_string().data(), 0);
    return empty;
}

Translator::Translator(ContentTransferEncoding const& from, ContentTransferEncoding const& to, Filter::Result* result,
                       bool recode, bool text, bool part)
    : Filter::Filter(result) {
    using K = ContentTransferEncoding::Kind;
    // each stage writes into the one made before it; the last one made takes the input
    auto push = [&](Filter::Result& stage) {
        next_ = &stage;
        staged_ = true;
    };
    K source = from.kind(), target = to.kind();
    if (source == target && !(recode && (source == K::QuotedPrintable || source == K::Base64))) {
        push(forceEnd_.emplace(next_, "\r\n", 2));
        if (target != K::Binary) push(newline_.emplace(next_, "\r\n", 2, 0));
        return;
    }
    switch (target) {
    case K::Base64:
        push(append_.emplace(next_, "\r\n", 2));
        push(split_.emplace(next_, 76, "\r\n"));
        push(base64Encode_.emplace(next_));
        break;
    case K::QuotedPrintable:
        // in a part, a text's own last line break stays the text's: the delimiter's
        // line end follows it
        if (part && text) push(append_.emplace(next_, "\r\n", 2));
        else push(forceEnd_.emplace(next_, "\r\n", 2));
        push(quotedPrintableEncode_.emplace(next_, text));
        break;
    case K::EightBit:
    case K::SevenBit:
        push(forceEnd_.emplace(next_, "\r\n", 2));
        push(newline_.emplace(next_, "\r\n", 2, 0));
        break;
    default:
        break;
    }
    if (source == K::Base64) {
        push(base64Decode_.emplace(false, next_));
        push(strip_.emplace(next_, "\r\n\t "));
    } else if (source == K::QuotedPrintable) {
        push(quotedPrintableDecode_.emplace(next_));
    }
}

Translator::~Translator() {
    // a flush of the front first lets the quoted-printable encoder protect a trailing
    // blank; the stages then end front first (their order in the class)
    try {
        if (staged_) next_->flush();
    } catch (...) {
    }
}

Body::Body(Header const* header, char const* data, std::size_t size, int depth, Tally* count)
    : String(data, size), header_(header), encoding_(header) {
    if (!header || !header->multipart()) return;
    if (depth >= maximumDepth) {
        if (size > 0) preamble_ = std::make_shared<Preamble>(data, size);
        bare_ = true;
        return;
    }
    // the message's own header counts with the fields of its parts
    Tally whole{0, header->lines().size()};
    if (!count) count = &whole;
    std::size_t const most = limits().parts;
    std::size_t pos = 0;
    try {
        std::unique_ptr<Separator> separator;
        try {
            separator = std::make_unique<Separator>(*header);
        } catch (std::runtime_error const& e) {
            throw ParseError(e.what(), size);
        }
        Part first(*separator, data, size);
        preamble_ = std::make_shared<Preamble>(first);
        pos = first.consumed();
        if (first.closing()) {
            if (pos < size) epilogue_ = std::make_shared<Epilogue>(data + pos, size - pos);
            return;
        }
        for (;;) {
            if (++count->parts > most) throw TooComplex();
            std::unique_ptr<Part> part;
            try {
                part = std::make_unique<Part>(*separator, data + pos, size - pos);
            } catch (ParseError const&) {
                // no closing delimiter: the rest is the last part, and stays open when written
                parts_.push_back(std::make_shared<Object>(Part(data + pos, size - pos), depth + 1, count));
                open_ = parts_.back().get();
                return;
            }
            parts_.push_back(std::make_shared<Object>(*part, depth + 1, count));
            pos += part->consumed();
            if (part->closing()) {
                if (pos < size) epilogue_ = std::make_shared<Epilogue>(data + pos, size - pos);
                return;
            }
        }
    } catch (ParseError const&) {
        // no delimiter at all: the text is written back as it stood, without one
        if (!preamble_) bare_ = true;
        if (pos < size) {
            if (!preamble_) preamble_ = std::make_shared<Preamble>(data + pos, size - pos);
            else epilogue_ = std::make_shared<Epilogue>(data + pos, size - pos);
        }
    }
}

Body::Body(Header const* header, Body const& other)
    : String(other),
      Encodable(other),
      header_(header),
      preamble_(other.preamble_),
      epilogue_(other.epilogue_),
      parts_(other.parts_),
      encoding_(other.encoding_),
      open_(other.open_),
      recode_(other.recode_),
      bare_(other.bare_),
      part_(other.part_) {}

Body::Body(Header const* header, Body&& other)
    : String(other),
      Encodable(other),
      header_(header),
      preamble_(std::move(other.preamble_)),
      epilogue_(std::move(other.epilogue_)),
      parts_(std::move(other.parts_)),
      encoding_(other.encoding_),
      open_(other.open_),
      recode_(other.recode_),
      bare_(other.bare_),
      part_(other.part_) {
    other.parts_.clear();
    other.open_ = nullptr;
}

Body& Body::preamble(char const* data, std::size_t size) {
    preamble_ = std::make_shared<Preamble>(data, size);
    bare_ = false;
    return *this;
}

Body& Body::preamble(char const* text) {
    if (!text) {
        preamble_.reset();
        bare_ = false;
    } else {
        preamble(text, std::strlen(text));
    }
    return *this;
}

Body& Body::epilogue(char const* data, std::size_t size) {
    epilogue_ = std::make_shared<Epilogue>(data, size);
    return *this;
}

Body& Body::epilogue(char const* text) {
    if (!text) epilogue_.reset();
    else epilogue(text, std::strlen(text));
    return *this;
}

Body& Body::append(Object const& object) {
    parts_.push_back(std::make_shared<Object>(object));
    return *this;
}

Body& Body::append(Object&& object) {
    parts_.push_back(std::make_shared<Object>(std::move(object)));
    return *this;
}

Body& Body::prepend(Object const& object) {
    parts_.insert(parts_.begin(), std::make_shared<Object>(object));
    return *this;
}

Body& Body::prepend(Object&& object) {
    parts_.insert(parts_.begin(), std::make_shared<Object>(std::move(object)));
    return *this;
}

Body& Body::remove(std::function<bool(std::shared_ptr<Object> const&)> const& predicate) {
    parts_.erase(std::remove_if(parts_.begin(), parts_.end(), predicate), parts_.end());
    return *this;
}

Body& Body::append(std::shared_ptr<Object> part) {
    parts_.push_back(std::move(part));
    return *this;
}

Body& Body::prepend(std::shared_ptr<Object> part) {
    parts_.insert(parts_.begin(), std::move(part));
    return *this;
}

void Body::exchange(Body& other) {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(encoding_, other.encoding_);
    std::swap(parts_, other.parts_);
    std::swap(open_, other.open_);
    std::swap(recode_, other.recode_);
    std::swap(part_, other.part_);
}

bool Body::empty() const {
    return !preamble_ && !epilogue_ && parts_.empty() && size_ == 0;
}

bool Body::encodable(Capabilities const& capabilities) const {
    if (!header_ || !header_->multipart()) {
        auto kind = ContentTransferEncoding(header_).kind();
        if (!capabilities.compatible(kind)) return false;
        // a body written as it stands: its bytes decide, not its label (raw 8-bit
        // bytes or long lines under a quoted-printable or base64 label too)
        if (kind != encoding_.kind() || recode_) return true;
        return fits(data_, size_, capabilities);
    }
    if (preamble_ && !fits(preamble_->data(), preamble_->size(), capabilities)) return false;
    if (epilogue_ && !fits(epilogue_->data(), epilogue_->size(), capabilities)) return false;
    for (auto const& part : parts_)
        if (!part->encodable(capabilities)) return false;
    return true;
}

bool Body::eightbit() const {
    if (header_ && header_->multipart()) {
        if (preamble_ && hasEightBit(preamble_->data(), preamble_->size())) return true;
        if (epilogue_ && hasEightBit(epilogue_->data(), epilogue_->size())) return true;
        for (auto const& part : parts_)
            if (part->header().eightbit() || part->body().eightbit()) return true;
        return false;
    }
    auto kind = encoding_.kind();
    if (kind == ContentTransferEncoding::QuotedPrintable || kind == ContentTransferEncoding::Base64) return false;
    return hasEightBit(data_, size_);
}

bool Body::translated() const {
    if (header_ && header_->multipart()) return false;
    return recode_ || ContentTransferEncoding(header_).kind() != encoding_.kind();
}

bool Body::valid() const {
    Value const& value = header_ ? header_->get("content-type") : empty_value();
    bool multipart = false;
    try {
        ContentType type(value.data(), value.size(), false);
        multipart = type.multipart();
        if (multipart) ContentType(value.data(), value.size(), true);
    } catch (...) {
        if (multipart || !parts_.empty()) return false;
    }
    if (multipart) return true;
    return parts_.empty() && !epilogue_ && !preamble_;
}

std::size_t Body::encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const {
    return encode(result, capabilities, persistent, false);
}

std::size_t Body::encode(Filter::Result* result, Capabilities const& capabilities, bool persistent, bool part) const {
    if (!header_ || !header_->multipart()) {
        if (size_ == 0) return 0;
        Translator translator(encoding_, ContentTransferEncoding(header_), result, recode_,
                              !header_ || header_->text(), part);
        // in a parsed multipart the line end before the next delimiter is the
        // delimiter's: encoded, it would join the content (the encoding ends with a line
        // end of its own) (a bare line feed there may be the text's own, as our own
        // writer leaves it)
        std::size_t size = size_;
        if (part && part_ && translated() && size >= 2 && data_[size - 2] == '\r' && data_[size - 1] == '\n')
            size -= 2;
        return translator.process(data_, size, persistent);
    }
    // a multipart text without delimiters gets none (a closing one would end an outer
    // multipart of the same boundary, and change what a signature covers)
    if (bare()) return preamble_ ? preamble_->encode(result, capabilities, persistent) : 0;
    try {
        Separator separator(*header_);
        std::size_t total = 0;
        auto delimiter = [&](Boundary const& line, bool last) -> std::size_t {
            if (line == separator) return line.encode(result, last, persistent);
            std::size_t written = result->append(separator.text().data(), separator.text().size(), false);
            return written + (last ? result->append("--\r\n", 4, true) : result->append("\r\n", 2, true));
        };
        if (preamble_) total += preamble_->encode(result, capabilities, persistent);
        total += delimiter(preamble_ ? preamble_->boundary() : Boundary(), parts_.empty());
        for (std::size_t i = 0; i < parts_.size(); ++i) {
            Object const& part = *parts_[i];
            total += part.encode(result, capabilities, persistent, true);
            // a last part the message left open stays open, unless it was re-encoded
            if (part_ended(i)) total += delimiter(part.boundary(), i + 1 == parts_.size());
        }
        if (epilogue_) total += epilogue_->encode(result, capabilities, persistent);
        return total;
    } catch (...) {
        return 0;
    }
}

bool Body::part_ended(std::size_t index) const {
    Object const* part = parts_[index].get();
    if (part != open_ || index + 1 != parts_.size()) return true;
    return part->body().translated();
}

std::size_t Body::decode(Filter::Result* result) const {
    Translator translator(encoding_, ContentTransferEncoding(ContentTransferEncoding::Binary), result);
    return translator.process(data_, size_, false);
}

namespace {

// At most how many fields a header section holds: its lines that start with neither a
// blank (a continuation) nor a line end (the empty line that ends it), up to the bound.
std::size_t fieldsAtMost(char const* data, std::size_t size, std::size_t most) {
    std::size_t count = 0;
    char const* end = data + size;
    for (char const* line = data; line < end && count < most;) {
        if (*line == '\n' || (*line == '\r' && line + 1 < end && line[1] == '\n')) break;
        if (*line != ' ' && *line != '\t') ++count;
        auto const* lf = static_cast<char const*>(std::memchr(line, '\n', std::size_t(end - line)));
        if (!lf) break;
        line = lf + 1;
    }
    return count;
}

} // namespace

Object::ExtHeader::ExtHeader(char const* data, std::size_t size) {
    if (!data || size == 0) throw FatalError();
    std::size_t const most = limits().fields;
    // the lines in one allocation, with room for the few a sender adds (a signature,
    // a Message-ID)
    lines_.reserve(fieldsAtMost(data, size, most) + 2);
    std::size_t pos = 0;
    for (;;) {
        // the empty line that ends the section, found here rather than thrown by the line
        std::size_t left = size - pos;
        std::size_t empty = left == 0                                                 ? 0
                            : data[pos] == '\n'                                       ? 1
                            : left >= 2 && data[pos] == '\r' && data[pos + 1] == '\n' ? 2
                                                                                      : left + 1;
        if (empty <= left) {
            ending_ = String(data + pos, empty);
            open_ = empty == 0;
            pos += empty;
            break;
        }
        if (lines_.size() == most) throw TooComplex();
        try {
            lines_.emplace_back(data + pos, size - pos);
            pos += lines_.back().size();
        } catch (ParseError const& error) {
            // a mailbox's "From " line on top is passed over; any other line without a
            // colon ends the header: it and what follows are the body
            if (pos == 0 && left >= 5 && std::memcmp(data, "From ", 5) == 0) {
                pos += std::min(error.skip(), left);
                continue;
            }
            ending_ = String(data + pos, 0);
            open_ = true;
            break;
        } catch (EmptyLine const& line) {
            ending_ = String(data + pos, line.size());
            pos += line.size();
            break;
        }
    }
    consumed_ = pos;
}

Object::ExtHeader::ExtHeader(char const* text) : ExtHeader(text, text ? std::strlen(text) : 0) {}

Object::ExtBody& Object::ExtBody::assign(char const* data, std::size_t size, ContentTransferEncoding const& encoding) {
    data_ = data;
    size_ = size;
    encoding_ = encoding;
    parts_.clear();
    open_ = nullptr;
    recode_ = false;
    bare_ = false;
    // a body given anew ends where its text ends: no delimiter's line end in it
    part_ = false;
    preamble_.reset();
    epilogue_.reset();
    return *this;
}

Object::Object() : body_(&header_, "", 0) {}

Object::Object(char const* text) : Object(text, text ? std::strlen(text) : 0) {}

Object::Object(char const* data, std::size_t size)
    : header_(data, size), body_(&header_, data + header_.consumed(), size - header_.consumed()) {}

namespace {
// an empty part (two delimiter lines in a row) is an object without lines and body,
// written back as nothing
Object::ExtHeader partHeader(Part const& part) {
    if (part.length() == 0) return Object::ExtHeader(Object::ExtHeader::Open());
    return Object::ExtHeader(part.start(), part.length());
}
} // namespace

namespace {
// a part's header fields count against the bound of the whole message before its body
// is parsed
Header const* counted(Header const* header, Tally* count) {
    if (count && (count->fields += header->lines().size()) > limits().messageFields) throw TooComplex();
    return header;
}
} // namespace

Object::Object(Part const& part, int depth, Tally* count)
    : header_(partHeader(part)),
      body_(counted(&header_, count), part.start() + header_.consumed(), part.length() - header_.consumed(), depth,
            count),
      boundary_(part) {
    body_.part_ = true;
}

Object::Object(Body const& body) : body_(&header_, body) {}

Object::Object(Body&& body) : body_(&header_, std::move(body)) {}

Object::Object(Object const& that) : Encodable(that), header_(that.header_), body_(&header_, that.body_) {}

Object::Object(Object&& that) : Encodable(that), header_(that.header_), body_(&header_, std::move(that.body_)) {}

std::size_t Object::encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const {
    return encode(result, capabilities, persistent, false);
}

std::size_t Object::encode(Filter::Result* result, Capabilities const& capabilities, bool persistent,
                           bool part) const {
    std::size_t total = 0;
    if (header_.open() && !body_.translated()) {
        // the header ended without an empty line (a line without a colon, or the end of
        // the text): written the same way, so readers and signatures see the same body
        for (auto const& line : header_.lines()) total += line.encode(result, capabilities, persistent);
    } else {
        total += header_.encode(result, capabilities, persistent);
    }
    return total + body_.encode(result, capabilities, persistent, part);
}

bool Object::encodable(Capabilities const& capabilities) const {
    // no encoding takes a NUL byte out of a header field (the parts' own headers are
    // looked at by the body)
    for (auto const& line : header_.lines())
        if (hasNul(line.data(), line.size())) return false;
    return body_.encodable(capabilities);
}

bool Object::fix(Capabilities const& capabilities) {
    // a signed message goes as it stands or not at all: a header written again breaks
    // the signature as a body encoded again does
    if (header_.contains("dkim-signature")) return encodable(capabilities) && intact(capabilities);
    if (encodable(capabilities)) return true;
    repair(capabilities);
    return encodable(capabilities);
}

bool Object::intact(Capabilities const& capabilities) const {
    if (!header_.unchanged(capabilities)) return false;
    if (!header_.multipart()) return true;
    for (auto const& part : body_.parts_)
        if (!part->intact(capabilities)) return false;
    return true;
}

void Object::repair() {
    repair(Capabilities::standard());
}

void Object::repair(Capabilities const& capabilities) {
    if (header_.multipart()) {
        for (auto const& part : body_.parts_) part->repair(capabilities);
        return;
    }
    if (body_.encodable(capabilities)) return;
    // a label we do not know ("7-bit", "plain") reads as 7bit: its bytes are the content
    // and are encoded as those of a 7bit or 8bit part
    using K = ContentTransferEncoding::Kind;
    switch (ContentTransferEncoding(header_).kind()) {
    case K::SevenBit:
    case K::EightBit:
        // a private encoding's text relabelled would reach readers as that text, not as
        // what it encodes: the part does not fit and stays as it is
        if (ContentTransferEncoding::privateLabel(header_)) break;
        // NUL bytes make a part that is no text binary data: base64 keeps every byte
        if (!header_.text() && hasNul(body_.data(), body_.size())) {
            header_.set(ContentTransferEncoding(K::Base64));
            break;
        }
        header_.set(ContentTransferEncoding(shorterEncoding(body_.data(), body_.size())));
        break;
    case K::Binary:
        header_.set(ContentTransferEncoding(K::Base64));
        break;
    case K::QuotedPrintable:
    case K::Base64:
        body_.recode_ = true;
        break;
    }
}

} // namespace Tavolen::Mime
