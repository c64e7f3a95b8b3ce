#pragma once
#include <fstream>
#include <iterator>
#include <string>

namespace Tavolen::Toolbox {

// A whole file read into memory at construction, byte for byte. A file that is
// missing, unreadable or a directory gives empty text; nothing is thrown for it.
class FileContents {
public:
    explicit FileContents(char const* path) {
        std::ifstream stream(path, std::ios::in | std::ios::binary);
        if (!stream.is_open()) return;
        std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        text_.swap(text);
    }
    virtual ~FileContents() = default;

    char const* data() const { return text_.data(); }
    size_t size() const { return text_.size(); }
    std::string const& str() const { return text_; }

private:
    std::string text_;
};

} // namespace Tavolen::Toolbox
