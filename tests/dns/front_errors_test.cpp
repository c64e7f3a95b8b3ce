// Kinds and texts of the DNS exceptions.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include "dns/resolver/error.h"

using namespace Tavolen::Dns;

// Checks how the DNS exception classes turn an error code into a text, a kind and the answers of
// temporary() and nxdomain(). The codes come from two sources, DNS answers and getaddrinfo(), and
// each has its own table. The last test covers the plain Exception, the timeout and the IDN error.
// No server is asked, so these tests need no fixture.
TEST(DnsErrors, RcodeTable) {
    // Codes 1, 2, 4 and 5 count as temporary and only 3 means that the name does not exist. Codes
    // 9 and 10 count as "no records". The values 0, 11 and 16 have no text of their own and share
    // the unknown one.
    struct Case {
        int rcode;
        char const* text;
        Error type;
    } const cases[] = {
        {0, "Unknown error: Rcode unknown", Unknown},
        {1, "rcode 1 (FORMERR): Format Error", Temporary},
        {2, "rcode 2 (SERVFAIL): Server Failure", Temporary},
        {3, "rcode 3 (NXDOMAIN): Non-Existent Domain", NxDomain},
        {4, "rcode 4 (NOTIMP): Not Implemented", Temporary},
        {5, "rcode 5 (REFUSED): Query Refused", Temporary},
        {6, "rcode 6 (YXDOMAIN): Name Exists when it should not", Unknown},
        {7, "rcode 7 (YXRRSET): RR Set Exists when it should not", Unknown},
        {8, "rcode 8 (NXRRSET): RR Set that should exist does not", Unknown},
        {9, "rcode 9 (NOTAUTH): Server Not Authoritative for zone", NoRecords},
        {10, "rcode 10 (NOTZONE): Name not contained in zone", NoRecords},
        {11, "Unknown error: Rcode unknown", Unknown},
        {16, "Unknown error: Rcode unknown", Unknown},
    };
    for (auto const& c : cases) {
        RcodeException e(c.rcode);
        // The calls go through the base class, as in a handler that catches Exception, so they
        // reach the derived answers only if the functions are virtual.
        Exception const& base = e;
        EXPECT_STREQ(base.what(), c.text) << c.rcode;
        EXPECT_EQ(base.type(), c.type) << c.rcode;
        EXPECT_EQ(base.temporary(), c.type == Temporary) << c.rcode;
        EXPECT_EQ(base.nxdomain(), c.rcode == 3) << c.rcode;
        EXPECT_EQ(e.rcode(), c.rcode);
    }
}

TEST(DnsErrors, GaiTable) {
    // Only four codes have a kind of their own, and the rest, 0 included, are Unknown.
    struct Case {
        int code;
        Error type;
    } const cases[] = {
        {EAI_SYSTEM, System},    {EAI_NODATA, NoRecords}, {EAI_AGAIN, Temporary},    {EAI_NONAME, NxDomain},
        {EAI_MEMORY, Unknown},   {EAI_FAMILY, Unknown},   {EAI_FAIL, Unknown},       {EAI_BADFLAGS, Unknown},
        {EAI_OVERFLOW, Unknown}, {0, Unknown},
    };
    for (auto const& c : cases) {
        // Set anew before each construction, because for EAI_SYSTEM the text comes from errno, and
        // the checks of the round before may have changed it.
        errno = ENOENT;
        // A null list is allowed here, for failures where getaddrinfo() gave no result.
        GaiException e(c.code, nullptr);
        Exception const& base = e;
        EXPECT_EQ(base.type(), c.type) << c.code;
        EXPECT_EQ(base.temporary(), c.code == EAI_AGAIN) << c.code;
        EXPECT_EQ(base.nxdomain(), c.code == EAI_NONAME) << c.code;
        // EAI_SYSTEM only says that a system call failed, so the reason is taken from errno. All
        // other codes use the text of gai_strerror().
        if (c.code == EAI_SYSTEM) EXPECT_STREQ(e.what(), std::strerror(ENOENT));
        else EXPECT_STREQ(e.what(), gai_strerror(c.code));
    }
}

TEST(DnsErrors, GaiReleasesTheList) {
    addrinfo hints{};
    // With a numeric address and this flag getaddrinfo() makes no name lookup, so the test gets a
    // real list without a network.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    ASSERT_EQ(getaddrinfo("192.0.2.1", nullptr, &hints, &list), 0);
    // the leak checker of the sanitizer build catches a list that is kept
    GaiException e(EAI_FAMILY, list);
    EXPECT_EQ(e.type(), Unknown);
}

TEST(DnsErrors, KindsAndPlainExceptions) {
    // The values 5 and 7 lie beyond the named kinds. They get the unknown text, but type() still
    // returns the number unchanged.
    struct Case {
        int value;
        char const* text;
    } const cases[] = {{0, "Unknown Error"},          {1, "Temporary Error"}, {2, "Hostname does not exist"},
                       {3, "No records of this type"}, {4, "System Error"},    {5, "Unknown Error"},
                       {7, "Unknown Error"}};
    for (auto const& c : cases) {
        Exception e{Error(c.value)};
        EXPECT_STREQ(e.what(), c.text);
        EXPECT_EQ(int(e.type()), c.value);
        // This holds for the values 1 and 2 as well, although their texts speak of a temporary
        // error and a missing host.
        EXPECT_FALSE(e.temporary());
        EXPECT_FALSE(e.nxdomain());
        EXPECT_STREQ(errorText(Error(c.value)), c.text);
    }
    // only type() tells the kind of a plain exception
    Exception temporary("Temporary Error", Temporary);
    EXPECT_EQ(temporary.type(), Temporary);
    EXPECT_FALSE(temporary.temporary());

    // Unlike the plain exception of the same kind above, a timeout does answer true to
    // temporary(), so code that retries on that answer will try again.
    TimeoutException timeout;
    EXPECT_STREQ(timeout.what(), "DNS request timeout");
    EXPECT_EQ(timeout.type(), Temporary);
    EXPECT_TRUE(timeout.temporary());
    EXPECT_FALSE(timeout.nxdomain());

    // The given text is passed through unchanged. A bad name stays bad, so the error is not
    // temporary.
    IdnException idn("bad label");
    EXPECT_STREQ(idn.what(), "bad label");
    EXPECT_EQ(idn.type(), Unknown);
    EXPECT_FALSE(idn.temporary());
}
