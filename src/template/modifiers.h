/*
 * Declares the interface for transforming a value in a template expression, the built-in modifiers
 * and one shared object of each. A caller passes the input and the evaluated parameters to
 * modify() and receives a new value, or catches NoModification and goes on with the input it
 * already has. The modifiers carry no state between calls; what they share is the result limit,
 * which is one setting for the whole process.
 */
#pragma once
#include <cstddef>
#include <exception>
#include <vector>
#include "template/values.h"

namespace Quillet {

// Transforms a value in a template expression: value|name:parameter:parameter.
class Modifier {
public:
    // thrown by modify to keep the input value itself (its kind preserved)
    class NoModification : public std::exception {
    public:
        // A fixed literal, so reporting the exception allocates nothing.
        char const* what() const noexcept override { return "no modification"; }
    };

    // Virtual, so that a derived modifier can be deleted through a Modifier pointer.
    virtual ~Modifier() = default;
    // The input is const and the result is a separate value. Parameters are positional and may be
    // fewer than a modifier can use, so an implementation must test the size before it reads one.
    virtual VariantValue modify(Value const& input, std::vector<VariantValue> const& parameters) = 0;

    // The largest result a built-in modifier builds (16 MiB unless set): counts taken
    // from template text cannot make a run allocate more. A result that would pass it
    // throws std::runtime_error "modifier result too large" before it is built.
    static size_t resultLimit();
    // Takes effect at the next size check, even in a modifier that is already running on another
    // thread.
    static void setResultLimit(size_t bytes);
};

namespace Internal {

// The classes differ only in name, and each needs its own modify() definition. The closing
// semicolon comes from the line that uses the macro, which is undefined again after the list.
#define QUILLET_MODIFIER(Class)                                                                          \
    class Class : public Modifier {                                                                      \
    public:                                                                                              \
        VariantValue modify(Value const& input, std::vector<VariantValue> const& parameters) override; \
    }

QUILLET_MODIFIER(ToUpperModifier);
QUILLET_MODIFIER(ToLowerModifier);
QUILLET_MODIFIER(CapitalizeModifier);
QUILLET_MODIFIER(CatModifier);
QUILLET_MODIFIER(CountWordsModifier);
QUILLET_MODIFIER(CountCharactersModifier);
QUILLET_MODIFIER(CountParagraphsModifier);
QUILLET_MODIFIER(DefaultModifier);
QUILLET_MODIFIER(EscapeModifier);
QUILLET_MODIFIER(IndentModifier);
QUILLET_MODIFIER(ReplaceModifier);
QUILLET_MODIFIER(SpacifyModifier);
QUILLET_MODIFIER(TruncateModifier);
QUILLET_MODIFIER(CountModifier);
QUILLET_MODIFIER(StrlenModifier);
QUILLET_MODIFIER(EmptyModifier);
QUILLET_MODIFIER(UcFirstModifier);
QUILLET_MODIFIER(TrimModifier);
QUILLET_MODIFIER(RegexReplaceModifier);
QUILLET_MODIFIER(SubStrModifier);
QUILLET_MODIFIER(StrStrModifier);
QUILLET_MODIFIER(StrPosModifier);
QUILLET_MODIFIER(NumberFormatModifier);
QUILLET_MODIFIER(DateFormatModifier);
QUILLET_MODIFIER(UrlencodeModifier);
QUILLET_MODIFIER(UrldecodeModifier);
QUILLET_MODIFIER(RangeModifier);
QUILLET_MODIFIER(Md5Modifier);
QUILLET_MODIFIER(Sha1Modifier);
QUILLET_MODIFIER(Sha256Modifier);
QUILLET_MODIFIER(Sha512Modifier);
QUILLET_MODIFIER(Base64EncodeModifier);
QUILLET_MODIFIER(Base64DecodeModifier);

#undef QUILLET_MODIFIER

// every line feed becomes "<br />"
class Nl2brModifier : public ReplaceModifier {
public:
    // Does not call the modify() of its base class and ignores the parameters, so it works without
    // any.
    VariantValue modify(Value const& input, std::vector<VariantValue> const& parameters) override;
};

} // namespace Internal

// The built-in modifiers, one object each, shared by every data set.
extern Internal::ToUpperModifier toupper;
// Several objects share a name with a C library function. Inside Quillet an unqualified tolower,
// strlen or strstr means the object declared here, and the function needs a qualified name.
extern Internal::ToLowerModifier tolower;
extern Internal::CapitalizeModifier capitalize;
extern Internal::CatModifier cat;
extern Internal::CountWordsModifier count_words;
extern Internal::CountCharactersModifier count_characters;
extern Internal::CountParagraphsModifier count_paragraphs;
// The underscore is needed because default is a C++ keyword.
extern Internal::DefaultModifier _default;
extern Internal::EscapeModifier escape;
extern Internal::IndentModifier indent;
extern Internal::ReplaceModifier replace;
extern Internal::Nl2brModifier nl2br;
extern Internal::SpacifyModifier spacify;
extern Internal::TruncateModifier truncate;
extern Internal::CountModifier count;
extern Internal::StrlenModifier strlen;
extern Internal::EmptyModifier empty;
extern Internal::UcFirstModifier ucfirst;
extern Internal::TrimModifier trim;
extern Internal::RegexReplaceModifier regex_replace;
extern Internal::SubStrModifier substr;
extern Internal::StrStrModifier strstr;
extern Internal::StrPosModifier strpos;
extern Internal::NumberFormatModifier number_format;
extern Internal::DateFormatModifier date_format;
extern Internal::UrlencodeModifier urlencode;
extern Internal::UrldecodeModifier urldecode;
extern Internal::RangeModifier range_modifier;
extern Internal::Md5Modifier md5;
extern Internal::Sha1Modifier sha1;
extern Internal::Sha256Modifier sha256;
extern Internal::Sha512Modifier sha512;
extern Internal::Base64EncodeModifier base64_encode;
extern Internal::Base64DecodeModifier base64_decode;

} // namespace Quillet
