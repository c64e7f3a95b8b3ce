#pragma once
// An absolute http or https address split into its parts, with ordered, decoded query
// variables, written back in one normalised form.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>

namespace Tavolen::Html {

class Url {
public:
    // one query variable, name and value decoded
    class Var {
    public:
        Var(std::string name, std::string value) : name(std::move(name)), value(std::move(value)) {}
        virtual ~Var() = default;
        std::string name;
        std::string value;
    };

    // The query variables in order, with an index by name. Variables of equal name keep
    // their order in the index too.
    class Vars {
    public:
        Vars() = default;
        Vars(Vars const& that);
        Vars& operator=(Vars const& that);
        virtual ~Vars() = default;

        // "name=value", both decoded; false (and nothing added) without "="
        bool add(char const* text);
        // name and value decoded and appended
        template <class Name, class Value>
        bool add(Name const& name, Value const& value) {
            try {
                append(decode(std::string(name)), decode(std::string(value)));
                return true;
            } catch (...) {
                return false;
            }
        }
        // removes every variable of that name (byte for byte); returns how many went
        std::size_t remove(std::string const& name);

        std::list<Var> const& list() const { return list_; }
        std::size_t size() const { return list_.size(); }
        bool empty() const { return list_.empty(); }
        // the values of a name in order
        std::list<std::string> values(std::string const& name) const;

        void append(std::string name, std::string value);

    private:
        std::list<Var> list_;
        std::multimap<std::string const, std::list<Var>::iterator> index_;
    };

    // throws std::runtime_error "Empty url supplied", "No protocol is set", "Unknown
    // protocol" or "Invalid protocol separator"
    Url(char const* text, std::size_t length);
    explicit Url(std::string const& text) : Url(text.data(), text.size()) {}
    Url(Url const&) = default;
    Url& operator=(Url const&) = default;
    virtual ~Url() = default;

    // the address written back
    std::string str() const;

    // "%XY" becomes the byte, "+" a blank; a "%" without two following characters is
    // dropped with them
    static std::string decode(std::string const& text);
    // a blank becomes "+", letters, digits and "-._~" stay, every other byte "%xy"
    static void escape(std::string const& text, std::string& out);

    std::string protocol;
    std::string user;
    std::string password;
    std::string host;
    std::uint16_t port = 0;
    std::string path;
    Vars vars;
    std::string fragment;
};

} // namespace Tavolen::Html
