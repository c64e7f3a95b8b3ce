#include "dynamic/ini.h"
#include <fstream>
#include <stdexcept>

namespace Tavolen::Ini {

namespace {

// white space of the C locale; bytes from 0x80 on never are
bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trim(std::string const& text, std::size_t begin, std::size_t end) {
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

} // namespace

bool Handler::onSection(char const*) {
    return true;
}

bool Handler::onSetting(char const*, char const*, char const*) {
    return true;
}

bool Section::add(std::string key, std::string value) {
    return settings_.emplace(std::move(key), std::move(value)).second;
}

bool Section::contains(char const* key) const {
    return settings_.find(key) != settings_.end();
}

bool Section::contains(std::string const& key) const {
    return settings_.find(key) != settings_.end();
}

std::string const& Section::get(char const* key) const {
    static std::string const empty;
    auto it = settings_.find(key);
    return it == settings_.end() ? empty : it->second;
}

std::string const& Section::get(std::string const& key) const {
    static std::string const empty;
    auto it = settings_.find(key);
    return it == settings_.end() ? empty : it->second;
}

std::string Section::get(char const* key, std::string const& fallback) const {
    auto it = settings_.find(key);
    return it == settings_.end() ? fallback : it->second;
}

std::string Section::get(std::string const& key, std::string const& fallback) const {
    auto it = settings_.find(key);
    return it == settings_.end() ? fallback : it->second;
}

std::vector<std::string> Section::keys() const {
    std::vector<std::string> result;
    result.reserve(settings_.size());
    for (auto const& [key, value] : settings_) result.push_back(key);
    return result;
}

File::File(char const* path, Handler* handler) : handler_(handler) {
    if (!parse(path)) throw std::runtime_error("failed to parse file");
}

bool File::parse(char const* path) {
    std::ifstream stream(path);
    Section* current = this;
    std::string line;
    while (std::getline(stream, line)) {
        std::string text = trim(line, 0, line.size());
        if (text.empty() || text[0] == '#' || text[0] == ';') continue;
        if (text[0] == '[') {
            if (text.size() < 2 || text.back() != ']') return false;
            std::string name = text.substr(1, text.size() - 2);
            if (handler_ && !handler_->onSection(name.c_str())) return false;
            sections_.emplace_back(std::move(name));
            current = &sections_.back();
            continue;
        }
        auto equals = text.find('=');
        if (equals == std::string::npos) return false;
        std::string key = trim(text, 0, equals);
        std::string value = trim(text, equals + 1, text.size());
        if (handler_ && !handler_->onSetting(current->name().c_str(), key.c_str(), value.c_str())) return false;
        current->add(std::move(key), std::move(value));
    }
    return true;
}

} // namespace Tavolen::Ini
