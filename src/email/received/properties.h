#pragma once
// The table that turns the sender's "x-pv-" header lines of a received message into
// members of its queue document. One table per process, read-only once built.
#include <map>
#include <memory>
#include <set>
#include <string>

namespace Tavolen::JSON {
class Value;
}

namespace Email {

namespace Compare {
// byte-wise ASCII comparison ignoring case
struct icase {
    bool operator()(std::string const& a, std::string const& b) const;
};
} // namespace Compare

// One row: fills the member it names from a header value.
class PvProperty {
public:
    explicit PvProperty(std::string member) : member_(std::move(member)) {}
    virtual ~PvProperty() = default;
    // fills the member from the value; the document becomes an object when it is not one
    virtual bool process(std::string const& value, Tavolen::JSON::Value* document) const = 0;
    std::string const& member() const { return member_; }

protected:
    std::string member_;
};

// the value as a string member
class PvValueProperty : public PvProperty {
public:
    using PvProperty::PvProperty;
    bool process(std::string const& value, Tavolen::JSON::Value* document) const override;
};

// a yes or no, read by the words of the settings (Config::Boolean), as a JSON boolean:
// the outbox document's readers take the same words the same way
class PvFlagProperty : public PvProperty {
public:
    using PvProperty::PvProperty;
    bool process(std::string const& value, Tavolen::JSON::Value* document) const override;
};

// the value appended as a string to an array member
class PvArrayProperty : public PvProperty {
public:
    using PvProperty::PvProperty;
    bool process(std::string const& value, Tavolen::JSON::Value* document) const override;
};

// the value as a string member of an object member; other inner members stay
class PvObjectProperty : public PvProperty {
public:
    PvObjectProperty(std::string member, std::string inner) : PvProperty(std::move(member)), inner_(std::move(inner)) {}
    bool process(std::string const& value, Tavolen::JSON::Value* document) const override;

private:
    std::string inner_;
};

// every non-zero number of a separated list appended as an integer to an array member
class PvSeparatedProperty : public PvProperty {
public:
    PvSeparatedProperty(std::string member, char separator) : PvProperty(std::move(member)), separator_(separator) {}
    bool process(std::string const& value, Tavolen::JSON::Value* document) const override;

private:
    char separator_;
};

class PvPropertyMap {
public:
    PvPropertyMap();
    virtual ~PvPropertyMap() = default;
    // name: the header name behind "x-pv-". Known rows fill their member, ignored names
    // do nothing (false), any other name becomes a string member of that name, its case
    // kept.
    bool process(std::string const& name, std::string const& value, Tavolen::JSON::Value* document) const;

private:
    std::map<std::string, std::unique_ptr<PvProperty>, Compare::icase> table_;
    std::set<std::string, Compare::icase> ignored_;
};

} // namespace Email
