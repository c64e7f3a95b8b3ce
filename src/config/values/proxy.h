#pragma once
// The option source that every settings section reads through. It remembers the name
// of the option read last, so that an error of a section can name the option.
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include "base/toolbox/options.h"

namespace Config {

class Proxy {
public:
    explicit Proxy(Tavolen::Toolbox::Options const* options) : options_(options) {}
    Proxy(Proxy const&) = delete;
    Proxy& operator=(Proxy const&) = delete;
    virtual ~Proxy() = default;

    // names the option that is read next, or that a check concerns
    Proxy const& name(std::string key) const {
        key_ = std::move(key);
        return *this;
    }
    std::string const& key() const { return key_; }

    // the value of an option (empty when not given), remembering its name
    std::string const& get(char const* name) const {
        key_ = name;
        return options_->get(name);
    }
    // the value when the option was given (also an empty one), the fallback otherwise
    std::string get(char const* name, std::string const& fallback) const {
        key_ = name;
        return options_->get(name, fallback);
    }
    // the value of the first of these names that is given (an option and its older
    // names), remembering that name; the fallback, remembering the first name, when none is
    std::string first(std::initializer_list<char const*> names, std::string const& fallback) const {
        for (char const* name : names)
            if (options_->contains(name)) {
                key_ = name;
                return options_->get(name);
            }
        key_ = names.size() ? *names.begin() : "";
        return fallback;
    }
    // whether an option or a flag was given by any source
    bool contains(char const* name) const {
        key_ = name;
        return options_->contains(name);
    }

    // the plain arguments of the command line
    size_t argc() const { return options_->argc(); }
    std::string const& arg(unsigned int index) const { return options_->arg(index); }

private:
    Tavolen::Toolbox::Options const* options_;
    mutable std::string key_;
};

// Runs the reading of settings; a std::runtime_error that it throws comes out worded
// with the option named last: "Error with config file option '<key>': <message>". With
// no option named the message is kept as it is; other exceptions pass unchanged.
template <typename Reader>
void reading(Proxy const& proxy, Reader&& reader) {
    try {
        std::forward<Reader>(reader)();
    } catch (std::runtime_error const& error) {
        if (proxy.key().empty()) throw;
        throw std::runtime_error("Error with config file option '" + proxy.key() + "': " + error.what());
    }
}

// An option text as it may appear in a message: the password of an address with user
// information ("scheme://user:password@host...") replaced by "****", and user
// information without a password hidden as a whole.
std::string masked(std::string const& text);

} // namespace Config
