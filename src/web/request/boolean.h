#pragma once
// Booleans and small numbers of request variables, read the way every handler reads
// them (the form POSTs and the message spy alike).

namespace Web {

// strtoll's base-10 reading of the text cut to its low 32 bits (null or no number: 0)
int low32(char const* text);

// "yes", "true" or "on" in any letter case is true; other text is the low 32 bits of
// its base-10 number (so "no", "off", "" and 4294967296 are false); an absent variable
// (null) keeps the preset
class Boolean {
public:
    Boolean(char const* text, bool preset);
    virtual ~Boolean() = default;
    operator bool() const { return value; }
    bool value;
};

} // namespace Web
