#pragma once
// Codec filters: Base64, quoted-printable, UTF-8 validation and SMTP DATA decoding.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include "mime/filter/result.h"
#include "mime/filter/text.h"

namespace Tavolen::OpenSSL {
class Bio;
}

namespace Tavolen::Filter {

// Base64 (with "=" padding) in one line without breaks; up to two input bytes wait in
// the filter until more come, flush() or destruction.
class Base64Encode : public Filter {
public:
    explicit Base64Encode(Result* next);
    ~Base64Encode() override;
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;
    std::size_t flush() override;

private:
    std::size_t pass();
    std::unique_ptr<OpenSSL::Bio> memory_;
    std::unique_ptr<OpenSSL::Bio> filter_;
};

// Decodes Base64 as RFC 2045 reads it: bytes outside the alphabet (line ends, blanks,
// strays) are skipped, "=" ends the data, and an unpadded tail of two or three
// characters is decoded at flush() or destruction. Input split anywhere decodes the
// same. The multiline flag is kept for callers; line breaks are skipped either way.
class Base64Decode : public Filter {
public:
    Base64Decode(bool multiline, Result* next);
    ~Base64Decode() override;
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;
    std::size_t flush() override;

private:
    std::size_t tail(char* out);
    std::uint32_t bits_ = 0;
    unsigned held_ = 0;  // characters of the current group of four
    bool ended_ = false;
};

// "=" and the two upper-case hexadecimal digits of a byte.
class MimeHex {
public:
    explicit MimeHex(unsigned char byte);
    virtual ~MimeHex() = default;
    // the byte the two digits stand for (a non-digit counts as 64)
    unsigned char byte() const;
    // the byte two hexadecimal digits stand for, read the same way
    static unsigned char byte(char high, char low);
    char const* data() const { return text_; }
    static constexpr std::size_t size() { return 3; }

private:
    char text_[3];
};

// Quoted-printable with soft line breaks at 76 characters. Every line end of the input
// becomes one line feed, written encoded ("=0A"): decoders restore the bytes. For text
// (RFC 2045 6.7 rule 4) every line end is written as a CR LF line break instead, a
// blank before it protected by a soft line break. Call flush() at the end: a trailing
// blank then gets a soft line break after it.
class QuotedPrintableEncode : public Filter {
public:
    explicit QuotedPrintableEncode(Result* next, bool text = false);

    class Worker : public Filter {
    public:
        Worker(Result* next, bool text) : Filter(next), text_(text) {}
        using Filter::process;
        std::size_t process(char const* data, std::size_t size, bool persistent) override;
        std::size_t flush() override;
        static bool isPrintable(char c);

    private:
        std::uint32_t maximum_ = 76;
        std::uint32_t position_ = 0;
        bool blank_ = false;
        bool text_;
    };

private:
    Worker worker_;
    NewlineConverter converter_;
};

// Decodes quoted-printable. An "=" that starts neither an escape of two hexadecimal
// digits nor a soft line break is kept with what follows it, as it stood (RFC 2045
// 6.7 note 1); "=" at the very end is a soft line break.
class QuotedPrintableDecode : public Filter {
public:
    explicit QuotedPrintableDecode(Result* next) : Filter(next) {}
    ~QuotedPrintableDecode() override = default;
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;
    std::size_t flush() override;

private:
    std::size_t release();
    int state_ = 0;
    unsigned char value_ = 0;
    std::string held_;  // "=" and what followed it, while undecided
};

// Passes on only well-formed UTF-8; an invalid sequence is dropped, or replaced by
// U+FFFD when replace is set.
class Utf8Validate : public Filter {
public:
    Utf8Validate(Result* next, bool replace) : Filter(next), replace_(replace) {}
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;

private:
    std::uint8_t state_ = 0;
    char cache_[4] = {};
    std::size_t cached_ = 0;
    bool replace_;
};

// Takes the message out of the DATA of an SMTP dialogue: removes the leading dot of
// every line and stops at the line that holds a single dot, telling the callback how
// many bytes of the current block belonged to the message (through the terminating
// line end); whatever follows is ignored.
//
// Lenient mode (standard input, pickup directory) takes a lone LF as a line end. Strict
// mode (the SMTP server) takes only CR LF: a dot after a bare LF is data, and the
// message ends only at CR LF "." CR LF, so a peer cannot smuggle a second message past
// a receiver that reads line ends differently.
class SmtpDecode : public Filter {
public:
    enum class Mode { Lenient, Strict };
    SmtpDecode(Result* next, std::function<void(std::size_t)> callback, Mode mode = Mode::Lenient)
        : Filter(next), callback_(std::move(callback)), strict_(mode == Mode::Strict) {}
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;
    bool finished() const { return state_ == 4; }

private:
    // 0 in a line, 1 at the start of a line, 2 after a leading dot, 3 after a leading dot
    // and a held CR, 4 finished
    int state_ = 1;
    std::function<void(std::size_t)> callback_;
    bool strict_;
    bool lastCR_ = false;
};

// URL-encoding of form and query texts: ASCII letters, digits and "-._~" stay, a blank
// becomes "+", every other byte "%" and two lower-case hexadecimal digits.
class UrlEncode : public Filter {
public:
    explicit UrlEncode(Result* next) : Filter(next) {}
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;
};

// URL-decoding of form and query texts: "+" becomes a blank, "%" and two hexadecimal
// digits (either case) become that byte, and "%" before anything that is not two
// hexadecimal digits stays as it is. An escape cut off at the end of the input is
// held until the next piece and dropped when none completes it.
class UrlDecode : public Filter {
public:
    explicit UrlDecode(Result* next) : Filter(next) {}
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;

    // decodes a whole text at once
    static std::string decode(char const* data, std::size_t size);

private:
    // 0 outside an escape, 1 after "%", 2 after "%" and one digit (held in digit_)
    int state_ = 0;
    char digit_ = 0;
};

} // namespace Tavolen::Filter
