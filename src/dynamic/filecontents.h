#pragma once
#include <fstream>
#include <string>

namespace Tavolen::Toolbox {

// A whole file read into memory at construction, byte for byte. A file that is
// missing, unreadable or a directory gives empty text; nothing is thrown for it.
class FileContents {
public:
    explicit FileContents(char const* path) {
        std::ifstream stream(path, std::ios::in | std::ios::binary);
        if (!stream.is_open()) return;
        // a read error (a directory opens, but reading it fails) ends the text
        // with the bytes read before it
        std::string text;
        try {
            char buffer[16384];
            std::streamsize count;
            while ((count = stream.rdbuf()->sgetn(buffer, sizeof buffer)) > 0)
                text.append(buffer, static_cast<size_t>(count));
        } catch (std::ios_base::failure const&) {
        }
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
