#pragma once
// What a next hop accepts (8-bit data, line lengths), and the interface of every value
// that can be written into a message.
#include <string>
#include "mime/filter/result.h"

namespace Tavolen::Filter {
class WordWrap;
}

namespace Tavolen::Mime {

// The transfer encodings by number, shared with ContentTransferEncoding.
enum TransferEncodingKind : int {
    QuotedPrintableKind = 0,
    Base64Kind = 1,
    EightBitKind = 2,
    SevenBitKind = 3,
    BinaryKind = 4,
};

class Capabilities {
public:
    // 7-bit, 998 bytes and 78 characters
    static Capabilities const& standard();
    // 8-bit, 998 bytes and 78 characters
    static Capabilities const& utf8();

    Capabilities(bool eightbit, Filter::BufferSize linelimit) : eightbit_(eightbit), linelimit_(linelimit) {}
    virtual ~Capabilities() = default;

    bool eightbit() const { return eightbit_; }
    // hard limit in bytes, preferred length in characters
    Filter::BufferSize const& linelimit() const { return linelimit_; }

    // whether a body in the transfer encoding (a TransferEncodingKind) may be sent unchanged
    bool compatible(int kind) const;

protected:
    void eightbit(bool value) { eightbit_ = value; }

private:
    bool eightbit_;
    Filter::BufferSize linelimit_;
};

// A value that can be written into a message under given capabilities.
class Encodable {
public:
    virtual ~Encodable() = default;

    // Writes the value; persistent is the flag passed on with the value's own bytes.
    // Returns the byte count the chain reported.
    virtual std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const = 0;
    // for values that fold: by default the plain form
    virtual std::size_t encode(Filter::LineLength* result, Capabilities const& capabilities, bool persistent) const;
    virtual std::size_t encode(Filter::WordWrap* result, Capabilities const& capabilities, bool persistent) const;
    // whether the value can be written under the capabilities unchanged
    virtual bool encodable(Capabilities const& capabilities) const;
    // encoded under utf8() when true, standard() when false
    virtual std::string str(bool utf8) const;
    operator std::string() const { return str(true); }
};

// A value that can stand as the whole value of a header field.
class HeaderField : public Encodable {};

} // namespace Tavolen::Mime
