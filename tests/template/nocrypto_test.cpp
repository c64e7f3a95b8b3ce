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

#include "template/data.h"
#include "template/modifiers.h"

TEST(WithoutCrypto, NoDigestOrBase64Modifiers) {
    Quillet::Data data;
    for (char const* name : {"md5", "sha1", "sha256", "sha512", "base64_encode", "base64_decode"})
        EXPECT_EQ(data.modifier(name, std::char_traits<char>::length(name)), nullptr) << name;
    EXPECT_NE(data.modifier("upper", 5), nullptr);
    // called directly, a digest modifier keeps its input
    EXPECT_THROW(Quillet::md5.modify(Quillet::VariantValue("x"), {}), Quillet::Modifier::NoModification);
    // the base64 modifiers find only the null escaper
    EXPECT_EQ(Quillet::base64_encode.modify(Quillet::VariantValue("x"), {}).toString(), "x");
}
