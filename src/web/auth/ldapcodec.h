#pragma once
// The few BER structures (definite lengths only) of a simple bind: the BindRequest and
// UnbindRequest this side writes, the start of the BindResponse it reads, and the
// distinguished name of a user.
#include <cstddef>
#include <cstdint>
#include <string>

namespace Tavolen::Auth::Ldap {

// One tag octet.
class AsnTag {
public:
    explicit AsnTag(unsigned char value) : value_(value) {}
    virtual ~AsnTag() = default;
    unsigned char value() const { return value_; }
    void encode(std::string& out) const { out.push_back(char(value_)); }

private:
    unsigned char value_;
};

// A definite length: one octet up to 127, else 0x80 + n and n big-endian octets.
class AsnLength {
public:
    explicit AsnLength(std::size_t value);
    virtual ~AsnLength() = default;
    std::size_t value() const { return value_; }
    // the octets the length takes
    std::size_t size() const { return size_; }
    void encode(std::string& out) const;

private:
    std::size_t value_;
    std::size_t size_;
};

// An INTEGER value, written with four content octets.
class AsnIntVal {
public:
    explicit AsnIntVal(std::uint32_t value) : value_(value) {}
    virtual ~AsnIntVal() = default;
    std::uint32_t value() const { return value_; }

private:
    std::uint32_t value_;
};

// 02 04 and the value big-endian.
class AsnInt {
public:
    explicit AsnInt(AsnIntVal value) : value_(value) {}
    virtual ~AsnInt() = default;
    static constexpr std::size_t size = 6;
    void encode(std::string& out) const;

private:
    AsnIntVal value_;
};

// The bytes of a string.
class AsnStringVal {
public:
    explicit AsnStringVal(std::string const& bytes) : bytes_(bytes) {}
    virtual ~AsnStringVal() = default;
    std::string const& bytes() const { return bytes_; }

private:
    std::string const& bytes_;
};

// A string with its tag and length.
class AsnString {
public:
    AsnString(AsnTag tag, AsnStringVal value) : tag_(tag), length_(value.bytes().size()), value_(value) {}
    virtual ~AsnString() = default;
    // tag, length and bytes
    std::size_t size() const { return 1 + length_.size() + length_.value(); }
    void encode(std::string& out) const;

private:
    AsnTag tag_;
    AsnLength length_;
    AsnStringVal value_;
};

// "uid=" and the user name escaped as an attribute value (RFC 4514), then "," and the
// base when there is one. Escaped with a backslash: , + " \ < > ; anywhere, # and
// space at the start, space at the end; as two hex digits: NUL and the other control
// characters. The user name thus stays one attribute value, whatever it holds.
class DistinguishedName {
public:
    DistinguishedName(std::string const& user, std::string const& base);
    virtual ~DistinguishedName() = default;
    std::string const& text() const { return text_; }

    // the user name escaped as an attribute value
    static std::string escape(std::string const& value);

private:
    std::string text_;
};

// The octets of a whole message. The destructor clears them (they may hold a password).
class Encoded {
public:
    Encoded() = default;
    Encoded(Encoded const&) = delete;
    Encoded& operator=(Encoded const&) = delete;
    virtual ~Encoded();
    std::string const& bytes() const { return bytes_; }

protected:
    std::string bytes_;
};

// LDAPMessage(id 1, BindRequest(version 3, name, simple password)).
class BindRequest : public Encoded {
public:
    BindRequest(DistinguishedName const& name, std::string const& password);
};

// LDAPMessage(id 2, UnbindRequest): 30 08 02 04 00 00 00 02 42 00.
class UnbindRequest : public Encoded {
public:
    UnbindRequest();
};

// What parsing the start of the input gave.
enum class Parse {
    // the octets end before the result code: wait for more
    incomplete,
    // not a BindResponse to message 1: no more input can mend it
    malformed,
    parsed,
};

// 30 with the message's length, then the messageID.
class MessageHeader {
public:
    MessageHeader() = default;
    virtual ~MessageHeader() = default;
    // from the offset, which moves past the header when it parsed; explains a
    // malformed or incomplete header in error
    Parse parse(unsigned char const* data, std::size_t size, std::size_t& offset, std::string& error);

    // the octets of the whole message, header included
    std::size_t total() const { return total_; }
    std::uint32_t id() const { return id_; }

private:
    std::size_t total_ = 0;
    std::uint32_t id_ = 0;
};

// The header, 61 and its length, then the resultCode (0A, 1 to 4 octets). What follows
// the resultCode (matched DN, diagnostic message, referral) is not read.
class BindResponse {
public:
    BindResponse() = default;
    virtual ~BindResponse() = default;
    // parses from the first of the size octets; explains a malformed answer in error()
    Parse parse(unsigned char const* data, std::size_t size);

    MessageHeader const& header() const { return header_; }
    std::uint32_t result() const { return result_; }
    std::string const& error() const { return error_; }

    // the most octets a parse looks at
    static constexpr std::size_t longest = 1 + 5 + 1 + 1 + 4 + 1 + 5 + 1 + 1 + 4;

private:
    MessageHeader header_;
    std::uint32_t result_ = 0;
    std::string error_;
};

} // namespace Tavolen::Auth::Ldap
