/*
 * Builds the identifier and date values of a message and tests text for 8-bit bytes. The
 * constructors do the work and store finished text, so the encode methods only pass it on; the
 * cid: form of a Content-ID is the exception, made when first asked for.
 */
#include "mime/values.h"
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include "base/toolbox/uniquekey.h"
#include "mime/filter/text.h"
#include "openssl/crypto/base64.h"

namespace Tavolen::Mime {

ContentID::ContentID(char const* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size && std::isspace(static_cast<unsigned char>(data[i]))) ++i;
    auto fail = [&] { return std::runtime_error("Invalid content-id: " + std::string(data, size)); };
    if (i == size || data[i] != '<') throw fail();
    // The first ">" ends the value, and both brackets are kept: " <a@b> x" is stored as "<a@b>".
    auto const* end = static_cast<char const*>(std::memchr(data + i, '>', size - i));
    if (!end) throw fail();
    value_.assign(data + i, end + 1);
}

std::string const& ContentID::url() const {
    if (url_.empty()) {
        // Drops one bracket at each end, so "<a@b>" gives "cid:a@b". The prefix keeps url_ from
        // being empty once made, which lets an empty url_ mean not yet made.
        std::size_t skip = value_.size() >= 2 ? 1 : 0;
        url_ = "cid:" + value_.substr(skip, value_.size() - 2 * skip);
    }
    return url_;
}

ContentID::ContentID(std::uint64_t seed) {
    std::mt19937 random(static_cast<std::uint32_t>(seed));
    unsigned char bytes[24];
    for (int i = 0; i < 6; ++i) {
        std::uint32_t draw = random();
        // Bytes are taken from the low end of each draw by shifting, so the identifier does not
        // depend on the machine's byte order. The 24 bytes make 32 base64 characters without
        // padding.
        for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<unsigned char>(draw >> (8 * b));
    }
    value_ = "<" + OpenSSL::Base64::encode(bytes, sizeof bytes) + ">";
    if (value_.size() > 19) value_[19] = '@';
}

std::size_t ContentID::encode(Filter::Result* result, Capabilities const&, bool persistent) const {
    return result->append(value_.data(), value_.size(), persistent);
}

std::size_t ContentID::encode(Filter::LineLength* result, Capabilities const& capabilities, bool persistent) const {
    Filter::WordWrap wrap(capabilities, result);
    std::size_t total = wrap.process(value_.data(), value_.size(), persistent);
    return total + wrap.flush();
}

char const* const DateTime::months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Indexed by tm_wday, where 0 is Sunday, so the order must stay.
char const* const DateTime::days[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

DateTime::DateTime(std::time_t seconds) {
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    int written = std::snprintf(buffer_, sizeof buffer_, "%s, %02d %s %04d %02d:%02d:%02d +0000",
                                days[parts.tm_wday % 7], parts.tm_mday, months[parts.tm_mon % 12],
                                parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    // snprintf returns the length it wanted to write, which can exceed the buffer, so it is capped
    // at 99. For 0 seconds the text is "Thu, 01 Jan 1970 00:00:00 +0000", 31 characters.
    length_ = written < 0 ? 0 : std::min<std::size_t>(std::size_t(written), sizeof buffer_ - 1);
}

std::size_t DateTime::encode(Filter::Result* result, Capabilities const&, bool persistent) const {
    return result->append(buffer_, length_, persistent);
}

RandomID::RandomID() : RandomID(Toolbox::UniqueKey().str()) {}

// With a hyphenated UUID, index 19 falls on the third hyphen, so no digit is lost; with 32 plain
// digits the "@" replaces one.
RandomID::RandomID(std::string const& key) : value_("<" + key + ">") {
    if (value_.size() > 19) value_[19] = '@';
}

// Reads up to the terminating NUL or the first byte from 0x80 up; a null text counts as not 8-bit.
Bits::Bits(char const* text) {
    if (!text) return;
    for (; *text; ++text) {
        if (static_cast<unsigned char>(*text) >= 0x80) {
            eightbit_ = true;
            return;
        }
    }
}

} // namespace Tavolen::Mime
