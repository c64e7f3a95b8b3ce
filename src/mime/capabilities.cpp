#include "mime/capabilities.h"
#include "mime/filter/sinks.h"
#include "mime/filter/text.h"

namespace Tavolen::Mime {

Capabilities const& Capabilities::standard() {
    static Capabilities const instance(false, Filter::BufferSize(998, 78));
    return instance;
}

Capabilities const& Capabilities::utf8() {
    static Capabilities const instance(true, Filter::BufferSize(998, 78));
    return instance;
}

bool Capabilities::compatible(int kind) const {
    if (eightbit_) return true;
    return kind == QuotedPrintableKind || kind == Base64Kind || kind == SevenBitKind;
}

std::size_t Encodable::encode(Filter::LineLength* result, Capabilities const& capabilities, bool persistent) const {
    return encode(static_cast<Filter::Result*>(result), capabilities, persistent);
}

std::size_t Encodable::encode(Filter::WordWrap* result, Capabilities const& capabilities, bool persistent) const {
    return encode(static_cast<Filter::LineLength*>(result), capabilities, persistent);
}

bool Encodable::encodable(Capabilities const&) const {
    return true;
}

std::string Encodable::str(bool utf8) const {
    std::string text;
    Filter::String sink(&text);
    encode(&sink, utf8 ? Capabilities::utf8() : Capabilities::standard(), true);
    return text;
}

} // namespace Tavolen::Mime
