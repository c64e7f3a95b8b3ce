// Record classes parsed from answers built byte by byte.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <functional>
#include <string>
#include "dns/resolver/dmarcrecord.h"
#include "dns/resolver/ipaddress.h"
#include "dns/resolver/records.h"
#include "dns/resolver/resources.h"
#include "wire.h"

using namespace Tavolen::Dns;
using namespace Testing::Wire;

namespace {

// An aggregate whose last two members have defaults, so most tests write just {type, data}. The
// order of the members is therefore part of how it is used.
struct Rr {
    unsigned int type;
    Bytes data;
    std::string owner = "example.org";
    unsigned int ttl = 300;
};

// an answer with the records, no question; flags3 0x20 sets the AD bit
Bytes answer(std::vector<Rr> const& records, unsigned char flags3 = 0x80) {
    // The answer count is taken from the list, so the header agrees with the body and index 0 is
    // the first entry of the list.
    Bytes out = header(1, 0x81, flags3, 0, unsigned(records.size()), 0, 0);
    for (auto const& rr : records) record(out, rr.owner, rr.type, rr.ttl, rr.data);
    return out;
}

// Encodes TXT data, in which a length byte precedes each string: {"ab", "cd"} becomes 2 a b 2 c d.
// A string may have at most 255 bytes, since the length is cut to one byte. An empty list gives
// empty data.
Bytes text(std::vector<std::string> const& strings) {
    Bytes out;
    for (auto const& s : strings) {
        out.push_back(static_cast<unsigned char>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}


// All bits set stands for "no preference", which leaves 0 free as a real preference to be written.
Bytes nameData(std::string const& text, unsigned int preference = ~0u) {
    Bytes out;
    if (preference != ~0u) put16(out, preference);
    name(out, text);
    return out;
}

// whether the record class accepts the first record of the answer
template <typename R>
bool accepts(Bytes const& message, std::function<void(R const&)> check = {}) {
    DNS::Response response(message.data(), message.size());
    try {
        // A Mismatch is what counts as a refusal; any other exception leaves the helper and fails
        // the test. The check runs while the message and the response are still alive.
        R record(response.handle(), 0);
        // The default is an empty std::function, and calling that would throw.
        if (check) check(record);
        return true;
    } catch (Mismatch const&) {
        return false;
    }
}

} // namespace

TEST(DnsRecords, TxtJoinsItsStrings) {
    // The strings are joined without a separator. An empty string ends the joining, so "cd" is
    // dropped in the third row, and data without any string is accepted as an empty text.
    struct Case {
        std::vector<std::string> strings;
        std::string joined;
    } const cases[] = {
        {{"v=spf1 a", " -all"}, "v=spf1 a -all"},
        {{"ab", "cd"}, "abcd"},
        {{"ab", "", "cd"}, "ab"},
        {{}, ""},
    };
    for (auto const& c : cases) {
        EXPECT_TRUE(accepts<TxtRecord>(answer({{ns_t_txt, text(c.strings)}}), [&](TxtRecord const& r) {
            EXPECT_EQ(std::string(r.data(), r.size()), c.joined);
            // One zero byte follows the text and is not counted in size(), so data() can also be
            // read as a C string.
            EXPECT_EQ(r.data()[r.size()], 0);
        }));
    }
}

TEST(DnsRecords, SpfRecognition) {
    // The version must be in lower case and be followed by a space or the end of the text; a
    // further digit or a tab makes it no SPF record. Extra spaces before the terms are skipped.
    struct Case {
        std::string text;
        bool spf;
        std::string terms;
    } const cases[] = {
        {"v=spf1", true, ""},
        {"v=spf1    mx -all", true, "mx -all"},
        {"v=spf1 a", true, "a"},
        {"v=spf10 a", false, ""},
        {"V=SPF1 a", false, ""},
        {"v=spf1\ta", false, ""},
        {"v=spf", false, ""},
        {"hello", false, ""},
    };
    for (auto const& c : cases) {
        bool accepted = accepts<SpfRecord>(answer({{ns_t_txt, text({c.text})}}), [&](SpfRecord const& r) {
            EXPECT_EQ(std::string(r.terms(), r.termsSize()), c.terms) << c.text;
        });
        EXPECT_EQ(accepted, c.spf) << c.text;
    }
    // a copied collection keeps terms inside its own text
    Bytes message = answer({{ns_t_txt, text({"v=spf1 a -all"})}, {ns_t_txt, text({"v=spf1 mx"})}});
    DNS::Response response(message.data(), message.size());
    // Held by pointer so that it can be destroyed while the copy lives on. Terms that still
    // pointed into the original's text would then dangle.
    auto original = std::make_unique<SpfRecords>(response);
    SpfRecords copy = *original;
    original.reset();
    ASSERT_EQ(copy.size(), 2u);
    for (auto const& record : copy) {
        EXPECT_GE(record.terms(), record.data());
        // An end equal to the end of the text is allowed, which is where the terms of "v=spf1 a
        // -all" stop.
        EXPECT_LE(record.terms() + record.termsSize(), record.data() + record.size());
    }
    EXPECT_EQ(std::string(copy[1].terms(), copy[1].termsSize()), "mx");
}

TEST(DnsRecords, DkimTags) {
    // Spaces around tags and values are dropped, and a repeated tag takes its last value, so p=a;
    // p=b gives b. Absent tags read as empty texts, and a record without a single usable tag is
    // still accepted.
    struct Case {
        std::string text;
        bool accepted;
        std::string version, keyType, publicKey, flags;
    } const cases[] = {
        {"v=DKIM1; k=rsa; p=MIGfMA0", true, "DKIM1", "rsa", "MIGfMA0", ""},
        {"k=rsa; p=MIGfMA0", true, "", "rsa", "MIGfMA0", ""},
        {"v=DKIM2; k=rsa; p=MIGfMA0", false, "", "", "", ""},
        {" v=DKIM2; k=rsa; p=MIGfMA0", true, "", "rsa", "MIGfMA0", ""},
        {"v=DKIM1; p = abc ; t=y:s", true, "DKIM1", "", "abc", "y:s"},
        {"v=DKIM1; p=", true, "DKIM1", "", "", ""},
        {"v=DKIM1; n=note; g=*; p=a; p=b", true, "DKIM1", "", "b", ""},
        {"garbage", true, "", "", "", ""},
    };
    for (auto const& c : cases) {
        bool accepted = accepts<DkimRecord>(answer({{ns_t_txt, text({c.text})}}), [&](DkimRecord const& r) {
            // These checks do not run for a refused row, so the empty columns of such a row are
            // placeholders.
            EXPECT_EQ(r.version(), c.version) << c.text;
            EXPECT_EQ(r.keyType(), c.keyType) << c.text;
            EXPECT_EQ(r.publicKey(), c.publicKey) << c.text;
            EXPECT_EQ(r.flags(), c.flags) << c.text;
        });
        EXPECT_EQ(accepted, c.accepted) << c.text;
    }
}

TEST(DnsRecords, DmarcPolicy) {
    struct Case {
        std::string text;
        // 0 marks a row that must be refused. That works as long as none of the policy constants
        // is 0, DmarcRecord::none included.
        int policy;
    } const cases[] = {
        {"v=DMARC1; p=reject", DmarcRecord::reject},
        {"v=DMARC1; p = quarantine; rua=mailto:a@b", DmarcRecord::quarantine},
        {"v=DMARC1;p=none", DmarcRecord::none},
        {"v=DMARC1; p=block", 0},
        {"v=DMARC1; sp=reject", 0},
        {"v=spf1 -all", 0},
    };
    for (auto const& c : cases) {
        bool accepted = accepts<DmarcRecord>(answer({{ns_t_txt, text({c.text})}}),
                                             [&](DmarcRecord const& r) { EXPECT_EQ(r.policy(), c.policy); });
        EXPECT_EQ(accepted, c.policy != 0) << c.text;
    }
}

TEST(DnsRecords, Caa) {
    // The length byte is passed separately from the bytes that follow, so a case can claim a tag
    // longer than its data.
    auto caa = [](int flags, int length, std::string const& rest) {
        Bytes out{static_cast<unsigned char>(flags), static_cast<unsigned char>(length)};
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    };
    // The data has no separator: the length 5 alone splits "issueca.example" into "issue" and the
    // ten bytes of "ca.example".
    EXPECT_TRUE(accepts<CaaRecord>(answer({{ns_t_caa, caa(128, 5, "issueca.example")}}), [](CaaRecord const& r) {
        EXPECT_EQ(r.flags(), 128);
        EXPECT_STREQ(r.tag(), "issue");
        EXPECT_EQ(std::string(r.value(), r.valueSize()), "ca.example");
        EXPECT_EQ(r.valueSize(), 10u);
    }));
    // A tag may use up all the data, which leaves an empty value and is no error.
    EXPECT_TRUE(accepts<CaaRecord>(answer({{ns_t_caa, caa(0, 1, "x")}}), [](CaaRecord const& r) {
        EXPECT_STREQ(r.tag(), "x");
        EXPECT_EQ(r.valueSize(), 0u);
    }));
    EXPECT_FALSE(accepts<CaaRecord>(answer({{ns_t_caa, caa(0, 0, "issue")}})));
    // Twenty bytes follow, so a tag of 16 is refused for its length and not for want of data,
    // unlike the two cases after it.
    EXPECT_FALSE(accepts<CaaRecord>(answer({{ns_t_caa, caa(0, 16, std::string(20, 'a'))}})));
    EXPECT_FALSE(accepts<CaaRecord>(answer({{ns_t_caa, caa(0, 9, "issue")}})));
    EXPECT_FALSE(accepts<CaaRecord>(answer({{ns_t_caa, Bytes{0, 1}}})));
}

TEST(DnsRecords, TlsaCarriesTheAuthenticatedBit) {
    Bytes data{3, 1, 1};
    // The bytes count from 0 to 31, so the last one equals its index and a shifted or shortened
    // copy would show.
    for (int i = 0; i < 32; ++i) data.push_back(static_cast<unsigned char>(i));
    for (unsigned char flags3 : {0x80, 0xa0}) {
        EXPECT_TRUE(accepts<TlsaRecord>(answer({{ns_t_tlsa, data}}, flags3), [&](TlsaRecord const& r) {
            EXPECT_EQ(r.usage(), 3);
            EXPECT_EQ(r.selector(), 1);
            EXPECT_EQ(r.matching(), 1);
            ASSERT_EQ(r.data().size(), 32u);
            EXPECT_EQ(static_cast<unsigned char>(r.data()[31]), 31);
            // The bit comes from the header of the message, not from the record: 0xa0 is 0x80 with
            // 0x20 set, and the record data is the same in both turns.
            EXPECT_EQ(r.authenticated(), flags3 == 0xa0);
        }));
    }
    // Two bytes leave no room for the matching type.
    EXPECT_FALSE(accepts<TlsaRecord>(answer({{ns_t_tlsa, Bytes{3, 1}}})));
}

TEST(DnsRecords, NamesAndAddresses) {
    EXPECT_TRUE(accepts<MxRecord>(answer({{ns_t_mx, nameData("mx.example.org", 10)}}), [](MxRecord const& r) {
        EXPECT_EQ(r.preference(), 10u);
        EXPECT_STREQ(r.target(), "mx.example.org");
        EXPECT_STREQ(r.name(), "example.org");
        EXPECT_EQ(r.ttl(), 300u);
    }));
    // The root name, encoded as an empty name, is shown as "." and not as an empty text.
    EXPECT_TRUE(accepts<MxRecord>(answer({{ns_t_mx, nameData("", 0)}}),
                                  [](MxRecord const& r) { EXPECT_STREQ(r.target(), "."); }));
    for (unsigned type : {ns_t_ns, ns_t_cname, ns_t_ptr}) {
        Bytes message = answer({{type, nameData("target.example.org")}});
        DNS::Response response(message.data(), message.size());
        // The record is a temporary that ends with this statement, so its target is copied into a
        // string.
        std::string target = type == ns_t_ns      ? NsRecord(response.handle(), 0).target()
                             : type == ns_t_cname ? CnameRecord(response.handle(), 0).target()
                                                  : PtrRecord(response.handle(), 0).target();
        EXPECT_EQ(target, "target.example.org");
    }
    EXPECT_TRUE(accepts<ARecord>(answer({{ns_t_a, Bytes{192, 0, 2, 7}}}), [](ARecord const& r) {
        EXPECT_EQ(DNS::Ip(r.address()), DNS::Ip("192.0.2.7"));
    }));
    Bytes v6(16, 0);
    v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = 0xb8, v6[15] = 1;
    EXPECT_TRUE(accepts<AaaaRecord>(answer({{ns_t_aaaa, v6}}), [](AaaaRecord const& r) {
        EXPECT_EQ(DNS::Ip(r.address()), DNS::Ip("2001:db8::1"));
    }));
    // the wrong type is a mismatch carrying both types
    Bytes message = answer({{ns_t_a, Bytes{192, 0, 2, 7}}});
    DNS::Response response(message.data(), message.size());
    try {
        MxRecord record(response.handle(), 0);
        ADD_FAILURE() << "accepted an A record as MX";
    } catch (Mismatch const& mismatch) {
        // The exception names the type that the class wanted and the one it met, so a caller can
        // tell a foreign record from a damaged one.
        EXPECT_EQ(mismatch.expected, ns_t_mx);
        EXPECT_EQ(mismatch.found, ns_t_a);
    }
    // Index 1 is one past the single record.
    EXPECT_THROW(MxRecord(response.handle(), 1), std::runtime_error);
}

TEST(DnsRecords, ShortDataIsRejected) {
    // In wire form this is two bytes of preference, then 2 m x, then 7 and "example". Cutting
    // after six bytes keeps the 7 but none of the seven letters it announces.
    Bytes longName = nameData("mx.example.org", 10);
    // an MX whose name runs on past its data into the next record
    Bytes cut(longName.begin(), longName.begin() + 6);
    struct Case {
        char const* what;
        unsigned type;
        Bytes data;
    } const cases[] = {
        {"A of 3 bytes", ns_t_a, Bytes{192, 0, 2}},
        {"AAAA of 15 bytes", ns_t_aaaa, Bytes(15, 1)},
        {"MX of 1 byte", ns_t_mx, Bytes{0}},
        {"MX without a name", ns_t_mx, Bytes{0, 10}},
        {"MX name past the data", ns_t_mx, cut},
        {"NS without data", ns_t_ns, Bytes{}},
        {"TXT string past the data", ns_t_txt, Bytes{5, 'a', 'b'}},
        {"TXT second string past the data", ns_t_txt, Bytes{1, 'a', 9, 'b'}},
    };
    for (auto const& c : cases) {
        // a trailing TXT record gives the bytes that a careless parse would read
        Bytes message = answer({{c.type, c.data}, {ns_t_txt, text({"trailing bytes", "more bytes"})}});
        DNS::Response response(message.data(), message.size());
        bool accepted = true;
        try {
            // Each case builds a temporary and drops it, since the constructor's exception is the
            // whole result. The TXT rows go to the default.
            switch (c.type) {
            case ns_t_a: ARecord(response.handle(), 0); break;
            case ns_t_aaaa: AaaaRecord(response.handle(), 0); break;
            case ns_t_mx: MxRecord(response.handle(), 0); break;
            case ns_t_ns: NsRecord(response.handle(), 0); break;
            default: TxtRecord(response.handle(), 0); break;
            }
        } catch (Mismatch const& mismatch) {
            accepted = false;
            // Data that is too short is reported as a Mismatch too, even though the type is right.
            // Even the TXT row whose first string is intact is refused as a whole.
            EXPECT_EQ(mismatch.expected, c.type);
        }
        EXPECT_FALSE(accepted) << c.what;
    }
}

TEST(DnsRecords, CollectionsSkipWhatTheyCannotUse) {
    Bytes message = answer({
        {ns_t_cname, nameData("other.example.org")},
        {ns_t_mx, nameData("b.example.org", 20)},
        {ns_t_mx, Bytes{0}},
        {ns_t_mx, nameData("a.example.org", 10)},
        {ns_t_mx, nameData("c.example.org", 20)},
    });
    DNS::Response response(message.data(), message.size());
    MxRecords records(response);
    // Three of the five records remain: the CNAME has the wrong type and the MX of one byte is
    // damaged, and neither spoils the others.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_STREQ(records[0].target(), "a.example.org");
    // The records are sorted by preference, giving 10, 20, 20. Which of the two with 20 comes
    // first is left open, so their targets are not compared.
    EXPECT_EQ(records[1].preference(), 20u);
    EXPECT_EQ(records[2].preference(), 20u);

    try {
        // When no record of the type is left, the constructor throws instead of giving an empty
        // collection.
        TxtRecords none(response);
        ADD_FAILURE() << "no TXT records, yet a collection";
    } catch (Exception const& e) {
        EXPECT_EQ(e.type(), NoRecords);
        EXPECT_STREQ(e.what(), "No records of this type");
    }
}
