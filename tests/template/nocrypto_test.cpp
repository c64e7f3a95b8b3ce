#include <gtest/gtest.h>
#include "template/crypto.h"
#include "template/escapers.h"

// This program links its own list of library names in place of the default one, so
// the whole process runs as on a system without the TLS library.
namespace Quillet::Internal {
std::vector<std::string> const& OpenSSL::defaultNames() {
    static std::vector<std::string> const names{"libquillet-absent.so.1"};
    return names;
}
} // namespace Quillet::Internal

using namespace Quillet::Internal;

TEST(WithoutCrypto, NoBase64Escaper) {
    EXPECT_FALSE(OpenSSL::instance().loaded());
    EXPECT_FALSE(OpenSSL::instance().error().empty());
    EXPECT_EQ(Escaper::get("base64"), Escaper::get("null"));
    std::string text = "abc";
    EXPECT_EQ(Escaper::get("base64")->encode(text), "abc");
    EXPECT_NE(Escaper::get("html"), Escaper::get("null"));
}
