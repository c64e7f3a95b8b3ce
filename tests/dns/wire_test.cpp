// Wire messages, records, queries, identifiers, reverse names and local answers.
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include "dns/core/hosts.h"
#include "dns/core/message.h"
#include "dns/core/query.h"
#include "dns/core/reverse.h"
#include "dns/core/types.h"
#include "wire.h"

using namespace Testing::Wire;

namespace {

// Runs the callable and gives the text of its std::runtime_error. A missing exception yields a
// text of its own, so the comparison fails readably; other exception types pass through.
template <typename F>
std::string failure(F&& f) {
    try {
        f();
    } catch (std::runtime_error const& error) {
        return error.what();
    }
    return "(no exception)";
}

Bytes bytes(DNS::Query const& query) {
    return Bytes(query.data(), query.data() + query.size());
}

} // namespace

TEST(Query, ExampleComTypeAIsTheExpected40Bytes) {
    DNS::Query query(0, "example.com", DNS::TYPE_A, DNS::Bits(0), nullptr);
    Bytes got = bytes(query);
    // 12 bytes of header, 13 of name, 4 of type and class and 11 of OPT record make the 40. In the
    // OPT record 0x04b0 is the payload size of 1200.
    Bytes expected = {0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1,
                      7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,
                      0, 1, 0, 1,
                      0, 0, 41, 0x04, 0xb0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(got.size(), 40u);
    // The identifier differs from run to run, so it is copied into the expected bytes and checked
    // separately below.
    expected[0] = got[0];
    expected[1] = got[1];
    EXPECT_EQ(got, expected);
    EXPECT_EQ(query.id(), unsigned(got[0] << 8 | got[1]));
    EXPECT_NE(query.id(), 0);
    EXPECT_EQ(query.opcode(), 0);
    EXPECT_EQ(query.questions(), 1u);
}

TEST(Query, BitsGoIntoHeaderAndEdnsFlags) {
    struct Case {
        int bits;
        unsigned char byte3;
        unsigned char ednsflags;
    } cases[] = {
        {0, 0x00, 0x00},
        {DNS::BIT_AD, 0x20, 0x00},
        {DNS::BIT_CD, 0x10, 0x00},
        {DNS::BIT_DO, 0x00, 0x80},
        {DNS::BIT_AD | DNS::BIT_CD | DNS::BIT_DO, 0x30, 0x80},
    };
    for (auto const& c : cases) {
        DNS::Query query(0, "example.com", DNS::TYPE_A, DNS::Bits(c.bits), nullptr);
        Bytes got = bytes(query);
        ASSERT_EQ(got.size(), 40u);
        EXPECT_EQ(got[3], c.byte3) << c.bits;
        // The OPT record starts at offset 29: one byte of root name, two of type, two of class,
        // then the extended code at 34, the version at 35 and the flags at 36.
        EXPECT_EQ(got[36], c.ednsflags) << c.bits; // high byte of the EDNS flags
        EXPECT_EQ(got[2], 0x01) << c.bits;
    }
}

TEST(Query, LongestNameLeavesNoRoomForEdns) {
    // 3 labels of 63 and one of 61: 64*3 + 62 + 1 = 255 wire bytes
    std::string name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                       std::string(61, 'd');
    DNS::Query query(0, name.c_str(), DNS::TYPE_A, DNS::Bits(0), nullptr);
    Bytes got = bytes(query);
    // 12 of header, 255 of name and 4 of type and class. The 11 bytes of the OPT record no longer
    // fit; it is left out without an error, and the additional count has to be 0 to match.
    EXPECT_EQ(got.size(), 271u);
    EXPECT_EQ(got[10], 0);
    EXPECT_EQ(got[11], 0);
}

// The rows sit just outside the limits: a label of 64 bytes where 63 are allowed, a name of 4 * 64
// + 1 = 257 wire bytes where 255 are allowed, and types on either side of 0 to 65535.
TEST(Query, ErrorTexts) {
    struct Case {
        int opcode;
        std::string name;
        int type;
        char const* text;
    } cases[] = {
        {0, std::string(64, 'a') + ".example", DNS::TYPE_A, "failed domain name compression"},
        {0, std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd'),
         DNS::TYPE_A, "failed domain name compression"},
        {2, "example.com", DNS::TYPE_A, "invalid dns operation"},
        {0, "example.com", -1, "invalid type passed to dns query"},
        {0, "example.com", 65536, "invalid type passed to dns query"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(failure([&] { DNS::Query(c.opcode, c.name.c_str(), c.type, DNS::Bits(0), nullptr); }), c.text)
            << c.name;
}

// The data text travels as the owner name of a NULL record in the additional section, ahead of the
// OPT record, which explains the count of 2 and the index 0 below.
TEST(Query, NotifyCarriesItsDataRecordAndChecksRoom) {
    auto const* data = reinterpret_cast<unsigned char const*>("host.example.com");
    DNS::Query query(4, "example.com", DNS::TYPE_SOA, DNS::Bits(0), data);
    DNS::Request request(query);
    EXPECT_EQ(request.opcode(), 4);
    EXPECT_EQ(request.additional(), 2u);
    EXPECT_EQ(request.records(ns_s_ar, DNS::TYPE_NULL, 1), 1u);
    // An OPT record carries the payload size in its class field, so it is looked up with class
    // 1200 instead of 1.
    EXPECT_EQ(request.records(ns_s_ar, DNS::TYPE_OPT, 1200), 1u);
    DNS::Record record(request, ns_s_ar, 0);
    EXPECT_STREQ(record.name(), "host.example.com");

    // a question name of 255 bytes leaves 1 byte: no room for the data record
    std::string name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                       std::string(61, 'd');
    auto const* other = reinterpret_cast<unsigned char const*>("x");
    EXPECT_EQ(failure([&] { DNS::Query(4, name.c_str(), DNS::TYPE_SOA, DNS::Bits(0), other); }),
              "failed data name compression");
    // one whose data record fits only without its fixed part
    std::string shorter = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                          std::string(51, 'd');
    // This name takes 64 * 3 + 52 + 1 = 245 bytes, the message 261, which leaves 11. The data name
    // "x" needs 3 of them, but its 10 bytes of type, class, TTL and length do not fit behind it.
    EXPECT_EQ(failure([&] { DNS::Query(4, shorter.c_str(), DNS::TYPE_SOA, DNS::Bits(0), other); }),
              "failed data name compression");
}

TEST(Query, MatchesAnswersByIdAndQuestion) {
    DNS::Query query(0, "Example.COM", DNS::TYPE_A, DNS::Bits(0), nullptr);
    Bytes request = bytes(query);
    auto matches = [&](Reply const& reply) {
        Bytes raw = answer(request, reply);
        DNS::Response response(raw.data(), raw.size());
        return query.matches(response);
    };
    EXPECT_TRUE(matches(Reply{}));
    Reply othercase;
    othercase.question = "eXAMPLE.com";
    EXPECT_TRUE(matches(othercase));
    Reply otherid;
    // The mask keeps the value within 16 bits. An identifier of 65535 gives 0, which answer()
    // still uses as given, since only a negative one means "copy from the request".
    otherid.id = (query.id() + 1) & 0xffff;
    EXPECT_FALSE(matches(otherid));
    Reply othername;
    othername.question = "example.org";
    EXPECT_FALSE(matches(othername));

    Bytes raw = answer(request, Reply{});
    // A reply without records ends with the question, whose last four bytes are type and class, so
    // the third from the end is the low byte of the type.
    raw[raw.size() - 3] = DNS::TYPE_AAAA; // the question's type
    DNS::Response response(raw.data(), raw.size());
    EXPECT_FALSE(query.matches(response));
}

TEST(IdGenerator, NeverZeroAndSeparatePerThread) {
    DNS::IdGenerator generator(12345);
    // 200000 draws exceed the capacity of 32768 more than six times, so the run also covers what
    // the generator does beyond it.
    for (int i = 0; i < 200000; ++i) ASSERT_NE(generator.generate(), 0);
    EXPECT_EQ(DNS::IdGenerator::capacity(), 32768u);

    // each thread draws from its own generator, seeded from the kernel: two
    // threads do not produce the same sequence
    auto draw = [] {
        std::vector<unsigned short> ids;
        // randomids() is called inside the thread that draws, as calling it outside and sharing
        // the reference would test one generator twice.
        for (int i = 0; i < 16; ++i) ids.push_back(DNS::randomids().generate());
        return ids;
    };
    std::vector<unsigned short> first, second;
    std::thread a([&] { first = draw(); });
    std::thread b([&] { second = draw(); });
    a.join();
    b.join();
    EXPECT_NE(first, second);
    EXPECT_NE(&DNS::randomids(), nullptr);
}

TEST(Message, ParseErrorsAndResponseCodes) {
    // Five bytes are less than the 12 of a DNS header, so parsing fails before any section is
    // looked at.
    unsigned char five[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(failure([&] { DNS::Response(five, 5); }), "failed to parse dns message");

    // Builds a message without a question whose response code is split: the low four bits in the
    // header, the upper ones in the OPT record. With optSecond an address record comes first, so
    // the OPT record has to be searched for and not assumed at index 0.
    auto withOpt = [](unsigned char rcode, bool opt, bool optSecond, unsigned int extended) {
        Bytes raw = header(7, 0x81, static_cast<unsigned char>(0x80 | rcode), 0, 0, 0, opt ? (optSecond ? 2 : 1) : 0);
        if (optSecond) record(raw, "x.example", DNS::TYPE_A, 0, Bytes{1, 2, 3, 4});
        if (opt) {
            // owner root, type 41, class 1200, TTL with the extended code in its high byte
            name(raw, "");
            put16(raw, 41);
            put16(raw, 1200);
            put32(raw, extended << 24);
            put16(raw, 0);
        }
        return raw;
    };
    struct Case {
        unsigned char rcode;
        bool opt, second;
        unsigned int extended;
        int expected;
    } cases[] = {{0, true, false, 1, 16}, {3, false, false, 0, 3}, {0, true, true, 1, 16}, {2, true, false, 0, 2}};
    // The full code is the extended part times 16 plus the header part: extended 1 with header
    // code 0 gives 16. Without an OPT record the header code stands alone.
    for (auto const& c : cases) {
        Bytes raw = withOpt(c.rcode, c.opt, c.second, c.extended);
        DNS::Response response(raw.data(), raw.size());
        EXPECT_EQ(response.rcode(), c.expected);
    }
}

TEST(Message, RecordsAndExtractors) {
    Bytes raw = header(9, 0x81, 0x80, 1, 5, 0, 0);
    name(raw, "a.example");
    put16(raw, 1);
    put16(raw, 1);
    record(raw, "a.example", DNS::TYPE_A, 30, Bytes{192, 0, 2, 1});
    // One byte short for an address. The message as a whole still parses and the record is
    // counted; the error comes when the address is extracted.
    record(raw, "a.example", DNS::TYPE_A, 30, Bytes{192, 0, 2});
    // An IPv4 address mapped into IPv6: ten zero bytes, two of 0xff, then the four address bytes.
    // Extraction has to give it back as version 4.
    Bytes mapped(16, 0);
    mapped[10] = mapped[11] = 0xff;
    mapped[12] = 192;
    mapped[14] = 2;
    mapped[15] = 1;
    record(raw, "a.example", DNS::TYPE_AAAA, 30, mapped);
    Bytes root = {0};
    record(raw, "", DNS::TYPE_PTR, 30, root);
    Bytes mx = {0, 10};
    name(mx, "mx.example");
    record(raw, "a.example", DNS::TYPE_MX, 30, mx);
    DNS::Response response(raw.data(), raw.size());

    EXPECT_EQ(response.id(), 9);
    EXPECT_EQ(response.records(ns_s_an, DNS::TYPE_A, 1), 2u);
    DNS::Answer a(response, 0), small(response, 1), aaaa(response, 2), ptr(response, 3), mxrecord(response, 4);
    EXPECT_EQ(DNS::A(a).ip(), DNS::Ip("192.0.2.1"));
    EXPECT_EQ(DNS::A(a).ttl(), 30u);
    // The braces matter: DNS::A(small); with parentheses would declare a new variable named small
    // and extract nothing.
    EXPECT_EQ(failure([&] { DNS::A{small}; }), "record too small");
    EXPECT_EQ(failure([&] { DNS::A{aaaa}; }), "type mismatch / wrong record type");
    DNS::Ip ip = DNS::AAAA(aaaa).ip();
    EXPECT_EQ(ip.version(), 4);
    EXPECT_EQ(ip, DNS::Ip("192.0.2.1"));
    EXPECT_EQ(DNS::extract(aaaa), ip);
    EXPECT_EQ(failure([&] { DNS::extract(mxrecord); }), "Ips can only be extracted from A and AAAA records");
    // the same through the address's own constructors
    EXPECT_EQ(DNS::Ip(DNS::A(a)), DNS::Ip("192.0.2.1"));
    EXPECT_EQ(DNS::Ip(DNS::AAAA(aaaa)).version(), 4);
    // The cast selects the constructor for a general record, which has to go by the record's own
    // type and refuse an MX.
    EXPECT_EQ(DNS::Ip(static_cast<DNS::Record const&>(aaaa)), ip);
    EXPECT_EQ(DNS::Ip(static_cast<DNS::Record const&>(a)), DNS::Ip("192.0.2.1"));
    EXPECT_EQ(failure([&] { DNS::Ip{static_cast<DNS::Record const&>(mxrecord)}; }),
              "Ips can only be extracted from A and AAAA records");
    // The root is shown differently by the two accessors: "." as an owner name, the empty string
    // as a PTR target.
    EXPECT_STREQ(ptr.name(), ".");
    EXPECT_STREQ(DNS::PTR(response, ptr).target(), "");
    DNS::MX exchange(response, mxrecord);
    EXPECT_STREQ(exchange.exchange(), "mx.example");
    EXPECT_EQ(exchange.preference(), 10);

    DNS::Canonicalizer canonical;
    ASSERT_TRUE(DNS::A(a).rdata(canonical));
    // The canonical form puts the data length, here 4, in front of the address bytes.
    EXPECT_EQ(Bytes(canonical.data(), canonical.data() + canonical.size()), (Bytes{0, 0, 0, 4, 192, 0, 2, 1}));
}

// A name in PTR or MX data ends inside that data: with the data too short, the name
// must not be read on into the next record (here owned by "attacker.example").
TEST(Message, NamesStayInsideTheirRecord) {
    Bytes longName;
    name(longName, "mx.example");
    struct Case {
        unsigned int type;
        Bytes data;
    } const cases[] = {
        {DNS::TYPE_PTR, Bytes{}},
        {DNS::TYPE_MX, Bytes{0, 10}},
        // the name's first label fits, the rest would come from the next record
        {DNS::TYPE_PTR, Bytes(longName.begin(), longName.begin() + 3)},
        {DNS::TYPE_MX, Bytes{0, 10, 2, 'm', 'x'}},
    };
    // Read past its end, each of these names would run into the next record's owner. The three
    // bytes 2, m, x, for instance, would continue with that record's first label and look like a
    // complete name.
    for (auto const& c : cases) {
        Bytes raw = header(1, 0x81, 0x80, 0, 2, 0, 0);
        record(raw, "victim.example", c.type, 30, c.data);
        record(raw, "attacker.example", DNS::TYPE_A, 30, Bytes{192, 0, 2, 1});
        DNS::Response response(raw.data(), raw.size());
        DNS::Answer answer(response, 0);
        if (c.type == DNS::TYPE_PTR) {
            EXPECT_EQ(failure([&] { DNS::PTR(response, answer); }), "failed to decompress name") << c.data.size();
        } else {
            EXPECT_EQ(failure([&] { DNS::MX(response, answer); }), "failed to decompress name") << c.data.size();
        }
    }
    // a compression pointer may still lead to a name elsewhere in the message
    Bytes raw = header(1, 0x81, 0x80, 0, 2, 0, 0);
    record(raw, "target.example", DNS::TYPE_A, 30, Bytes{192, 0, 2, 1});
    // There is no question in this message, so offset 12 is the owner name of the first answer,
    // target.example.
    record(raw, "p.example", DNS::TYPE_PTR, 30, Bytes{0xc0, 12});
    DNS::Response response(raw.data(), raw.size());
    EXPECT_STREQ(DNS::PTR(response, DNS::Answer(response, 1)).target(), "target.example");
}

TEST(Message, DecompressionAndCopies) {
    Bytes raw = header(1, 0x81, 0x80, 0, 1, 0, 0);
    Bytes bad = {0xc0, 0xff}; // a pointer past the end
    record(raw, "p.example", DNS::TYPE_PTR, 0, bad);
    // The buffer and the first response are both gone when the lambda returns, so whatever is read
    // afterwards has to come from the copy's own bytes.
    auto* copy = [&] {
        std::vector<unsigned char> buffer = raw;
        auto* response = new DNS::Response(buffer.data(), buffer.size());
        auto* owned = new DNS::Response(*response);
        delete response;
        return owned;
    }();
    // the copy owns its bytes: it outlives the buffer it came from
    DNS::Answer answer(*copy, 0);
    EXPECT_STREQ(answer.name(), "p.example");
    // The pointer leads to offset 255 of a much shorter message. It is met when the target is
    // decoded, not when the record is read, so the owner name above is still available.
    EXPECT_EQ(failure([&] { DNS::PTR(*copy, answer); }), "failed to decompress name");
    delete copy;
}

TEST(Reverse, NamesBothWays) {
    EXPECT_STREQ(DNS::Reverse(DNS::Ip("192.0.2.1")), "1.2.0.192.in-addr.arpa");
    DNS::Reverse six(DNS::Ip("2001:db8::1"));
    EXPECT_STREQ(six, "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");
    // 32 hex digits, a dot behind each of them and the 8 characters of "ip6.arpa" make 72.
    EXPECT_EQ(six.size(), 72u);
    EXPECT_EQ(six.ip(), DNS::Ip("2001:db8::1"));
    // The suffix is recognised regardless of case, as DNS names require.
    EXPECT_EQ(DNS::Reverse("1.2.0.192.IN-ADDR.ARPA").ip(), DNS::Ip("192.0.2.1"));
    EXPECT_EQ(failure([] { DNS::Reverse("example"); }), "address is not in reverse notation");
    std::string longname(128, 'a');
    EXPECT_EQ(failure([&] { DNS::Reverse(longname.c_str()); }), "address is too long to contain an IPv4 address");
}

TEST(FakeResponse, LocalAnswerFormAndRoom) {
    DNS::Query query(0, "host.example", DNS::TYPE_A, DNS::Bits(0), nullptr);
    DNS::Request request(query);
    DNS::Question question(request, 0);
    DNS::FakeResponse fake(request, question);
    ASSERT_TRUE(fake.append("host.example", DNS::Ip("192.0.2.7")));
    DNS::Response response(fake.data(), fake.size());
    EXPECT_EQ(response.id(), query.id());
    EXPECT_TRUE(response.flag(ns_f_qr));
    EXPECT_TRUE(response.flag(ns_f_ra));
    EXPECT_TRUE(response.flag(ns_f_ad));
    EXPECT_TRUE(response.recursiondesired());
    DNS::Answer record(response, 0);
    // A TTL of 0 tells the receiver not to cache the local answer.
    EXPECT_EQ(record.ttl(), 0u);
    EXPECT_EQ(DNS::A(record).ip(), DNS::Ip("192.0.2.7"));

    // a table with more addresses than fit: each record is checked before it
    // is written, the message stays well formed and bounded
    DNS::FakeResponse full(request, question);
    // The loop ends only when append() refuses a record. The refusal must leave the message as it
    // was, which the parse and the matching counts below confirm.
    std::size_t appended = 0;
    while (full.append("host.example", DNS::Ip("2001:db8::1"))) ++appended;
    EXPECT_LE(full.size(), DNS::FakeResponse::capacity);
    EXPECT_EQ(full.answers(), appended);
    // Guards against a limit that is kept merely by refusing too early.
    EXPECT_GT(appended, 100u);
    DNS::Response big(full.data(), full.size());
    EXPECT_EQ(big.records(ns_s_an, DNS::TYPE_AAAA, 1), appended);
    // PTR records with long names too
    DNS::FakeResponse names(request, question);
    // The number put in front makes each target distinct. With up to three digits the first label
    // stays within 63 bytes.
    std::string target = std::string(60, 'x') + ".example";
    std::size_t ptrs = 0;
    while (names.append("host.example", (std::to_string(ptrs) + target).c_str())) ++ptrs;
    EXPECT_LE(names.size(), DNS::FakeResponse::capacity);
    DNS::Response ptrresponse(names.data(), names.size());
    EXPECT_EQ(ptrresponse.records(ns_s_an, DNS::TYPE_PTR, 1), ptrs);
    // The last record is the one a wrong size check would cut off, so its whole target is
    // compared.
    DNS::Answer last(ptrresponse, int(ptrs - 1));
    EXPECT_STREQ(DNS::PTR(ptrresponse, last).target(), (std::to_string(ptrs - 1) + target).c_str());
}
