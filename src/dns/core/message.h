#pragma once
#include <arpa/nameser.h>
#include <cstddef>
#include "dns/core/ip.h"

namespace DNS {

class Query;
class Operation;

// A DNS message in wire form, parsed by the C library's resolver functions.
// Built from a buffer it refers to that buffer (which must outlive it); a copy
// owns its bytes.
class Message {
public:
    Message(unsigned char const* data, unsigned long size);
    Message(Message const& that);
    Message& operator=(Message const&) = delete;
    virtual ~Message();

    unsigned char const* data() const { return ns_msg_base(handle_); }
    std::size_t size() const { return ns_msg_end(handle_) - ns_msg_base(handle_); }
    // the parse handle, for direct use of the C library's functions
    ns_msg* handle() const { return &handle_; }

    unsigned short id() const { return ns_msg_id(handle_); }
    int opcode() const { return flag(ns_f_opcode); }
    bool truncated() const { return flag(ns_f_tc); }
    bool recursiondesired() const { return flag(ns_f_rd); }
    int flag(ns_flag which) const;

    // the record count of a section as the header gives it
    std::size_t records(ns_sect section) const { return ns_msg_count(handle_, section); }
    std::size_t questions() const { return records(ns_s_qd); }
    std::size_t additional() const { return records(ns_s_ar); }
    // how many records of the section parse and have that type and class
    std::size_t records(ns_sect section, unsigned short type, unsigned short dnsclass) const;

    // the response code, including the extended bits of an EDNS record
    int rcode() const;

private:
    unsigned char* owned_ = nullptr;
    mutable ns_msg handle_;
};

// An answer as received.
class Response : public Message {
public:
    Response(unsigned char const* data, unsigned long size) : Message(data, size) {}
    Response(Response const& that) = default;
};

// A view of the wire bytes of a query, to inspect it like an answer.
class Request : public Message {
public:
    explicit Request(Query const& query);
    explicit Request(Operation const* operation);
};

// One resource record of a message; the message must outlive it.
class Record {
public:
    Record(Message const& message, ns_sect section, int index) : Record(message.handle(), section, index) {}
    Record(ns_msg* message, ns_sect section, int index);
    virtual ~Record() = default;

    // the owner name; "." for the root
    char const* name() const;
    unsigned short type() const { return ns_rr_type(record_); }
    unsigned short dnsclass() const { return ns_rr_class(record_); }
    unsigned int ttl() const { return ns_rr_ttl(record_); }
    std::size_t size() const { return ns_rr_rdlen(record_); }
    unsigned char const* data() const { return ns_rr_rdata(record_); }

private:
    ns_rr record_;
};

class Question : public Record {
public:
    Question(Message const& message, unsigned long index) : Record(message, ns_s_qd, int(index)) {}
};

class Answer : public Record {
public:
    Answer(Message const& message, unsigned long index) : Record(message, ns_s_an, int(index)) {}
};

class Additional : public Record {
public:
    Additional(Message const& message, unsigned long index) : Record(message, ns_s_ar, int(index)) {}
};

// A growing byte buffer into which records are appended in canonical form.
class Canonicalizer {
public:
    Canonicalizer() = default;
    Canonicalizer(Canonicalizer const&) = delete;
    Canonicalizer& operator=(Canonicalizer const&) = delete;
    virtual ~Canonicalizer();

    bool reserve(unsigned long bytes);
    bool add32(unsigned int value);
    bool add(unsigned char const* data, unsigned long size);

    unsigned char const* data() const { return data_; }
    std::size_t size() const { return length_; }

private:
    unsigned char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t length_ = 0;
};

// A typed view of one record, checked for type and least RDATA size.
class Extractor {
public:
    Extractor(Record const& record, ns_type type, unsigned long minimum);
    virtual ~Extractor() = default;

    // appends the RDATA length (32 bits, big-endian) and the RDATA
    virtual bool rdata(Canonicalizer& canonicalizer) const;
    unsigned int ttl() const { return record_->ttl(); }

protected:
    Record const* record_;
};

class A : public Extractor {
public:
    explicit A(Record const& record) : Extractor(record, ns_t_a, 4) {}
    Ip ip() const;
};

class AAAA : public Extractor {
public:
    explicit AAAA(Record const& record) : Extractor(record, ns_t_aaaa, 16) {}
    Ip ip() const;
};

// A domain name decompressed from a message, in presentation form; the root
// is the empty string.
class Decompressed {
public:
    Decompressed(unsigned char const* start, unsigned char const* end, unsigned char const* position);
    // a name that must end before `limit` (the end of the record data that holds it)
    Decompressed(unsigned char const* start, unsigned char const* end, unsigned char const* position,
                 unsigned char const* limit);
    virtual ~Decompressed() = default;

    operator char const*() const { return name_; }
    // the wire bytes of the name at its position
    std::size_t consumed() const { return consumed_; }

private:
    char name_[1025];
    std::size_t consumed_;
};

class MX : public Extractor {
public:
    MX(Message const& message, Record const& record);
    unsigned short preference() const;
    char const* exchange() const { return exchange_; }

private:
    Decompressed exchange_;
};

class PTR : public Extractor {
public:
    PTR(Message const& message, Record const& record);
    char const* target() const { return target_; }

private:
    Decompressed target_;
};

// The EDNS pseudo-record.
class OPT : public Extractor {
public:
    explicit OPT(Record const& record) : Extractor(record, ns_t_opt, 0) {}
    // the extended response code: the highest byte of the TTL field
    int rcode() const { return int(record_->ttl() >> 24); }
};

// The address of an A or AAAA record; throws for any other type.
Ip extract(Record const& record);

} // namespace DNS
