#pragma once
// RFC 2047 encoded words in header text: the encoder that writes words that are not
// plain printable ASCII as UTF-8 "Q" encoded words and folds the line, and the decoder
// that turns encoded words of any charset into the target charset.
#include <cstdint>
#include <string>
#include "mime/filter/text.h"

namespace Tavolen::Filter {

// Where an encoded word stands; decides which characters force a word to be encoded
// and which are written as =XY inside one.
enum class MimeHeaderEncoding : int { Text = 0, Comment = 1, Phrase = 2 };

// One encoded word "=?utf-8?q?...?=" of at most available characters, made from the
// start of the input; never splits a UTF-8 character. Throws "available space is too
// small for one word" when not even one character fits.
class EncodedMimeWord {
public:
    EncodedMimeWord(char const* input, std::size_t size, std::size_t available, MimeHeaderEncoding encoding);
    virtual ~EncodedMimeWord() = default;
    std::string const& text() const { return text_; }
    std::size_t size() const { return size_; }
    // input bytes encoded
    std::size_t count() const { return count_; }

private:
    std::string text_;
    std::size_t size_;
    std::size_t count_ = 0;
};

// One whole encoded word "=?charset?q|b?data?=", parsed; throws when it is none.
class DecodedMimeWord {
public:
    DecodedMimeWord(char const* data, std::size_t size);
    virtual ~DecodedMimeWord() = default;

    // whether the text has the frame of an encoded word ("=?" … "?=", 8 bytes at least);
    // the constructor refuses every other text
    static bool framed(char const* data, std::size_t size) {
        return size >= 8 && data[0] == '=' && data[1] == '?' && data[size - 2] == '?' && data[size - 1] == '=';
    }

    // Writes the decoded text converted to the charset; returns the bytes written. A
    // word whose charset cannot be converted is written as it stood (it is ASCII), so
    // that re-encoding a header never loses it; other errors end the writing quietly.
    std::size_t write(char const* charset, Result* result) const;

    std::string const& charset() const { return charset_; }
    char encoding() const { return encoding_; }
    char const* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::string charset_;
    char encoding_ = 'q';
    char const* data_ = nullptr;
    std::size_t size_ = 0;
    char const* word_;
    std::size_t wordSize_;
};

// Writes header text with every word that is not plain printable ASCII (or is too long
// for a line, or looks like an encoded word) as UTF-8 encoded words, adjacent ones
// joined into one; folds at the maximum line length. Destroying it writes what it holds.
class MimeHeaderEncode : public Filter {
public:
    // current: characters already on the line; maximum: characters per line, at least 25
    MimeHeaderEncode(std::uint64_t current, std::uint64_t maximum, MimeHeaderEncoding encoding, Result* next);
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;

    class Encoder : public Filter {
    public:
        // throws std::invalid_argument when maximum is below 25 (it would fold without end)
        Encoder(Result* next, std::uint64_t current, std::uint64_t maximum, MimeHeaderEncoding encoding);
        using Filter::process;
        // one word
        std::size_t process(char const* data, std::size_t size, bool persistent) override;
        std::size_t flush() override;
        // writes the words waiting to be encoded
        std::size_t flushBuffer();
        // writes a fold
        std::size_t nextline();
        bool printable(char const* data, std::size_t size) const;

    private:
        std::uint64_t maximum_;
        std::string pending_;
        std::uint64_t room_;
        bool first_ = true;
        MimeHeaderEncoding encoding_;
        char const* specials_;
    };

private:
    Encoder encoder_;
    Strip strip_;
    BufferUntil until_;
};

// Decodes the encoded words of header text into the charset; adjacent encoded words are
// joined without the white space between them, every other gap becomes one blank.
class MimeHeaderDecode : public Filter {
public:
    MimeHeaderDecode(char const* charset, Result* next);
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;

    class Decoder : public Filter {
    public:
        Decoder(char const* charset, Result* next) : Filter(next), charset_(charset) {}
        using Filter::process;
        // one word
        std::size_t process(char const* data, std::size_t size, bool persistent) override;

    private:
        std::string charset_;
        std::uint64_t count_ = 0;
        bool encoded_ = false;
    };

private:
    Decoder decoder_;
    Strip strip_;
    BufferUntil until_;
};

} // namespace Tavolen::Filter
