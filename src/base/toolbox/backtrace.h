#pragma once
#include <string>
#include <vector>

namespace Tavolen::Toolbox {

// The call stack of the calling thread, innermost frame first (at most 100).
class Backtrace {
public:
    class Item {
    public:
        explicit Item(std::string&& line);
        virtual ~Item() = default;

        std::string const& line() const { return line_; }
        std::string const& name() const { return name_; }
        std::string const& module() const { return module_; }
        std::string const& offset() const { return offset_; }
        std::string const& address() const { return address_; }

    private:
        std::string line_;
        std::string name_;
        std::string module_;
        std::string offset_;
        std::string address_;
    };

    Backtrace();
    virtual ~Backtrace() = default;

    std::vector<Item> const& items() const { return items_; }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    size_t size() const { return items_.size(); }

private:
    std::vector<Item> items_;
};

} // namespace Tavolen::Toolbox
