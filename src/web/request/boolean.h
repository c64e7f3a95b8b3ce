#pragma once
// Booleans and small numbers of request variables, read the way every handler reads
// them (the form POSTs and the message spy alike).

namespace Web {

// strtoll's base-10 reading of the text cut to its low 32 bits (null or no number: 0)
int low32(char const* text);

// a word of the one on/off list (Tavolen::Toolbox::switchWord: true, yes, on, 1 and
// false, no, off, 0 in any letter case); an absent variable (null) or another text
// keeps the preset (the form handlers refuse other text before: web/request/members.h)
class Boolean {
public:
    Boolean(char const* text, bool preset);
    virtual ~Boolean() = default;
    operator bool() const { return value; }
    bool value;
};

} // namespace Web
