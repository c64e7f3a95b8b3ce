#pragma once
// The parsed form of one SPF policy: mechanisms and modifiers with their
// domain-specs, macros and CIDR suffixes. Parsing is strict: the first error
// throws std::runtime_error. Parsed objects point into the text they were
// parsed from; Record::Terms owns that text.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include "dns/core/ip.h"

namespace DNS {
class Response;
}

namespace Tavolen::Dns::Spf2 {

class Context;
class Procedure;

// what receives an expanded name
using Expanded = std::function<void(char const*)>;

namespace Macro {

// One macro-expand: %{letter digits r delimiters} or an escape %%, %_, %-.
class Expand {
public:
    // parses at the start of the text; with explanation the letters c, r and t
    // are accepted as well
    Expand(char const* text, bool explanation);
    virtual ~Expand() = default;

    char const* data() const { return data_; }
    std::size_t size() const { return size_; }
    // the macro letter (for an escape the character behind the '%')
    char letter() const { return data_[1] == '{' ? data_[2] : data_[1]; }
    bool escape() const { return data_[1] != '{'; }
    unsigned long digits() const { return digits_; }
    bool hasDigits() const { return hasDigits_; }
    bool reverse() const { return reverse_; }
    // the delimiters are the characters right before the closing '}'
    std::size_t delimiters() const { return delimiters_; }

    // computes the value of the macro and hands it, transformed, to the
    // callback; never from inside the call
    void evaluate(Context* context, char const* domain, Expanded const& callback) const;
    // applies digits, reversal and delimiters to the value (synchronously)
    void transform(std::string const& value, Expanded const& callback) const;

private:
    char const* data_;
    std::size_t size_ = 2;
    unsigned long digits_ = 0;
    bool hasDigits_ = false;
    bool reverse_ = false;
    std::size_t delimiters_ = 0;
};

// A macro-string: literal characters and macro-expands.
class String {
public:
    // the first size characters of the text; every character must be
    // printable, every '%' start a valid macro-expand
    String(char const* text, std::size_t size);
    virtual ~String() = default;

    char const* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::vector<Expand> const& expands() const { return expands_; }

    void evaluate(Context* context, char const* domain, Expanded const& callback) const;

private:
    char const* data_;
    std::size_t size_;
    std::vector<Expand> expands_;
};

// Assembles one expanded macro-string; owns itself and goes after its callback.
class Result {
public:
    explicit Result(Expanded callback) : callback_(std::move(callback)) {}
    virtual ~Result() = default;

    void literal(char const* data, std::size_t size) { text_.append(data, size); }
    // records the gap of the next macro; its index
    std::size_t gap();
    // fills the gap of macro number index; the last fill delivers and deletes
    void fill(std::size_t index, char const* text);

private:
    std::string text_;
    std::vector<std::uint64_t> offsets_;
    std::size_t outstanding_ = 0;
    Expanded callback_;
};

// The dotted nibble form of an IPv6 address (the i macro).
class Ipv6 {
public:
    explicit Ipv6(DNS::Ip const& ip);
    virtual ~Ipv6() = default;
    char const* data() const { return text_; }

private:
    char text_[64];
};

} // namespace Macro

namespace Domain {

// The last label of a domain-spec: its size counts the leading dot, the label
// and a trailing dot.
struct TopLabel {
    std::size_t size;
};

class End {
public:
    End() = default;
    End(char const* data, TopLabel label) : data_(data), value_(label) {}
    End(char const* data, Macro::Expand expand) : data_(data), value_(expand) {}
    virtual ~End() = default;

    char const* data() const { return data_; }
    // throws std::bad_variant_access when empty
    std::size_t size() const;
    bool macro() const { return value_.index() == 2; }
    Macro::Expand const& expand() const { return std::get<Macro::Expand>(value_); }

private:
    char const* data_ = nullptr;
    std::variant<std::monostate, TopLabel, Macro::Expand> value_;
};

// A domain-spec: a macro-string followed by a domain-end.
class Spec {
public:
    // the longest domain-spec at the start of the text; the text may go on
    // behind it, which the caller judges
    explicit Spec(char const* text);
    virtual ~Spec() = default;

    Macro::String const& string() const { return string_; }
    End const& end() const { return end_; }
    std::size_t size() const { return string_.size() + end_.size(); }

    // expands into a name, handed to the callback exactly once from the loop
    void evaluate(Context* context, char const* domain, Expanded const& callback) const;

private:
    static End locate(char const* text);

    End end_;
    Macro::String string_;
};

// Assembles one expanded domain-spec; owns itself and goes after its callback.
class Result {
public:
    explicit Result(Expanded callback) : callback_(std::move(callback)) {}
    virtual ~Result() = default;

    void prepend(char const* text);
    void append(char const* text);

private:
    void done();

    std::string name_;
    Expanded callback_;
    int outstanding_ = 2;
};

} // namespace Domain

namespace Cidr {

class Ip4 {
public:
    explicit Ip4(char const* text);
    virtual ~Ip4() = default;
    std::uint32_t length() const { return length_; }
    std::size_t consumed() const { return consumed_; }

private:
    std::uint32_t length_ = 0;
    std::size_t consumed_ = 0;
};

class Ip6 {
public:
    explicit Ip6(char const* text);
    virtual ~Ip6() = default;
    std::uint32_t length() const { return length_; }
    std::size_t consumed() const { return consumed_; }

private:
    std::uint32_t length_ = 0;
    std::size_t consumed_ = 0;
};

// "/n" for IPv4, "//n" for IPv6, or both as "/n//m".
class Dual {
public:
    explicit Dual(char const* text);
    virtual ~Dual() = default;
    // the family of the first length given, and that length
    int family() const { return has4_ ? 4 : 6; }
    std::uint32_t length() const { return has4_ ? length4_ : length6_; }
    // whether a length for that IP version was given, and that length
    bool covers(int version) const { return version == 4 ? has4_ : version == 6 && has6_; }
    std::uint32_t length(int version) const { return version == 4 ? length4_ : length6_; }
    std::size_t consumed() const { return consumed_; }

private:
    bool has4_ = false, has6_ = false;
    std::uint32_t length4_ = 0, length6_ = 0;
    std::size_t consumed_ = 0;
};

} // namespace Cidr

namespace Mechanism {

class Base {
public:
    explicit Base(char qualifier) : qualifier_(qualifier) {}
    virtual ~Base() = default;
    // '+', '-', '?', '~' or 0 (acts as '+')
    char qualifier() const { return qualifier_; }
    // the result of a match
    char const* result() const;

private:
    char qualifier_;
};

class A : public Base {
public:
    A(char qualifier, std::optional<Domain::Spec> spec, std::optional<Cidr::Dual> cidr)
        : Base(qualifier), spec_(std::move(spec)), cidr_(cidr) {}
    std::optional<Domain::Spec> const& spec() const { return spec_; }
    std::optional<Cidr::Dual> const& cidr() const { return cidr_; }

    void evaluate(Context* context, char const* domain, Procedure* procedure) const;
    void report(Context* context, DNS::Response const& response, int type, Procedure* procedure) const;
    void fail(Context* context, int rcode, Procedure* procedure) const;

private:
    std::optional<Domain::Spec> spec_;
    std::optional<Cidr::Dual> cidr_;
};

class Mx : public Base {
public:
    class Nested;

    Mx(char qualifier, std::optional<Domain::Spec> spec, std::optional<Cidr::Dual> cidr)
        : Base(qualifier), spec_(std::move(spec)), cidr_(cidr) {}
    std::optional<Domain::Spec> const& spec() const { return spec_; }
    std::optional<Cidr::Dual> const& cidr() const { return cidr_; }

    void evaluate(Context* context, char const* domain, Procedure* procedure) const;
    void process(Context* context, DNS::Response const& response, Procedure* procedure) const;
    void fail(Context* context, int rcode, Procedure* procedure) const;

private:
    std::optional<Domain::Spec> spec_;
    std::optional<Cidr::Dual> cidr_;
};

class Ptr : public Base {
public:
    Ptr(char qualifier, std::optional<Domain::Spec> spec) : Base(qualifier), spec_(std::move(spec)) {}
    std::optional<Domain::Spec> const& spec() const { return spec_; }

    void evaluate(Context* context, char const* domain, Procedure* procedure) const;

private:
    std::optional<Domain::Spec> spec_;
};

template <typename CIDR, int VERSION>
class Ip : public Base {
public:
    Ip(char qualifier, DNS::Ip const& address, std::optional<CIDR> cidr)
        : Base(qualifier), address_(address), cidr_(cidr) {}
    DNS::Ip const& address() const { return address_; }
    std::optional<CIDR> const& cidr() const { return cidr_; }

    void evaluate(Context* context, char const* domain, Procedure* procedure) const;

private:
    DNS::Ip address_;
    std::optional<CIDR> cidr_;
};

class Exists : public Base {
public:
    Exists(char qualifier, Domain::Spec spec) : Base(qualifier), spec_(std::move(spec)) {}
    Domain::Spec const& spec() const { return spec_; }

    void evaluate(Context* context, char const* domain, Procedure* procedure) const;
    void report(Context* context, DNS::Response const& response, Procedure* procedure) const;
    void fail(Context* context, int rcode, Procedure* procedure) const;

private:
    Domain::Spec spec_;
};

class Include : public Base {
public:
    Include(char qualifier, Domain::Spec spec) : Base(qualifier), spec_(std::move(spec)) {}
    Domain::Spec const& spec() const { return spec_; }

    void evaluate(Context* context, char const* domain, Procedure* procedure) const;

private:
    Domain::Spec spec_;
};

class All : public Base {
public:
    using Base::Base;
};

} // namespace Mechanism

namespace Modifier {

class Redirect {
public:
    explicit Redirect(Domain::Spec spec) : spec_(std::move(spec)) {}
    virtual ~Redirect() = default;
    Domain::Spec const& spec() const { return spec_; }

    void evaluate(Context* context, char const* domain, Procedure* procedure) const;

private:
    Domain::Spec spec_;
};

class Exp {
public:
    explicit Exp(Domain::Spec spec) : spec_(std::move(spec)) {}
    virtual ~Exp() = default;
    Domain::Spec const& spec() const { return spec_; }

private:
    Domain::Spec spec_;
};

// checked and dropped
class Unknown {
public:
    virtual ~Unknown() = default;
};

} // namespace Modifier

namespace Record {

enum Kind { a = 0, mx, ptr, ip4, ip6, exists, include, all, redirect, exp, unknown };

// One mechanism or modifier.
class Term {
public:
    using Value = std::variant<std::monostate, Mechanism::A, Mechanism::Mx, Mechanism::Ptr,
                               Mechanism::Ip<Cidr::Ip4, 4>, Mechanism::Ip<Cidr::Ip6, 6>, Mechanism::Exists,
                               Mechanism::Include, Mechanism::All, Modifier::Redirect, Modifier::Exp,
                               Modifier::Unknown>;

    // parses one NUL-terminated token; throws std::runtime_error
    explicit Term(char const* token);
    virtual ~Term() = default;

    int kind() const { return kind_; }
    bool mechanism() const { return kind_ <= all; }
    Value const& value() const { return value_; }

    // evaluates the term; the outcome arrives later through the procedure
    void evaluate(Context* context, char const* domain, Procedure* procedure) const;

private:
    int kind_ = unknown;
    Value value_;
};

// One parsed policy: mechanisms first in record order, then the modifiers.
class Terms {
public:
    Terms(char const* text, unsigned long length);
    Terms(Terms const&) = delete;
    Terms& operator=(Terms const&) = delete;
    virtual ~Terms() = default;

    std::vector<Term> const& terms() const { return terms_; }
    std::size_t mechanisms() const { return mechanisms_; }
    // the redirect modifier, or null
    Term const* redirect() const;

private:
    std::unique_ptr<char[]> text_;
    std::vector<Term> terms_;
    std::size_t mechanisms_ = 0;
};

} // namespace Record

} // namespace Tavolen::Dns::Spf2
