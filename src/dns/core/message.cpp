/*
 * Wraps the C library's DNS parser: a Message holds the parse handle, Record pulls single records
 * out of it, and the Extractor types check a record before reading fields from its RDATA. Records
 * and extractors keep pointers into what they were made from, so message, record and extractor
 * must be destroyed in reverse order of creation. Constructors report malformed input by throwing,
 * while Canonicalizer reports lack of memory by returning false.
 */
#include "dns/core/message.h"
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include "dns/core/operation.h"
#include "dns/core/query.h"

namespace DNS {

Message::Message(unsigned char const* data, unsigned long size) {
    if (ns_initparse(data, int(size), &handle_) < 0) throw std::runtime_error("failed to parse dns message");
}

// Parses the copied bytes afresh, because a copied handle would still point into the other
// message's buffer. The destructor does not run when a constructor throws, so the failure path
// frees the bytes itself.
Message::Message(Message const& that) {
    std::size_t size = that.size();
    owned_ = static_cast<unsigned char*>(std::malloc(size ? size : 1));
    if (!owned_) throw std::runtime_error("failed memory allocation");
    std::memcpy(owned_, that.data(), size);
    if (ns_initparse(owned_, int(size), &handle_) < 0) {
        std::free(owned_);
        throw std::runtime_error("failed to parse dns message");
    }
}

Message::~Message() {
    std::free(owned_);
}

int Message::flag(ns_flag which) const {
    return ns_msg_getflag(handle_, which);
}

std::size_t Message::records(ns_sect section, unsigned short type, unsigned short dnsclass) const {
    std::size_t count = 0, total = records(section);
    for (std::size_t i = 0; i < total; ++i) {
        ns_rr rr;
        // The header's count may promise more than can be parsed; such records are skipped, so the
        // result can be lower than the header's count.
        if (ns_parserr(&handle_, section, int(i), &rr) < 0) continue;
        if (ns_rr_type(rr) == type && ns_rr_class(rr) == dnsclass) ++count;
    }
    return count;
}

int Message::rcode() const {
    int code = flag(ns_f_rcode);
    std::size_t total = additional();
    for (std::size_t i = 0; i < total; ++i) {
        ns_rr rr;
        if (ns_parserr(&handle_, ns_s_ar, int(i), &rr) < 0) continue;
        if (ns_rr_type(rr) != ns_t_opt) continue;
        // The OPT record's top TTL byte supplies the bits above the header's four: a top byte of 1
        // with header code 0 gives 1 << 4 | 0 = 16.
        return int(ns_rr_ttl(rr) >> 24) << 4 | code;
    }
    return code;
}

Request::Request(Query const& query) : Message(query.data(), query.size()) {}

Request::Request(Operation const* operation) : Request(operation->query()) {}

// Parsing moves a cursor inside the handle, which is why the message is not const here. An index
// beyond the section's count fails and throws.
Record::Record(ns_msg* message, ns_sect section, int index) {
    if (ns_parserr(message, section, index, &record_) < 0) throw std::runtime_error("failed to parse record");
}

char const* Record::name() const {
    char const* name = ns_rr_name(record_);
    return *name ? name : ".";
}

Canonicalizer::~Canonicalizer() {
    std::free(data_);
}

// Grows by the given number of bytes beyond the present capacity, and by at least 4096. If realloc
// fails, the old buffer and its contents stay valid.
bool Canonicalizer::reserve(unsigned long bytes) {
    std::size_t grow = bytes > 4096 ? bytes : 4096;
    auto* data = static_cast<unsigned char*>(std::realloc(data_, capacity_ + grow));
    if (!data) return false;
    data_ = data;
    capacity_ += grow;
    return true;
}

bool Canonicalizer::add32(unsigned int value) {
    unsigned char bytes[4] = {
        static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
        static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    return add(bytes, 4);
}

// Since length_ never exceeds capacity_, the subtraction cannot wrap. With 100 of 4096 bytes used,
// adding 5000 finds 3996 free and grows the buffer to 9096. The data must not lie in this buffer,
// as growing may move it.
bool Canonicalizer::add(unsigned char const* data, unsigned long size) {
    if (capacity_ - length_ < size && !reserve(size)) return false;
    if (size) std::memcpy(data_ + length_, data, size);
    length_ += size;
    return true;
}

// The size check here is what lets the derived types read their fixed fields without checking
// again.
Extractor::Extractor(Record const& record, ns_type type, unsigned long minimum) : record_(&record) {
    if (record.type() != type) throw std::runtime_error("type mismatch / wrong record type");
    if (record.size() < minimum) throw std::runtime_error("record too small");
}

bool Extractor::rdata(Canonicalizer& canonicalizer) const {
    return canonicalizer.add32(static_cast<unsigned int>(record_->size())) &&
           canonicalizer.add(record_->data(), record_->size());
}

Ip A::ip() const {
    in_addr address;
    std::memcpy(&address, record_->data(), 4);
    return Ip(address);
}

Ip AAAA::ip() const {
    in6_addr address;
    std::memcpy(&address, record_->data(), 16);
    return Ip(address);
}

Decompressed::Decompressed(unsigned char const* start, unsigned char const* end, unsigned char const* position)
    : Decompressed(start, end, position, end) {}

Decompressed::Decompressed(unsigned char const* start, unsigned char const* end, unsigned char const* position,
                           unsigned char const* limit) {
    // the name's own bytes must lie before the limit (the end of its record's data);
    // compression pointers may still lead anywhere into the message
    if (position >= limit) throw std::runtime_error("failed to decompress name");
    int result = ns_name_uncompress(start, end, position, name_, sizeof name_);
    // The result counts only the bytes at the position, a compression pointer taking two: the
    // label "mail" followed by a pointer is 1 + 4 + 2 = 7 bytes, and those must fit before the
    // limit.
    if (result < 0 || std::size_t(result) > std::size_t(limit - position))
        throw std::runtime_error("failed to decompress name");
    consumed_ = std::size_t(result);
    if (std::strcmp(name_, ".") == 0) name_[0] = 0;
}

// The base is initialised first, so the two preference bytes are known to exist before the pointer
// moves past them. RDATA of exactly two bytes leaves no name and throws in Decompressed.
MX::MX(Message const& message, Record const& record)
    : Extractor(record, ns_t_mx, 2),
      exchange_(message.data(), message.data() + message.size(), record.data() + 2, record.data() + record.size()) {}

unsigned short MX::preference() const {
    return static_cast<unsigned short>(record_->data()[0] << 8 | record_->data()[1]);
}

// No minimum is needed: with empty RDATA the position equals the limit, which Decompressed
// rejects.
PTR::PTR(Message const& message, Record const& record)
    : Extractor(record, ns_t_ptr, 0),
      target_(message.data(), message.data() + message.size(), record.data(), record.data() + record.size()) {}

Ip extract(Record const& record) {
    if (record.type() == ns_t_a) return A(record).ip();
    if (record.type() == ns_t_aaaa) return AAAA(record).ip();
    throw std::runtime_error("Ips can only be extracted from A and AAAA records");
}

} // namespace DNS
