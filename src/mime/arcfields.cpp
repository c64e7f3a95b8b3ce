// The ARC fields as values: the instance prefix, the two signature kinds as parsed, and
// ARC-Authentication-Results with its "i=N;" written before the results.
#include "mime/arcfields.h"
#include <stdexcept>
#include <string>
#include "mime/filter/text.h"
#include "mime/header.h"
#include "mime/tokens.h"

namespace Tavolen::Mime {

namespace {

// Returns how many bytes of leading white space and comments there are, so a caller can add it to
// its index unconditionally.
std::size_t cfws(char const* data, std::size_t size) {
    return Whitespace(data, size, true).size();
}

// the i= tag like std::stoi: std::out_of_range without the tag
int instanceOf(DkimSignature const& signature) {
    return std::stoi(signature.tags().at("i"));
}

bool hasTags(DkimSignature const& signature, std::initializer_list<char const*> names) {
    for (char const* name : names)
        if (!signature.tags().count(name)) return false;
    return true;
}

// the results written once and read back strictly, as the new set carries them
AuthenticationResults reparsed(AuthenticationResults const& results) {
    // The constructor runs in strict mode, so results whose written text would not parse cleanly
    // throw here, before a set can carry them.
    std::string text = results.str(true);
    return AuthenticationResults(text.data(), text.size(), true);
}

} // namespace

// Reads the prefix one token at a time, with blanks and comments allowed between tokens. For
// "i=12; mx" the keyword ends at 1, the "=" is at 1, the number covers 2 and 3, the ";" is at 4,
// and consumed() gives 5, where the results begin.
ArcAuthenticationInstance::ArcAuthenticationInstance(char const* data, std::size_t size) {
    if (!data) size = 0;
    std::size_t i = cfws(data, size);
    std::string keyword;
    i += AuthenticationKeyword(keyword, data + i, size - i).size();
    if (keyword != "i") throw std::runtime_error("Arc-Authentication-Results header does not start with i");
    i += cfws(data + i, size - i);
    if (i >= size || data[i] != '=') throw std::runtime_error("missing =");
    ++i;
    i += cfws(data + i, size - i);
    // An absent number fails in AuthenticationKeyword with std::runtime_error; a word without
    // digits gets past it and fails in std::stoi with std::invalid_argument.
    std::string number;
    i += AuthenticationKeyword(number, data + i, size - i).size();
    instance_ = std::stoi(number);
    i += cfws(data + i, size - i);
    if (i >= size || data[i] != ';') throw std::runtime_error("missing ;");
    consumed_ = i + 1;
}

ArcSealSignature::ArcSealSignature(char const* data, std::size_t size, bool strict)
    : DkimSignature(data, size, strict, true) {
    // The tags exist only once the base constructor has parsed them. This read does not depend on
    // strict, so a value without i= throws even in lenient mode.
    instance_ = instanceOf(*this);
    // The virtual call reaches this class's complete(), since the base part is already built; made
    // from the base constructor it would not.
    if (strict && !complete()) throw std::runtime_error("header is incomplete");
}

bool ArcSealSignature::complete() const {
    // t= is optional
    return hasTags(*this, {"i", "a", "b", "cv", "d", "s"});
}

Key const& ArcSealSignature::key() const {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The number is the length of the name and must change with it.
    static Key const key("ARC-Seal", 8);
    return key;
}

ArcMessageSignature::ArcMessageSignature(char const* data, std::size_t size, bool strict)
    : DkimSignature(data, size, strict, true) {
    instance_ = instanceOf(*this);
    if (strict && !complete()) throw std::runtime_error("header is incomplete");
}

bool ArcMessageSignature::complete() const {
    // Tests that the tags are present, not what they hold, except that the h= list must name at
    // least one field.
    return hasTags(*this, {"i", "a", "b", "bh", "d", "s"}) && !headers().empty();
}

Key const& ArcMessageSignature::key() const {
    static Key const key("ARC-Message-Signature", 21);
    return key;
}

Value const& ArcMessageSignature::original(Header const& header) const {
    for (auto const& line : header.lines()) {
        if (!line.key().equals(key())) continue;
        try {
            // Each candidate is parsed strictly and compared by its whole tag map, so layout
            // differences that parsing removes do not matter. A line that fails to parse is passed
            // over and the search goes on.
            ArcMessageSignature parsed(line.value().data(), line.value().size(), true);
            if (parsed.tags() == tags()) return line.value();
        } catch (std::exception const&) {
        }
    }
    return empty_value();
}

// The prefix part is built from a number, not from text, so consumed() stays 0 here.
ArcAuthenticationResults::ArcAuthenticationResults(int instance, AuthenticationResults const& results)
    : ArcAuthenticationInstance(instance), AuthenticationResults(reparsed(results)) {}

std::size_t ArcAuthenticationResults::encode(Filter::Result* result, Capabilities const& capabilities,
                                             bool persistent) const {
    // The digits live in a local string that is gone on return, so they are appended as not
    // persistent, unlike the two literals. No space follows the ";": instance 2 with id
    // mx.example.org starts "i=2;mx.example.org".
    std::string number = std::to_string(instance_);
    std::size_t total = result->append("i=", 2, true);
    total += result->append(number.data(), number.size(), false);
    total += result->append(";", 1, true);
    return total + AuthenticationResults::encode(result, capabilities, persistent);
}

std::size_t ArcAuthenticationResults::encode(Filter::WordWrap* result, Capabilities const& capabilities,
                                             bool persistent) const {
    std::string number = std::to_string(instance_);
    std::size_t total = result->append("i=", 2, true);
    total += result->append(number.data(), number.size(), false);
    total += result->append(";", 1, true);
    // the results' own word-wrapping form, which writes through their plain form
    return total + AuthenticationResults::encode(static_cast<Filter::Result*>(result), capabilities, persistent);
}

std::size_t ArcAuthenticationResults::encode(Filter::LineLength* result, Capabilities const& capabilities,
                                             bool persistent) const {
    // The wrapper sits in front of the line-length filter and may still hold text when encoding
    // ends, so it is flushed last and those bytes are added to the total.
    Filter::WordWrap wrap(capabilities, result);
    std::size_t total = encode(&wrap, capabilities, persistent);
    return total + wrap.flush();
}

} // namespace Tavolen::Mime
