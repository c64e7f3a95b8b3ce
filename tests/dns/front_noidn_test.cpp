// Host names when the internationalised-name library cannot be loaded: this
// binary points every file name of the library at names that do not exist
// before anything asks for it.
#include <gtest/gtest.h>
#include "dns/resolver/error.h"
#include "dns/names/hostname.h"
#include "dns/names/libidn.h"

using namespace Tavolen::Dns;

namespace {
bool const hidden = [] {
    for (char const** name = LibIDN::versions; *name; ++name) *name = "libpostvane-absent-idn.so";
    return true;
}();
} // namespace

TEST(DnsHostnameWithoutLibrary, TextIsRefused) {
    ASSERT_TRUE(hidden);
    EXPECT_FALSE(LibIDN::valid());
    try {
        Hostname name("example.com", false);
        ADD_FAILURE() << "a host name without the library";
    } catch (IdnException const& e) {
        EXPECT_NE(std::string(e.what()).find("not available"), std::string::npos) << e.what();
        EXPECT_EQ(e.type(), Unknown);
    }
    // empty names need no library
    EXPECT_TRUE(Hostname(nullptr, false).empty());
    EXPECT_TRUE(Hostname("", false).empty());
    EXPECT_THROW(Hostname(nullptr, true), IdnException);
    // a binding fails by name each time it is asked for
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            LibIDN::idna_strerror(5);
            ADD_FAILURE() << "bound without the library";
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Method idna_strerror not found", 0), 0u) << e.what();
        }
    }
}
