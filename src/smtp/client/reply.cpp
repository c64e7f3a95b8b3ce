#include "smtp/client/reply.h"
#include <cctype>

namespace Smtp {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

bool Answer::valid() const {
    return size_ >= 3 && digit(line_[0]) && digit(line_[1]) && digit(line_[2]);
}

bool Multiline::add(Answer const* line) {
    if (line == nullptr || !line->valid()) return false;
    if (last_ == nullptr) {
        last_ = line;
        lines_ = 1;
        code_ = line->code();
        if (line->more()) text_.append(line->text(), line->textSize());
        return true;
    }
    // a server that never ends its reply must not fill our memory
    if (++lines_ > maximumLines || text_.size() + 1 + line->textSize() > maximumText) {
        tooLong_ = true;
        return false;
    }
    last_ = line;
    if (!text_.empty()) text_ += ' ';
    char const* text = line->text();
    std::size_t size = line->textSize();
    // "d.d.d " again at the start of a continuation: already given on the first line
    if (size > 5 && digit(text[0]) && text[1] == '.' && digit(text[2]) && text[3] == '.' && digit(text[4]) &&
        std::isspace(static_cast<unsigned char>(text[5]))) {
        text += 6;
        size -= 6;
    }
    text_.append(text, size);
    return line->code() == code_;
}

void Multiline::clear() {
    code_ = 0;
    lines_ = 0;
    tooLong_ = false;
    text_.clear();
    last_ = nullptr;
}

std::string Multiline::text() const {
    if (!text_.empty() || last_ == nullptr) return text_;
    return std::string(last_->text(), last_->textSize());
}

} // namespace Smtp
