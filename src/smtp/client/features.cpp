#include "smtp/client/features.h"
#include <cstring>
#include <strings.h>
#include "smtp/shared/credentials.h"
#include "smtp/client/reply.h"

namespace Smtp {

Features::Features(Credentials const& credentials)
    : Tavolen::Mime::Capabilities(false, Tavolen::Filter::BufferSize(998, 78)), auth_(credentials.user() != nullptr) {}

void Features::clear() {
    eightbit(false);
    pipelining_ = starttls_ = smtputf8_ = dsn_ = false;
    crammd5_ = login_ = plain_ = false;
    size_ = false;
    sizeLimit_ = 0;
}

namespace {

// the rest of the line is exactly the keyword, case ignored
bool is(char const* text, std::size_t size, char const* keyword) {
    return size == std::strlen(keyword) && strncasecmp(text, keyword, size) == 0;
}

} // namespace

// "SIZE" alone or "SIZE <digits>": a limit of 0, or one that is no number of at most
// 19 digits, means none was named
void Features::parseSize(char const* text, std::size_t size) {
    size_ = true;
    sizeLimit_ = 0;
    std::size_t i = 0;
    while (i < size && text[i] == ' ') ++i;
    if (i == size || size - i > 19) return;
    std::uint64_t limit = 0;
    for (; i < size; ++i) {
        if (text[i] < '0' || text[i] > '9') return;
        limit = limit * 10 + std::uint64_t(text[i] - '0');
    }
    sizeLimit_ = limit;
}

void Features::parse(Answer const& line) {
    if (line.size() < 5) return;
    char const* text = line.line() + 4;
    auto size = std::size_t(line.size() - 4);
    if (is(text, size, "PIPELINING")) pipelining_ = true;
    else if (is(text, size, "DSN")) dsn_ = true;
    else if (is(text, size, "STARTTLS")) starttls_ = true;
    else if (is(text, size, "SMTPUTF8")) smtputf8_ = true;
    else if (is(text, size, "8BITMIME")) eightbit(true);
    else if (size >= 4 && strncasecmp(text, "SIZE", 4) == 0 && (size == 4 || text[4] == ' ')) parseSize(text + 4, size - 4);
    if (!auth_ || size < 5 || strncasecmp(text, "AUTH ", 5) != 0) return;
    std::size_t i = 5;
    while (i < size) {
        while (i < size && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < size && text[i] != ' ' && text[i] != '\t') ++i;
        char const* word = text + start;
        std::size_t length = i - start;
        if (is(word, length, "CRAM-MD5")) crammd5_ = true;
        else if (is(word, length, "LOGIN")) login_ = true;
        else if (is(word, length, "PLAIN")) plain_ = true;
    }
}

} // namespace Smtp
