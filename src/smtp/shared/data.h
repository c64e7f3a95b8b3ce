#pragma once
// The collector of one message's bytes: dot-stuffed input decoded up to the end line,
// or raw input taken as it stands, kept in memory up to a size limit. Past the limit
// the collected bytes are freed and later ones dropped, so memory stays within the
// limit plus one piece of input; the caller reports the message as too large once the
// input has ended.
#include <cstddef>
#include <memory>
#include <string>
#include "mime/filter/codecs.h"
#include "mime/filter/sinks.h"

namespace Smtp {

class Data {
public:
    using Mode = Tavolen::Filter::SmtpDecode::Mode;

    explicit Data(std::size_t limit, Mode mode = Mode::Lenient);
    virtual ~Data() = default;

    Data(Data const&) = delete;
    Data& operator=(Data const&) = delete;

    // Dot-stuffed input: the leading dot of each line goes, the line holding a single
    // dot ends the message, and nothing after it is taken. True once the end was seen.
    bool decode(char const* data, std::size_t size);
    // Raw input, taken unchanged.
    void append(char const* data, std::size_t size);
    // Ends raw input: the message is complete, its bytes as they were read.
    void finish();

    // the decoder's report: bytes of the last piece that belonged to the message
    void onReady(std::size_t position);

    bool complete() const { return ended_; }
    // the end position the decoder reported (0 while the end has not been seen)
    std::size_t position() const { return complete_; }
    bool tooLarge() const { return tooLarge_; }
    std::size_t limit() const { return limit_; }
    // bytes held
    std::size_t size() const { return memory_->size(); }
    // the collected message as one text
    std::string text() const;

private:
    // stands between the decoder (or raw input) and the memory and enforces the limit
    class Guard : public Tavolen::Filter::Result {
    public:
        explicit Guard(Data* data) : data_(data) {}
        using Result::append;
        std::size_t append(char const* data, std::size_t size, bool persistent) override;

    private:
        Data* data_;
    };

    std::size_t limit_;
    std::unique_ptr<Tavolen::Filter::Memory> memory_;
    Guard guard_;
    Tavolen::Filter::SmtpDecode decoder_;
    bool tooLarge_ = false;
    bool ended_ = false;
    std::size_t complete_ = 0;
};

} // namespace Smtp
