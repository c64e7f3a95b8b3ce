#include "email/message/address.h"
#include <cstring>
#include <new>
#include <stdexcept>
#include <strings.h>
#include "mime/filter/headerwords.h"

namespace Email {

namespace {

bool nonascii(char const* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        if (static_cast<unsigned char>(data[i]) >= 0x80) return true;
    return false;
}

bool differs(char const* a, char const* b) {
    if (!a || !b) return a != b;
    return std::strcmp(a, b) != 0 && strcasecmp(a, b) != 0;
}

// the domain as a host name: a literal keeps its brackets, a name its two forms
Tavolen::Dns::Hostname hostnameOf(Tavolen::Mime::Address const& address) {
    std::string const& text = address.unicodeDomain();
    if (text.empty()) return Tavolen::Dns::Hostname();
    return Tavolen::Dns::Hostname(text.c_str(), false);
}

} // namespace

StrictAddress::StrictAddress(char const* text, std::size_t size)
    : address_(text, size, true), domain_(hostnameOf(address_)) {}

LooseAddress::LooseAddress(char const* text, std::size_t size) {
    char const* at = nullptr;
    for (std::size_t i = size; i > 0; --i) {
        if (text[i - 1] == '@') {
            at = text + i - 1;
            break;
        }
    }
    if (!at) throw std::runtime_error("address must contain '@' character");
    if (at == text) throw std::runtime_error("missing local part");
    local_.assign(text, at);
    std::string host(at + 1, text + size);
    // a zero byte would end the name early: such a text is no host name
    if (host.find('\0') != std::string::npos) throw std::runtime_error("invalid or empty hostname");
    hostname_ = Tavolen::Dns::Hostname(host.c_str(), false);
    if (!hostname_.unicode() || !*hostname_.unicode()) throw std::runtime_error("invalid or empty hostname");
    international_ = differs(hostname_.unicode(), hostname_.ascii()) || nonascii(local_.data(), local_.size());
    utf8_ = local_ + "@" + hostname_.unicode();
    if (!international_) return;
    if (nonascii(local_.data(), local_.size())) {
        Tavolen::Filter::EncodedMimeWord word(local_.data(), local_.size(), SIZE_MAX / 2,
                                              Tavolen::Filter::MimeHeaderEncoding::Text);
        ascii_ = word.text();
    } else {
        ascii_ = local_;
    }
    ascii_ += "@";
    ascii_ += hostname_.ascii();
}

JsonAddress::JsonAddress(Tavolen::JSON::Value const& value, bool strict) : value_(value) {
    if (value_.type() != fjson_type_string) return;
    char const* text = value_.c_str();
    std::size_t size = std::strlen(text);
    // a zero byte inside the text would cut the address short ("u@a\u0000x@b" is no
    // address at "a"): in either mode it is no address
    if (size != value_.size()) return;
    if (strict) {
        try {
            address_ = &strict_.emplace(text, size);
        } catch (std::bad_alloc const&) {
            throw;
        } catch (std::exception const&) {
            return;
        }
    } else {
        address_ = &loose_.emplace(text, size);
    }
    if (address_->international() && differs(address_->utf8().c_str(), text))
        value_ = Tavolen::JSON::Value(address_->utf8());
}

bool JsonAddress::international() const {
    if (value_.type() == fjson_type_null) return false;
    if (address_) return address_->international();
    char const* text = value_.c_str();
    return text && nonascii(text, std::strlen(text));
}

} // namespace Email
