#pragma once
// The parsed forms of the resource records that the resolver hands out. Each is
// built from a parsed answer and the index of a record in its answer section,
// and either is complete or throws: std::runtime_error when the record cannot
// be parsed, Mismatch when it is of another type or fails its own checks.
// Everything a record takes from the data is copied into it.
#include <arpa/nameser.h>
#include <cstdint>
#include <string>
#include "dns/core/message.h"

namespace Tavolen::Dns {

// Rejects a record: the type the record class wanted and the type found (both
// the class's own type when its own checks fail).
class Mismatch {
public:
    Mismatch(unsigned short expected, unsigned short found) : expected(expected), found(found) {}
    virtual ~Mismatch() = default;

    std::uint16_t expected;
    std::uint16_t found;
};

class Record {
public:
    Record(ns_msg* message, int index, unsigned short type);
    Record(Record const&) = default;
    virtual ~Record() = default;

    // the owner name; "." for the root
    char const* name() const { return record_.name(); }
    unsigned short type() const { return record_.type(); }
    unsigned short dnsclass() const { return record_.dnsclass(); }
    unsigned int ttl() const { return record_.ttl(); }
    // the record data, inside the answer: valid only while the answer lives
    std::size_t datasize() const { return record_.size(); }
    unsigned char const* rdata() const { return record_.data(); }

protected:
    DNS::Record record_;
};

class ARecord : public Record {
public:
    ARecord(ns_msg* message, int index);
    ARecord(ARecord const&) = default;

    in_addr const& address() const { return address_; }

private:
    in_addr address_;
};

class AaaaRecord : public Record {
public:
    AaaaRecord(ns_msg* message, int index);
    AaaaRecord(AaaaRecord const&) = default;

    in6_addr const& address() const { return address_; }

private:
    in6_addr address_;
};

// A record whose data is (or ends in) one host name.
class NameRecord : public Record {
public:
    NameRecord(NameRecord const&) = default;

    // presentation form without final dot; "." for the root
    char const* target() const { return target_; }

protected:
    // the name starts at this offset into the data
    NameRecord(ns_msg* message, int index, unsigned short type, std::size_t offset);

private:
    char target_[1025];
};

class NsRecord : public NameRecord {
public:
    NsRecord(ns_msg* message, int index) : NameRecord(message, index, ns_t_ns, 0) {}
    NsRecord(NsRecord const&) = default;
};

class CnameRecord : public NameRecord {
public:
    CnameRecord(ns_msg* message, int index) : NameRecord(message, index, ns_t_cname, 0) {}
    CnameRecord(CnameRecord const&) = default;
};

class PtrRecord : public NameRecord {
public:
    PtrRecord(ns_msg* message, int index) : NameRecord(message, index, ns_t_ptr, 0) {}
    PtrRecord(PtrRecord const&) = default;
};

class MxRecord : public NameRecord {
public:
    MxRecord(ns_msg* message, int index);
    MxRecord(MxRecord const&) = default;

    std::uint32_t preference() const { return preference_; }

private:
    std::uint32_t preference_;
};

// The character-strings of a TXT record joined without separator; the first
// empty string ends the text.
class TxtRecord : public Record {
public:
    TxtRecord(ns_msg* message, int index);
    TxtRecord(TxtRecord const&) = default;
    TxtRecord(TxtRecord&&) = default;

    char const* data() const { return data_.c_str(); }
    std::size_t size() const { return data_.size(); }

protected:
    std::string data_;
};

// A TXT record that is an SPF policy ("v=spf1", then nothing or a space).
class SpfRecord : public TxtRecord {
public:
    SpfRecord(ns_msg* message, int index);
    SpfRecord(SpfRecord const&) = default;
    SpfRecord(SpfRecord&&) = default;

    // the terms after the version and the white space after it; they point
    // into this record's own text
    char const* terms() const { return data() + offset_; }
    std::size_t termsSize() const { return size() - offset_; }

private:
    std::size_t offset_;
};

// A TXT record read as a DKIM key record (tag list); one with a version other
// than "DKIM1" is rejected. Absent tags leave their value empty.
class DkimRecord : public TxtRecord {
public:
    DkimRecord(ns_msg* message, int index);
    DkimRecord(DkimRecord const&) = default;
    DkimRecord(DkimRecord&&) = default;

    std::string const& version() const { return version_; }
    std::string const& keyType() const { return keyType_; }
    std::string const& serviceType() const { return serviceType_; }
    std::string const& hashAlgorithms() const { return hashAlgorithms_; }
    std::string const& publicKey() const { return publicKey_; }
    std::string const& flags() const { return flags_; }

private:
    std::string version_;
    std::string keyType_;
    std::string serviceType_;
    std::string hashAlgorithms_;
    std::string publicKey_;
    std::string flags_;
};

class CaaRecord : public Record {
public:
    CaaRecord(ns_msg* message, int index);
    CaaRecord(CaaRecord const&) = default;
    CaaRecord(CaaRecord&&) = default;

    std::uint8_t flags() const { return flags_; }
    char const* tag() const { return tag_; }
    char const* value() const { return value_.c_str(); }
    std::size_t valueSize() const { return value_.size(); }

private:
    std::uint8_t flags_;
    char tag_[16];
    std::string value_;
};

class TlsaRecord : public Record {
public:
    TlsaRecord(ns_msg* message, int index);
    TlsaRecord(TlsaRecord const&) = default;
    TlsaRecord(TlsaRecord&&) = default;

    std::uint8_t usage() const { return usage_; }
    std::uint8_t selector() const { return selector_; }
    std::uint8_t matching() const { return matching_; }
    // the certificate association data, raw octets
    std::string const& data() const { return data_; }
    // the answer had the authenticated-data bit: only then may DANE trust it
    bool authenticated() const { return authenticated_; }

private:
    std::uint8_t usage_;
    std::uint8_t selector_;
    std::uint8_t matching_;
    bool authenticated_;
    std::string data_;
};

} // namespace Tavolen::Dns
