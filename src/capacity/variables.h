#pragma once
// Stand-in for the form variables of a management request until the HTTP server's
// own variables type is available: a lookup by name gives the text, or nothing.
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace Capacity {

class Variables {
public:
    Variables() = default;
    Variables(std::initializer_list<std::pair<std::string const, std::string>> values) : values_(values) {}
    virtual ~Variables() = default;

    void set(std::string const& name, std::string value) { values_[name] = std::move(value); }
    std::optional<std::string> get(std::string const& name) const {
        auto it = values_.find(name);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::map<std::string, std::string> values_;
};

} // namespace Capacity
