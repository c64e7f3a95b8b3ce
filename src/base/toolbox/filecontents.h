#pragma once
// The whole contents of a small file, read at construction into one text: every byte
// in file order, untranslated (embedded NUL bytes stay). A file that cannot be opened
// or read (missing, unreadable, a directory) gives the empty text; nothing throws for
// it. The bounded form reads at most `limit` bytes and tells whether the file held
// more, so that a reader never holds more than it asked for.
#include <cstddef>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

namespace Tavolen::Toolbox {

class FileContents {
public:
    explicit FileContents(char const* path) : FileContents(path, std::numeric_limits<std::size_t>::max()) {}
    FileContents(char const* path, std::size_t limit) {
        // a directory opens but cannot be read: the library throws from its buffer
        try {
            read(path, limit);
        } catch (...) {
            text_.clear();
            truncated_ = false;
        }
    }
    virtual ~FileContents() = default;

    char const* data() const { return text_.data(); }
    std::size_t size() const { return text_.size(); }
    std::string const& str() const { return text_; }
    // the file held more than the bound: the text is its first `limit` bytes
    bool truncated() const { return truncated_; }

private:
    void read(char const* path, std::size_t limit) {
        std::ifstream stream(path, std::ios::in | std::ios::binary);
        if (!stream) return;
        if (limit == std::numeric_limits<std::size_t>::max()) {
            text_.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
            return;
        }
        // one byte more than the bound tells a longer file
        std::string buffer(limit + 1, '\0');
        stream.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        std::size_t got = static_cast<std::size_t>(stream.gcount());
        if (got > limit) {
            truncated_ = true;
            got = limit;
        }
        buffer.resize(got);
        text_ = std::move(buffer);
    }

    std::string text_;
    bool truncated_ = false;
};

} // namespace Tavolen::Toolbox
