#include "mime/fields.h"
#include <cctype>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <strings.h>
#include "mime/header.h"
#include "mime/object.h"

namespace Tavolen::Mime {

namespace {

bool equalText(char const* data, std::size_t size, char const* text) {
    return size == std::strlen(text) && strncasecmp(data, text, size) == 0;
}

inline bool isSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

} // namespace

ContentType::Type::Type(char const* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size && isSpace(data[i])) ++i;
    if (i == size) throw std::runtime_error("no maintype in content-type");
    main_ = data + i;
    for (; i < size; ++i) {
        char c = data[i];
        if (c == ';') {
            ++i;
            break;
        }
        auto b = static_cast<unsigned char>(c);
        if (c == '/') {
            if (sub_) throw std::runtime_error("only one slash can be used in a content-type");
            sub_ = data + i + 1;
        } else if (b >= 0x80 || isSpace(c) || b < 0x20 || b == 0x7F) {
            throw std::runtime_error("invalid content-type");
        }
        ++length_;
    }
    size_ = i;
    if (length_ == 0 || main_[0] == '/') throw std::runtime_error("no maintype in content-type");
    if (!sub_ || sub_ == main_ + length_) throw std::runtime_error("no subtype in content-type");
}

bool ContentType::Type::main(char const* text) const {
    return equalText(main_, std::size_t(sub_ - 1 - main_), text);
}

bool ContentType::Type::sub(char const* text) const {
    return equalText(sub_, std::size_t(main_ + length_ - sub_), text);
}

bool ContentType::Type::equals(char const* text) const {
    return equalText(main_, length_, text);
}

bool ContentType::Type::equals(std::string const& text) const {
    return text.size() == length_ && strncasecmp(main_, text.data(), length_) == 0;
}

ContentType::ContentType(char const* data, std::size_t size, bool strict)
    : type_(data, size), params_(data + type_.size(), size - type_.size(), true) {
    if (strict && multipart() && !params_.parameter("boundary"))
        throw std::runtime_error("boundary missing for content-type: " + std::string(data, size));
}

bool ContentType::applicationZip() const {
    return type_.equals("application/zip") || type_.equals("application/x-zip-compressed");
}

char const* ContentType::defaultName() const {
    struct Row {
        char const* main;
        char const* sub;
        char const* name;
    };
    static constexpr Row rows[] = {
        {"text", "html", "index.html"},          {"text", "plain", "index.txt"},
        {"image", "gif", "image.gif"},           {"image", "jpg", "image.jpg"},
        {"image", "jpeg", "image.jpg"},          {"image", "png", "image.png"},
        {"image", "svg+xml", "image.svg"},       {"video", "avi", "video.avi"},
        {"video", "mp4", "video.mp4"},           {"application", "x-zip-compressed", "compressed.zip"},
        {"application", "zip", "compressed.zip"}, {"application", "gzip", "compressed.gz"},
    };
    for (auto const& row : rows)
        if (type_.main(row.main) && type_.sub(row.sub)) return row.name;
    return nullptr;
}

std::size_t ContentType::encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const {
    std::size_t total = result->append(type_.data(), type_.length(), persistent);
    return total + params_.encode(result, capabilities, persistent);
}

std::size_t ContentType::encode(Filter::LineLength* result, Capabilities const& capabilities, bool persistent) const {
    Filter::WordWrap wrap(capabilities, result);
    std::size_t total = wrap.process(type_.data(), type_.length(), persistent);
    total += params_.encode(static_cast<Filter::LineLength*>(&wrap), capabilities, persistent);
    return total + wrap.flush();
}

ContentDisposition::Setting::Setting(char const* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size && isSpace(data[i])) ++i;
    text_ = data + i;
    // every byte up to the ";" belongs to the type (trailing blanks included: callers
    // compare "attachment " and "attachment" as different)
    for (; i < size; ++i) {
        if (data[i] == ';') {
            ++i;
            break;
        }
        ++length_;
    }
    size_ = i;
    if (length_ == 0) throw std::runtime_error("no content-disposition value");
}

ContentDisposition::ContentDisposition(char const* data, std::size_t size)
    : setting_(data, size), params_(data + setting_.size(), size - setting_.size(), true) {}

std::size_t ContentDisposition::encode(Filter::Result* result, Capabilities const& capabilities,
                                       bool persistent) const {
    std::size_t total = result->append(setting_.data(), setting_.length(), persistent);
    return total + params_.encode(result, capabilities, persistent);
}

std::size_t ContentDisposition::encode(Filter::LineLength* result, Capabilities const& capabilities,
                                       bool persistent) const {
    Filter::WordWrap wrap(capabilities, result);
    std::size_t total = wrap.process(setting_.data(), setting_.length(), persistent);
    total += params_.encode(static_cast<Filter::LineLength*>(&wrap), capabilities, persistent);
    return total + wrap.flush();
}

ContentTransferEncoding::ContentTransferEncoding(Object const& object) : kind_(extract(object.header())) {}
ContentTransferEncoding::ContentTransferEncoding(Header const& header) : kind_(extract(header)) {}
ContentTransferEncoding::ContentTransferEncoding(Header const* header)
    : kind_(header ? extract(*header) : SevenBit) {}

bool ContentTransferEncoding::equals(char const* data, std::size_t size, char const* name, std::size_t length) {
    if (size < length || strncasecmp(data, name, length) != 0) return false;
    for (std::size_t i = length; i < size; ++i)
        if (!isSpace(data[i])) return false;
    return true;
}

namespace {

// the kind named by the text, or -1
int encodingKind(char const* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size && isSpace(data[i])) ++i;
    static constexpr char const* names[] = {"quoted-printable", "base64", "8bit", "7bit", "binary"};
    for (int kind = 0; kind < 5; ++kind)
        if (ContentTransferEncoding::equals(data + i, size - i, names[kind], std::strlen(names[kind]))) return kind;
    return -1;
}

} // namespace

ContentTransferEncoding::Kind ContentTransferEncoding::parse(char const* data, std::size_t size) {
    int kind = encodingKind(data, size);
    if (kind < 0) throw std::runtime_error("unknown transfer encoding");
    return Kind(kind);
}

ContentTransferEncoding::Kind ContentTransferEncoding::extract(Header const& header) {
    // most parts name none: no exception for those
    Value const& value = header.get("content-transfer-encoding");
    int kind = encodingKind(value.data(), value.size());
    return kind < 0 ? SevenBit : Kind(kind);
}

bool ContentTransferEncoding::privateLabel(Header const& header) {
    Value const& value = header.get("content-transfer-encoding");
    char const* data = value.data();
    std::size_t size = value.size(), i = 0;
    while (i < size && isSpace(data[i])) ++i;
    return size - i > 2 && strncasecmp(data + i, "x-", 2) == 0 && encodingKind(data, size) < 0;
}

char const* ContentTransferEncoding::name() const {
    static constexpr char const* names[] = {"quoted-printable", "base64", "8bit", "7bit", "binary"};
    return kind_ >= 0 && kind_ <= 4 ? names[kind_] : "unknown";
}

std::size_t ContentTransferEncoding::encode(Filter::Result* result, Capabilities const&, bool persistent) const {
    char const* text = name();
    return result->append(text, std::strlen(text), persistent);
}

RandomBoundary::RandomBoundary() {
    static constexpr char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    thread_local std::mt19937 generator(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()));
    std::uniform_int_distribution<int> pick(0, 61);
    value_.reserve(48);
    for (int i = 0; i < 48; ++i) value_ += alphabet[pick(generator)];
}

} // namespace Tavolen::Mime
