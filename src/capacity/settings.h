#pragma once
// One capacity: delivery limits, per-connection settings, TLS demand, behaviour
// switches and queue length. Values fall through: a negative value is unset and lets
// a wider scope's value apply; 0 in a limit means no limit.
//
// Two ways to combine capacities:
//   assign: the values the other has set replace ours (narrower or later scope wins);
//   merge:  two values of one scope join into the stricter one.
//
// SMTP worker threads read a composed capacity value by value, without a lock, while
// the main thread updates it: every value is an atomic written with one sequentially
// consistent store. `ids` is touched on the main thread only.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>
#include "capacity/flags.h"

namespace Tavolen::Sql {
class Row;
}

namespace Capacity {

template <typename T>
class Fallthrough {
public:
    Fallthrough(T value = T(-1)) : value_(value) {}
    Fallthrough(Fallthrough const& other) : value_(other.get()) {}
    Fallthrough& operator=(Fallthrough const& other) {
        value_.store(other.get());
        return *this;
    }
    Fallthrough& operator=(T value) {
        value_.store(value);
        return *this;
    }
    virtual ~Fallthrough() = default;

    T get() const { return value_.load(); }
    operator T() const { return get(); }
    bool isSet() const { return get() >= T(0); }
    // takes the other's value when it is set
    void assign(Fallthrough const& other) {
        T value = other.get();
        if (value >= T(0)) value_.store(value);
    }

    bool operator==(Fallthrough const& other) const { return get() == other.get(); }
    // also true when the values cannot be compared
    bool operator!=(Fallthrough const& other) const { return !(get() == other.get()); }
    bool operator==(T value) const { return get() == value; }
    bool operator!=(T value) const { return !(get() == value); }

private:
    std::atomic<T> value_;
};

// the stricter of two limits: 0 is no limit, otherwise the smaller (so an unset
// negative value wins over any limit)
Fallthrough<int> merge(Fallthrough<int> const& a, Fallthrough<int> const& b);

class Element {
public:
    Element() = default;
    // the columns scope + "_" + name of a row, such as domain_maxmessages
    Element(Tavolen::Sql::Row const& row, std::string const& scope);
    // the six limits merged pairwise
    Element(Element const& a, Element const& b);
    Element(Element const&) = default;
    Element& operator=(Element const&) = default;
    virtual ~Element() = default;

    static int locate(Tavolen::Sql::Row const& row, std::string const& scope, std::string const& name);

    void assign(Element const& other);
    bool operator==(Element const& other) const;
    bool operator!=(Element const& other) const { return !(*this == other); }

    Fallthrough<int> maxmessages;
    Fallthrough<int> maxbytes;
    Fallthrough<int> maxconnects;
    Fallthrough<int> maxconnections;
    Fallthrough<int> maxidle;
    Fallthrough<int> maxconnecting;

    // the fields in column order, with their names
    struct Field {
        char const* name;
        Fallthrough<int> Element::*member;
    };
    static Field const fields[6];
};

class Security {
public:
    enum Mode : int { CASCADE = 0, NEVER = 1, OPPORTUNISTIC = 2, ALWAYS = 3, VERIFIED = 4 };

    Security(int mode = CASCADE) : mode_(mode) {}
    // a word of the one vocabulary (capacity/securitywords.h: never, optional,
    // opportunistic, always, required, verified, in any case); empty is CASCADE, any
    // other text ALWAYS (TLS demanded) and `unknown`
    explicit Security(std::string const& name);
    Security(Security const& other) : mode_(other.mode()), unknown_(other.unknown_) {}
    Security& operator=(Security const& other) {
        mode_.store(other.mode());
        unknown_ = other.unknown_;
        return *this;
    }
    // the word it was read from is none of the vocabulary
    bool unknown() const { return unknown_; }
    virtual ~Security() = default;

    int mode() const { return mode_.load(); }
    // "cascade" ... "verified"; a mode outside 0-4 is named "opportunistic"
    char const* name() const;
    bool isSet() const { return mode() != CASCADE; }

    // when only one is set, that one; when both are, the stricter (higher) one
    static Security merge(Security const& a, Security const& b);

    bool operator==(Security const& other) const { return mode() == other.mode(); }
    bool operator!=(Security const& other) const { return !(*this == other); }

private:
    std::atomic<int> mode_;
    bool unknown_ = false;
};

class Connection {
public:
    Connection() = default;
    explicit Connection(Tavolen::Sql::Row const& row);
    // the two parts merged field by field
    Connection(Connection const& a, Connection const& b);
    Connection(Connection const&) = default;
    Connection& operator=(Connection const&) = default;
    virtual ~Connection() = default;

    void assign(Connection const& other);
    // copies every value, set or not (the flag mask stays), one store each
    void reset(Connection const& other);
    bool operator==(Connection const& other) const;
    bool operator!=(Connection const& other) const { return !(*this == other); }

    Fallthrough<int> connection_maxmessages;
    Fallthrough<int> connection_maxbytes;
    Fallthrough<double> connection_maxidletime;
    Fallthrough<int> connection_minmessages;
    Fallthrough<double> connection_offlinetime;
    Fallthrough<double> connection_featurestime;
    Security security;
    Fallthrough<double> timeout_connect;
    Fallthrough<double> timeout_intro;
    Fallthrough<double> timeout_ehlo;
    Fallthrough<double> timeout_helo;
    Fallthrough<double> timeout_starttls;
    Fallthrough<double> timeout_authplain;
    Fallthrough<double> timeout_authlogin;
    Fallthrough<double> timeout_authusername;
    Fallthrough<double> timeout_authpassword;
    Fallthrough<double> timeout_authcram;
    Fallthrough<double> timeout_authresponse;
    Fallthrough<double> timeout_mailfrom;
    Fallthrough<double> timeout_rcptto;
    Fallthrough<double> timeout_data;
    Fallthrough<double> timeout_message;
    Fallthrough<double> timeout_rset;
    Fallthrough<double> timeout_tls;
    Flags flags;

    struct IntField {
        char const* name;
        Fallthrough<int> Connection::*member;
    };
    struct TimeField {
        char const* name;
        Fallthrough<double> Connection::*member;
    };
    static IntField const limits[3];  // merged as limits
    static TimeField const times[3];  // 0 unset in a merge, else the shorter
    static TimeField const timeouts[17];  // the longer in a merge
};

class Setting {
public:
    // the built-in defaults, then the wider setting (with its ids) when one is given
    explicit Setting(Setting const* wider = nullptr);
    // a whole capacity row; ids holds the row's id
    explicit Setting(Tavolen::Sql::Row const& row);
    // two capacities of one scope merged; ids a's then b's
    Setting(Setting const& a, Setting const& b);
    Setting(Setting const&) = default;
    Setting& operator=(Setting const&) = default;
    virtual ~Setting() = default;

    // takes every value the other has set; nothing when it is null
    void assign(Setting const* other, bool withIds);
    // stores every value of the other into this live setting, one store each, when
    // anything differs; gives whether it did
    bool update(Setting const& other);

    // equal ids, limits, per-connection part and maxqueue
    bool operator==(Setting const& other) const;
    bool operator!=(Setting const& other) const { return !(*this == other); }

    Element domain;
    Element ip;
    Connection connection;
    Fallthrough<int> maxqueue;
    std::vector<std::uint32_t> ids;

private:
    void appendIds(std::vector<std::uint32_t> const& more);
};

} // namespace Capacity
