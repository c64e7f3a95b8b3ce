#include "dns/core/resolvconf.h"
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <strings.h>

namespace DNS {

std::size_t linesize(char const* line, std::size_t size) {
    while (size > 0 && std::isspace(static_cast<unsigned char>(line[size - 1]))) --size;
    return size;
}

char const* check(char const* line, char const* keyword) {
    std::size_t length = std::strlen(keyword);
    if (strncasecmp(line, keyword, length) != 0) return nullptr;
    char const* value = line + length;
    if (!std::isspace(static_cast<unsigned char>(*value))) return nullptr;
    while (std::isspace(static_cast<unsigned char>(*value))) ++value;
    return value;
}

ResolvConf::ResolvConf(char const* path, bool strict) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error(std::string(path) + ": failed to open file");
    std::string line;
    while (std::getline(file, line)) {
        line.resize(linesize(line.data(), line.size()));
        try {
            parse(line.c_str());
        } catch (std::runtime_error const& error) {
            if (strict) throw std::runtime_error(std::string(path) + ": " + error.what());
        }
    }
}

void ResolvConf::parse(char const* line) {
    if (*line == 0 || *line == ';' || *line == '#') return;
    if (char const* value = check(line, "nameserver")) {
        nameservers_.emplace_back(value);
        return;
    }
    if (char const* value = check(line, "options")) {
        while (*value) {
            char const* blank = std::strchr(value, ' ');
            std::size_t size = blank ? std::size_t(blank - value) : std::strlen(value);
            if (size) option(value, size);
            value += size;
            if (*value == ' ') ++value;
        }
        return;
    }
    if (char const* value = check(line, "domain")) throw std::runtime_error(std::string("not implemented: domain ") + value);
    if (char const* value = check(line, "search")) throw std::runtime_error(std::string("not implemented: search ") + value);
    throw std::runtime_error(std::string("unrecognized: ") + line);
}

void ResolvConf::option(char const* text, std::size_t size) {
    std::string piece(text, size);
    if (piece == "rotate") {
        rotate_ = true;
    } else if (piece.rfind("timeout:", 0) == 0) {
        // a time-out of 0 would give up on every server at once: at least 1 s
        timeout_ = std::max<std::size_t>(1, std::min<std::size_t>(std::size_t(std::atoi(piece.c_str() + 8)), 30));
    } else if (piece.rfind("attempts:", 0) == 0) {
        attempts_ = std::min<std::size_t>(std::size_t(std::atoi(piece.c_str() + 9)), 5);
    }
}

} // namespace DNS
