#pragma once
// What plug-ins write on an incoming connection during one step: the bytes pass up to
// and including the first final reply line (a complete line whose fourth character is
// a blank); later bytes of the step are dropped.
#include <cstddef>
#include <cstdint>

namespace Smtp {

class Response {
public:
    Response() = default;
    virtual ~Response() = default;

    // a new step: nothing written yet
    void clear() {
        gathered_ = 0;
        line_ = 0;
        written_ = 0;
        finished_ = false;
    }
    // takes what a plug-in writes; returns how many leading bytes go to the client
    std::size_t take(char const* data, std::size_t size);

    // a plug-in wrote something during this step (the server then writes no reply)
    bool written() const { return written_ > 0; }
    // the final reply line is complete
    bool finished() const { return finished_; }
    // the final line starts with "2"
    bool accepted() const { return finished_ && code_[0] == '2'; }
    // the first four characters of the last line written (the final one when finished)
    char const* code() const { return code_; }
    std::uint64_t bytes() const { return written_; }

private:
    char code_[4] = {0, 0, 0, 0};
    std::uint64_t gathered_ = 0;
    std::uint64_t line_ = 0;
    std::uint64_t written_ = 0;
    bool finished_ = false;
};

inline std::size_t Response::take(char const* data, std::size_t size) {
    if (finished_) return 0;
    std::size_t i = 0;
    while (i < size) {
        char c = data[i++];
        if (c == '\n') {
            bool final = line_ >= 4 && gathered_ == 4 && code_[3] == ' ';
            line_ = 0;
            if (final) {
                finished_ = true;
                break;
            }
            gathered_ = 0;
            continue;
        }
        if (gathered_ < 4 && line_ == gathered_) code_[gathered_++] = c;
        ++line_;
    }
    written_ += i;
    return i;
}

} // namespace Smtp
