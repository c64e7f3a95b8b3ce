#pragma once
#include <list>
#include <map>
#include <string>
#include "dns/core/ip.h"
#include "dns/core/operation.h"
#include "dns/core/query.h"

namespace DNS {

class Request;
class Question;

// The names and addresses of a hosts file.
class Hosts {
public:
    struct HostnameCompare {
        bool operator()(char const* a, char const* b) const;
    };

    Hosts() = default;
    // loads the file; throws when it cannot be opened
    explicit Hosts(char const* path);
    Hosts(Hosts const&) = delete;
    Hosts& operator=(Hosts const&) = delete;
    virtual ~Hosts() = default;

    // false when the file cannot be opened
    bool load(char const* path);
    // one line; false when it holds no entry
    bool parse(char const* line, unsigned long size);

    // the first address of the name of that version (0: any)
    Ip const* lookup(char const* name, unsigned int version) const;
    // the first name of the address
    char const* lookup(Ip const& ip) const;
    bool empty() const { return names_.empty(); }

    // answers the first question of the request as a name server would
    void notify(Request const& request, Handler* handler, Operation const* operation) const;

private:
    std::list<std::string> storage_;
    std::multimap<char const*, Ip, HostnameCompare> names_;
    std::multimap<Ip, char const*> addresses_;
};

// A local answer in wire form: header, the question and the records appended.
class FakeResponse {
public:
    static constexpr std::size_t capacity = 4096;

    FakeResponse(Request const& request, Question const& question);
    FakeResponse(FakeResponse const&) = delete;
    FakeResponse& operator=(FakeResponse const&) = delete;
    virtual ~FakeResponse() = default;

    // an A or AAAA record; false when it does not fit
    bool append(char const* name, Ip const& ip);
    // a PTR record; false when it does not fit
    bool append(char const* name, char const* target);

    unsigned int answers() const { return unsigned(buffer_[6] << 8 | buffer_[7]); }
    unsigned char const* data() const { return buffer_; }
    std::size_t size() const { return size_; }

private:
    // compresses the name into the room left, with a 2-byte length before it when
    // asked; the bytes written, negative when it does not fit
    int compress(char const* name, bool length);
    // the fixed part of a record after its owner name
    void fixed(unsigned int type, unsigned int rdlength);
    void put16(unsigned int value);

    unsigned char buffer_[capacity] = {};
    std::size_t size_ = 12;
    Compressor compressor_{buffer_};
};

// A lookup answered from the hosts table, at the core's next expiry.
class LocalLookup : public Lookup {
public:
    LocalLookup(Core* core, Hosts const& hosts, char const* name, int type, Handler* handler);
    LocalLookup(Core* core, Hosts const& hosts, Ip const& ip, Handler* handler);

    bool scheduled() const override { return false; }
    bool exhausted() const override { return true; }
    double delay(double) const override { return 0; }
    bool execute(double now) override;

private:
    Hosts const* hosts_;
};

} // namespace DNS
