#include "web/auth/ldapcodec.h"
#include <string.h>
#include <cstdio>
#include <cstring>

namespace Tavolen::Auth::Ldap {

namespace {

// Reads the parts of a BER message from a flat copy of the input's start.
class Reader {
public:
    Reader(unsigned char const* data, std::size_t size, std::size_t offset, std::string& error)
        : data_(data), size_(size), offset_(offset), error_(error) {}

    std::size_t offset() const { return offset_; }

    Parse tag(unsigned char expected) {
        if (offset_ >= size_) return end("unexpected end while parsing tag");
        unsigned char found = data_[offset_];
        if (found != expected) {
            error_ = "unexpected tag " + std::to_string(found) + ", expected " + std::to_string(expected);
            return Parse::malformed;
        }
        ++offset_;
        return Parse::parsed;
    }

    // a definite length: one octet, or 0x80 + n (1 to 4) and n octets
    Parse length(std::size_t& value) {
        if (offset_ >= size_) return end("unexpected end while parsing length");
        unsigned char first = data_[offset_++];
        if (first < 0x80) {
            value = first;
            return Parse::parsed;
        }
        std::size_t count = first & 0x7f;
        if (count == 0 || count > 4) {
            error_ = "only up to 4 bytes supported";
            return Parse::malformed;
        }
        return number(count, value, "unexpected end while parsing length");
    }

    // an INTEGER or ENUMERATED of 1 to 4 content octets, read without sign
    Parse integer(unsigned char tagValue, std::uint32_t& value) {
        Parse result = tag(tagValue);
        if (result != Parse::parsed) return result;
        std::size_t count = 0;
        if ((result = length(count)) != Parse::parsed) return result;
        if (count == 0 || count > 4) {
            error_ = "only up to 4 bytes supported";
            return Parse::malformed;
        }
        std::size_t read = 0;
        result = number(count, read, "unexpected end while parsing int");
        value = std::uint32_t(read);
        return result;
    }

private:
    Parse number(std::size_t count, std::size_t& value, char const* text) {
        if (size_ - offset_ < count) return end(text);
        value = 0;
        for (std::size_t i = 0; i < count; ++i) value = (value << 8) | data_[offset_++];
        return Parse::parsed;
    }

    Parse end(char const* text) {
        error_ = text;
        return Parse::incomplete;
    }

    unsigned char const* data_;
    std::size_t size_;
    std::size_t offset_;
    std::string& error_;
};

} // namespace

// --- encoding

AsnLength::AsnLength(std::size_t value) : value_(value), size_(1) {
    for (std::size_t rest = value; value > 127 && rest; rest >>= 8) ++size_;
}

void AsnLength::encode(std::string& out) const {
    if (size_ == 1) {
        out.push_back(char(value_));
        return;
    }
    out.push_back(char(0x80 + (size_ - 1)));
    for (std::size_t i = size_ - 1; i > 0; --i) out.push_back(char((value_ >> (8 * (i - 1))) & 0xff));
}

void AsnInt::encode(std::string& out) const {
    std::uint32_t value = value_.value();
    char const octets[] = {0x02, 0x04, char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.append(octets, sizeof octets);
}

void AsnString::encode(std::string& out) const {
    tag_.encode(out);
    length_.encode(out);
    out.append(value_.bytes());
}

std::string DistinguishedName::escape(std::string const& value) {
    std::string out;
    out.reserve(value.size() + 8);
    for (std::size_t i = 0; i < value.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7f) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "\\%02x", c);
            out += hex;
            continue;
        }
        bool special = std::strchr(",+\"\\<>;", c) != nullptr;
        if (i == 0 && (c == '#' || c == ' ')) special = true;
        if (i + 1 == value.size() && c == ' ') special = true;
        if (special) out.push_back('\\');
        out.push_back(char(c));
    }
    return out;
}

DistinguishedName::DistinguishedName(std::string const& user, std::string const& base)
    : text_("uid=" + escape(user)) {
    if (!base.empty()) text_ += "," + base;
}

Encoded::~Encoded() {
    if (!bytes_.empty()) ::explicit_bzero(bytes_.data(), bytes_.size());
}

BindRequest::BindRequest(DistinguishedName const& name, std::string const& password) {
    AsnString dn(AsnTag(0x04), AsnStringVal(name.text()));
    AsnString simple(AsnTag(0x80), AsnStringVal(password));
    AsnLength bind(AsnInt::size + dn.size() + simple.size());
    AsnLength message(AsnInt::size + 1 + bind.size() + bind.value());
    bytes_.reserve(1 + message.size() + message.value());
    AsnTag(0x30).encode(bytes_);
    message.encode(bytes_);
    AsnInt(AsnIntVal(1)).encode(bytes_);
    AsnTag(0x60).encode(bytes_);
    bind.encode(bytes_);
    AsnInt(AsnIntVal(3)).encode(bytes_);
    dn.encode(bytes_);
    simple.encode(bytes_);
}

UnbindRequest::UnbindRequest() {
    AsnTag(0x30).encode(bytes_);
    AsnLength(AsnInt::size + 2).encode(bytes_);
    AsnInt(AsnIntVal(2)).encode(bytes_);
    AsnTag(0x42).encode(bytes_);
    AsnLength(0).encode(bytes_);
}

// --- decoding

Parse MessageHeader::parse(unsigned char const* data, std::size_t size, std::size_t& offset, std::string& error) {
    Reader reader(data, size, offset, error);
    std::size_t length = 0;
    Parse result = reader.tag(0x30);
    if (result == Parse::parsed) result = reader.length(length);
    if (result != Parse::parsed) return result;
    total_ = reader.offset() - offset + length;
    if ((result = reader.integer(0x02, id_)) != Parse::parsed) return result;
    offset = reader.offset();
    return Parse::parsed;
}

Parse BindResponse::parse(unsigned char const* data, std::size_t size) {
    error_.clear();
    std::size_t offset = 0;
    Parse result = header_.parse(data, size, offset, error_);
    if (result != Parse::parsed) return result;
    if (header_.id() != 1) {
        error_ = "answer to message " + std::to_string(header_.id()) + ", not to the bind";
        return Parse::malformed;
    }
    Reader reader(data, size, offset, error_);
    std::size_t length = 0;
    if ((result = reader.tag(0x61)) != Parse::parsed || (result = reader.length(length)) != Parse::parsed) return result;
    std::size_t end = reader.offset() + length;
    if ((result = reader.integer(0x0a, result_)) != Parse::parsed) return result;
    // the result code lies inside the response, and the response inside the message
    if (reader.offset() > end || end > header_.total()) {
        error_ = "lengths that do not nest";
        return Parse::malformed;
    }
    return Parse::parsed;
}

} // namespace Tavolen::Auth::Ldap
