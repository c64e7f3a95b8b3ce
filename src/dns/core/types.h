/*
 * Defines the numeric vocabulary of DNS queries: flag bits with a small wrapper class, a packet
 * size and the record type numbers. The flags are distinct powers of two, so a caller combines
 * them with bitwise or and Bits tests them one at a time.
 */
#pragma once

namespace DNS {

// The header and EDNS flags a query asks for.
constexpr int BIT_AD = 1;
constexpr int BIT_CD = 2;
// Combining AD and DO gives 1 | 4 = 5, for which AD() and DO() hold and CD() does not.
constexpr int BIT_DO = 4;

class Bits {
public:
    // Not explicit, so a plain int of combined flags can be passed where Bits is expected; the
    // default of 0 requests none.
    Bits(int bits = 0) : bits_(bits) {}
    Bits(Bits const&) = default;
    Bits& operator=(Bits const&) = default;
    virtual ~Bits() = default;

    bool AD() const { return bits_ & BIT_AD; }
    bool CD() const { return bits_ & BIT_CD; }
    bool DO() const { return bits_ & BIT_DO; }
    // Depends on DO alone; AD or CD without it does not count as asking for DNSSEC data.
    bool dnssec() const { return DO(); }
    int value() const { return bits_; }

private:
    int bits_;
};

// The UDP payload size that queries advertise and the receive buffer size.
constexpr unsigned int EDNSPacketSize = 1200;

// Record types (IANA DNS RR TYPE registry).
constexpr int TYPE_A = 1;
constexpr int TYPE_NS = 2;
constexpr int TYPE_MD = 3;
constexpr int TYPE_MF = 4;
constexpr int TYPE_CNAME = 5;
constexpr int TYPE_SOA = 6;
constexpr int TYPE_MB = 7;
constexpr int TYPE_MG = 8;
constexpr int TYPE_MR = 9;
constexpr int TYPE_NULL = 10;
constexpr int TYPE_WKS = 11;
constexpr int TYPE_PTR = 12;
constexpr int TYPE_HINFO = 13;
constexpr int TYPE_MINFO = 14;
constexpr int TYPE_MX = 15;
constexpr int TYPE_TXT = 16;
constexpr int TYPE_RP = 17;
constexpr int TYPE_AFSDB = 18;
constexpr int TYPE_X25 = 19;
constexpr int TYPE_ISDN = 20;
constexpr int TYPE_RT = 21;
constexpr int TYPE_NSAP = 22;
constexpr int TYPE_NSAP_PTR = 23;
constexpr int TYPE_SIG = 24;
constexpr int TYPE_KEY = 25;
constexpr int TYPE_PX = 26;
constexpr int TYPE_GPOS = 27;
constexpr int TYPE_AAAA = 28;
constexpr int TYPE_LOC = 29;
constexpr int TYPE_NXT = 30;
constexpr int TYPE_EID = 31;
constexpr int TYPE_NIMLOC = 32;
constexpr int TYPE_SRV = 33;
constexpr int TYPE_ATMA = 34;
constexpr int TYPE_NAPTR = 35;
constexpr int TYPE_KX = 36;
constexpr int TYPE_CERT = 37;
constexpr int TYPE_A6 = 38;
constexpr int TYPE_DNAME = 39;
constexpr int TYPE_SINK = 40;
// A pseudo type: it carries the EDNS options of a message and is not data stored in a zone.
constexpr int TYPE_OPT = 41;
constexpr int TYPE_APL = 42;
constexpr int TYPE_DS = 43;
constexpr int TYPE_SSHFP = 44;
constexpr int TYPE_IPSECKEY = 45;
constexpr int TYPE_RRSIG = 46;
constexpr int TYPE_NSEC = 47;
constexpr int TYPE_DNSKEY = 48;
constexpr int TYPE_DHCID = 49;
constexpr int TYPE_NSEC3 = 50;
constexpr int TYPE_NSEC3PARAM = 51;
constexpr int TYPE_TLSA = 52;
constexpr int TYPE_SMIMEA = 53;
// Numbers are not contiguous: 54 is skipped here and the list later jumps from 62 to 99, so a
// table cannot be indexed by position in this list.
constexpr int TYPE_HIP = 55;
constexpr int TYPE_NINFO = 56;
constexpr int TYPE_RKEY = 57;
constexpr int TYPE_TALINK = 58;
constexpr int TYPE_CDS = 59;
constexpr int TYPE_CDNSKEY = 60;
constexpr int TYPE_OPENPGPKEY = 61;
constexpr int TYPE_CSYNC = 62;
constexpr int TYPE_SPF = 99;
constexpr int TYPE_UINFO = 100;
constexpr int TYPE_UID = 101;
constexpr int TYPE_GID = 102;
constexpr int TYPE_UNSPEC = 103;
constexpr int TYPE_NID = 104;
constexpr int TYPE_L32 = 105;
constexpr int TYPE_L64 = 106;
constexpr int TYPE_LP = 107;
constexpr int TYPE_EUI48 = 108;
constexpr int TYPE_EUI64 = 109;
// From here to 255 the numbers belong to transaction and query types, not to ordinary zone data.
constexpr int TYPE_TKEY = 249;
constexpr int TYPE_TSIG = 250;
constexpr int TYPE_IXFR = 251;
constexpr int TYPE_AXFR = 252;
constexpr int TYPE_MAILB = 253;
constexpr int TYPE_MAILA = 254;
constexpr int TYPE_ANY = 255;
constexpr int TYPE_URI = 256;
constexpr int TYPE_CAA = 257;
constexpr int TYPE_AVC = 258;
// Does not fit a signed 16-bit integer; keep types in an int or an unsigned 16-bit value.
constexpr int TYPE_TA = 32768;
constexpr int TYPE_DLV = 32769;

} // namespace DNS
