#include "config/values/values.h"
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <strings.h>
#include <sys/stat.h>
#include "base/toolbox/options.h"
#include "config/values/proxy.h"
#include "dns/resolver/ipaddress.h"

namespace Config {

namespace {

// a decimal number from the start of a text, cut to its low 32 bits (signed)
int32_t low32(char const* text, char** end = nullptr) {
    long long number = std::strtoll(text, end, 10);
    return int32_t(uint32_t(uint64_t(number)));
}

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

} // namespace

// --- Boolean

Boolean::Boolean(char const* text) : value_(false) {
    if (!text || !*text) return;
    auto on = Tavolen::Toolbox::truth(text);
    if (!on) throw std::runtime_error("\"" + masked(text) + "\" is no value for it: it takes " +
                                      Tavolen::Toolbox::truthWords);
    value_ = *on;
}

// --- Words

Words::Words(std::string const& text, char const* known, bool list) {
    std::vector<std::string> names;
    for (std::string rest = known;;) {
        auto bar = rest.find('|');
        names.push_back(rest.substr(0, bar));
        if (bar == std::string::npos) break;
        rest.erase(0, bar + 1);
    }
    auto refuse = [&](std::string const& word) {
        std::string words;
        for (std::size_t i = 0; i < names.size(); ++i)
            words += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
        return std::runtime_error("\"" + word + "\" is no word of it: it takes " + words +
                                  (list ? " (several separated by commas)" : ""));
    };
    std::size_t position = 0;
    while (position < text.size()) {
        auto begin = text.find_first_not_of(", \t", position);
        if (begin == std::string::npos) break;
        auto end = text.find_first_of(", \t", begin);
        std::string word = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        position = end == std::string::npos ? text.size() : end;
        auto found = std::find_if(names.begin(), names.end(),
                                  [&](std::string const& name) { return strcasecmp(name.c_str(), word.c_str()) == 0; });
        if (found == names.end()) throw refuse(word);
        if (!list && !words_.empty()) throw refuse(text);
        if (std::find(words_.begin(), words_.end(), *found) == words_.end()) words_.push_back(*found);
    }
}

bool Words::contains(char const* word) const {
    return std::find(words_.begin(), words_.end(), std::string(word)) != words_.end();
}

std::string Words::text() const {
    std::string result;
    for (auto const& word : words_) result += (result.empty() ? "" : ",") + word;
    return result;
}

// --- AbsolutePath

AbsolutePath::AbsolutePath(std::string const& base, std::string const& path, bool mustBeFile) {
    if (path.empty()) return;
    path_ = path[0] == '/' ? path : base + "/" + path;
    directory_ = path_.substr(0, path_.rfind('/'));
    if (!mustBeFile) return;
    struct stat info;
    if (::stat(path_.c_str(), &info) != 0) throw std::runtime_error(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) throw std::runtime_error("not a file");
}

// --- RealPath

RealPath::RealPath(char const* text) {
    std::string given = text ? text : "";
    if (char* resolved = ::realpath(given.c_str(), nullptr)) {
        path_ = resolved;
        std::free(resolved);
        return;
    }
    auto slash = given.rfind('/');
    std::string directory = slash == std::string::npos ? given : given.substr(0, slash);
    // "/name": the directory is the root
    if (slash == 0) directory = "/";
    char* resolved = ::realpath(directory.c_str(), nullptr);
    if (!resolved) throw std::runtime_error("the folder " + directory + " of " + given + ": " + std::strerror(errno));
    std::string base = resolved;
    std::free(resolved);
    if (slash == std::string::npos) {
        path_ = base;
        return;
    }
    if (base == "/") base.clear();
    path_ = base + given.substr(slash);
}

// --- CommaSplitted

bool CommaSplitted::contains(char const* word) const {
    if (!word || text_.empty()) return false;
    size_t length = std::strlen(word);
    size_t position = 0;
    while (position < text_.size()) {
        if (text_.compare(position, length, word) == 0 && position + length <= text_.size()) {
            size_t after = position + length;
            while (after < text_.size() && blank(text_[after])) ++after;
            if (after == text_.size() || text_[after] == ',') return true;
        }
        auto comma = text_.find(',', position);
        if (comma == std::string::npos) return false;
        position = comma;
        while (position < text_.size() && (text_[position] == ',' || blank(text_[position]))) ++position;
    }
    return false;
}

// --- Bounded

template <typename T>
Bounded<T>::Bounded(char const* text, std::optional<T> minimum, std::optional<T> maximum) {
    // the low 32 bits as a signed number, widened: -1 becomes the largest value
    value_ = T(int64_t(low32(text ? text : "")));
    if (minimum && value_ <= *minimum) value_ = *minimum;
    if (maximum && value_ >= *maximum) value_ = *maximum;
}

template class Bounded<unsigned long>;

// --- listenAddresses

std::string listenAddresses(std::string const& text) {
    std::string result;
    std::size_t position = 0;
    while (position <= text.size()) {
        auto separator = text.find_first_of(",;", position);
        if (separator == std::string::npos) separator = text.size();
        std::string piece = text.substr(position, separator - position);
        position = separator + 1;
        auto begin = piece.find_first_not_of(" \t");
        if (begin == std::string::npos) continue;
        piece = piece.substr(begin, piece.find_last_not_of(" \t") + 1 - begin);
        try {
            Tavolen::Dns::IpAddress address(piece.c_str());
        } catch (std::exception const&) {
            throw std::runtime_error("\"" + piece +
                                     "\" is no IP address: it takes numeric addresses separated by \",\" or \";\" (\"::\" "
                                     "is every address, \"0.0.0.0\" every IPv4 one; an IPv6 address goes without brackets)");
        }
        result += (result.empty() ? "" : ",") + piece;
    }
    if (result.empty() && text.find_first_not_of(" \t") != std::string::npos)
        throw std::runtime_error("\"" + text + "\" names no IP address");
    return result;
}

// --- PortRange

std::uint16_t portNumber(std::string const& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    if (begin == end) throw std::runtime_error("empty item in port list");
    std::string digits = text.substr(begin, end - begin);
    for (char c : digits)
        if (!std::isdigit(static_cast<unsigned char>(c))) throw std::runtime_error("invalid port \"" + digits + "\"");
    unsigned long value = digits.size() > 5 ? 0 : std::strtoul(digits.c_str(), nullptr, 10);
    if (value < 1 || value > 65535) throw std::runtime_error("port " + digits + " out of range (1-65535)");
    return std::uint16_t(value);
}

std::uint16_t portNumber(std::string const& text, std::uint16_t absent) {
    for (char c : text)
        if (!blank(c)) return portNumber(text);
    return absent;
}

PortRange::PortRange(std::string const& text) {
    // an unset list opens nothing
    bool empty = true;
    for (char c : text) empty = empty && blank(c);
    if (empty) return;
    std::size_t position = 0;
    for (;;) {
        auto comma = text.find(',', position);
        std::string item = text.substr(position, comma == std::string::npos ? std::string::npos : comma - position);
        auto dash = item.find('-');
        // "-80": no range but a number below 1
        if (dash != std::string::npos && item.find_first_not_of(" \t") == dash)
            throw std::runtime_error("invalid port \"" + item + "\": a port is a number from 1 to 65535");
        if (dash == std::string::npos) {
            ports_.push_back(portNumber(item));
        } else {
            std::int32_t first = portNumber(item.substr(0, dash)), second = portNumber(item.substr(dash + 1));
            for (std::int32_t port = std::min(first, second); port <= std::max(first, second); ++port)
                ports_.push_back(port);
        }
        if (comma == std::string::npos) break;
        position = comma + 1;
    }
}

// --- Interval

Interval::Interval(std::string const& text) {
    std::string const takes = ": it takes whole seconds above 0, separated by commas";
    std::size_t position = 0;
    while (position < text.size()) {
        auto separator = text.find_first_of(",;", position);
        bool last = separator == std::string::npos;
        std::string item = text.substr(position, last ? std::string::npos : separator - position);
        position = last ? text.size() : separator + 1;
        auto begin = item.find_first_not_of(" \t");
        if (begin == std::string::npos) {
            // a separator at the end is no item; an empty one between two is a mistake
            if (last || position >= text.size()) continue;
            throw std::runtime_error("\"" + text + "\" has an empty interval" + takes);
        }
        item = item.substr(begin, item.find_last_not_of(" \t") + 1 - begin);
        if (item.find_first_not_of("0123456789") != std::string::npos)
            throw std::runtime_error("\"" + item + "\" is no interval" + takes);
        auto digits = item.find_first_not_of('0');
        std::string significant = digits == std::string::npos ? "0" : item.substr(digits);
        if (significant.size() > 10 || std::strtoll(significant.c_str(), nullptr, 10) > std::numeric_limits<int32_t>::max())
            throw std::runtime_error("interval " + item + " is more than 2147483647 seconds");
        int32_t seconds = int32_t(std::strtoll(significant.c_str(), nullptr, 10));
        if (seconds == 0) throw std::runtime_error("\"" + item + "\" is no interval" + takes);
        intervals_.push_back(seconds);
    }
}

// --- Encoding

Encoding::Encoding(std::string const& text) : gzip_(false) {
    if (text.empty() || strcasecmp(text.c_str(), "identity") == 0) return;
    if (strcasecmp(text.c_str(), "gzip") == 0) {
        gzip_ = true;
        return;
    }
    throw std::runtime_error("unknown encoding " + masked(text));
}

} // namespace Config
