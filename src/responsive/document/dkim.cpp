#include "responsive/document/dkim.h"
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include "dns/names/hostname.h"
#include "mail/dkim/canonical.h"

namespace Tavolen::Responsive {

namespace {

// the time named by a broken-down UTC time, plus a fraction, toward zero
std::int64_t seconds(std::tm& tm, double fraction) {
    std::time_t base = timegm(&tm);
    if (fraction == 0) return static_cast<std::int64_t>(base);
    return static_cast<std::int64_t>(std::trunc(static_cast<double>(base) + fraction));
}

} // namespace

bool DkimKey::parseExpire(std::string const& text, std::int64_t& result) {
    if (text.empty()) {
        result = 0;
        return true;
    }
    static char const* const formats[] = {
        "%Y-%m-%d %H:%M:%S",
        "%a, %d %b %Y %H:%M:%S GMT",
        "%A, %d-%b-%y %H:%M:%S GMT",
        "%a %b %e %H:%M:%S %Y",
    };
    char const* begin = text.c_str();
    char const* end = begin + text.size();
    for (std::size_t n = 0; n < sizeof formats / sizeof formats[0]; ++n) {
        std::tm tm{};
        char const* rest = strptime(begin, formats[n], &tm);
        if (!rest) continue;
        double fraction = 0;
        if (rest != end) {
            // only the first form may end in a fraction of a second: "." and digits
            if (n != 0 || *rest != '.') continue;
            char const* digits = rest + 1;
            char const* p = digits;
            while (p < end && *p >= '0' && *p <= '9') ++p;
            if (p == digits || p != end) continue;
            fraction = std::strtod(rest, nullptr);
        }
        result = seconds(tm, fraction);
        return true;
    }
    return false;
}

DkimKey::DkimKey(JSON::Value const& json) {
    JSON::Value domain = json.get("domain");
    if (domain.type() != fjson_type_string) return;
    JSON::Value selector = json.get("selector");
    JSON::Value key = json.get("key");
    if (selector.type() != fjson_type_string || key.type() != fjson_type_string) return;
    try {
        JSON::Value algorithm = json.get("algorithm");
        std::string keyText = key.str();
        key_ = std::make_shared<Mime::DkimKey const>(Dns::Hostname(domain.str().c_str(), false),
                                                     selector.str().c_str(), keyText.c_str(),
                                                     algorithm.type() == fjson_type_string ? algorithm.c_str()
                                                                                           : nullptr,
                                                     false);
        std::fill(keyText.begin(), keyText.end(), '\0');

        JSON::Value expire = json.get("expire");
        if (expire.type() == fjson_type_int) {
            expire_ = expire.numeric();
        } else if (expire.type() != fjson_type_null) {
            // a text that names no time would let every signature expire at once
            if (!parseExpire(expire.str(), expire_)) throw std::runtime_error("unreadable expiry");
        }

        priority_ = static_cast<std::int32_t>(json.get("priority").numeric());

        headers_ = json.get("headers");
        if (headers_.type() == fjson_type_array) {
            std::size_t count = headers_.size();
            names_.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                JSON::Value name = headers_.get(static_cast<int>(i));
                if (name.type() != fjson_type_null) names_.push_back(name.str());
            }
        }
    } catch (...) {
        // a broken key makes the key unusable, not the document
        key_.reset();
        headers_ = JSON::Value();
        names_.clear();
        expire_ = 0;
        priority_ = 0;
    }
}

DkimKeys::DkimKeys(JSON::Value const& json) {
    if (json.type() == fjson_type_object) {
        keys_.emplace_back(json);
    } else if (json.type() == fjson_type_array) {
        std::size_t count = json.size();
        keys_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) keys_.emplace_back(json.get(static_cast<int>(i)));
    }
}

} // namespace Tavolen::Responsive
