// The signing keys of an editable message: the key classes and the order of the lists.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "mail/message.h"
#include "openssl/crypto/keys.h"

using namespace Tavolen;
using Mail::ArcKey;
using Mail::ExtDkimKey;
using Mail::Message;

namespace {

// one RSA key for the whole file (key generation is slow under the sanitizers)
std::string const& keyText() {
    // Generated on the first call and kept for all later ones.
    static std::string const text = OpenSSL::PrivateKey(1024).pem();
    return text;
}

// All keys here share the same key material, so tests tell them apart by selector or domain.
Mime::DkimKey dkimKey(char const* domain, char const* selector) {
    return Mime::DkimKey(Dns::Hostname(domain, false), selector, keyText().c_str(), nullptr, false);
}

ExtDkimKey extKey(char const* selector, int priority) {
    return ExtDkimKey(dkimKey("example.test", selector), {}, 0, priority, false, Mime::Canonicalization());
}

// Keeps the order in which the message hands out its keys, which is what the priority test
// compares.
std::vector<std::string> selectors(Message const& message) {
    std::vector<std::string> out;
    for (auto const& key : message.dkimKeys()) out.push_back(key.selector());
    return out;
}

} // namespace

TEST(MessageKeys, MovedKeysKeepTheirSettings) {
    Mime::DkimKey key = dkimKey("Bücher.example", "sel");
    // Taken before the move, since key must not be relied on afterwards. The same pointer in ext
    // shows that the library key was passed on and not rebuilt.
    evp_pkey_st* library = key.key();
    // The null entry in the header list is dropped: three names go in, two come out. The domain is
    // given in Unicode and read back in its ASCII form.
    ExtDkimKey ext(std::move(key), {"List-Id", nullptr, "X-Campaign"}, 1900000000, 7, true,
                   Mime::Canonicalization(true, false));
    EXPECT_EQ(ext.key(), library);
    EXPECT_STREQ(ext.domain().ascii(), "xn--bcher-kva.example");
    EXPECT_EQ(ext.selector(), "sel");
    EXPECT_EQ(ext.algorithm(), "rsa-sha256");
    EXPECT_EQ(ext.headers(), (std::vector<std::string>{"List-Id", "X-Campaign"}));
    EXPECT_EQ(ext.expiry(), 1900000000);
    EXPECT_EQ(ext.priority(), 7);
    EXPECT_TRUE(ext.oversign());
    // The first flag stands for the header and the second for the body; true gives simple, false
    // relaxed.
    EXPECT_STREQ(ext.canonicalization().text(), "simple/relaxed");

    // An ARC key takes no header list, priority or canonicalization, so these read back as empty,
    // 0 and the default.
    ArcKey arc(dkimKey("example.test", "arc"), "mx.example.test", 42, true);
    EXPECT_EQ(arc.authservId(), "mx.example.test");
    EXPECT_TRUE(arc.headers().empty());
    EXPECT_EQ(arc.priority(), 0);
    EXPECT_EQ(arc.expiry(), 42);
    EXPECT_TRUE(arc.oversign());
    EXPECT_STREQ(arc.canonicalization().text(), Mime::Canonicalization().text());
    // a moved key still signs: the library key is shared, not lost
    ArcKey moved(std::move(arc));
    EXPECT_NE(moved.key(), nullptr);
    EXPECT_EQ(moved.selector(), "arc");
}

TEST(MessageKeys, DkimKeysRunFromTheHighestPriorityLastAddedFirst) {
    Message message;
    message.addDkimKey(extKey("five", 5));
    message.addDkimKey(extKey("ten", 10));
    message.addDkimKey(extKey("fiveB", 5));
    message.addDkimKey(extKey("low", -1));
    message.addDkimKey(extKey("tenB", 10));
    // A new key goes ahead of those with equal or lower priority: fiveB lands before five but
    // behind ten, and tenB goes to the very front.
    EXPECT_EQ(selectors(message), (std::vector<std::string>{"tenB", "ten", "fiveB", "five", "low"}));
}

TEST(MessageKeys, AddingKeysAndTheSigningState) {
    std::string raw = "From: a@example.test\r\nSubject: x\r\nMessage-ID: <1@x>\r\n\r\nbody\r\n";
    Mime::Object object(raw.data(), raw.size());
    {
        // an ARC key alone leaves a wrapped message as it is
        Message message(&object);
        message.addArcKey(ArcKey(dkimKey("example.test", "a1"), "mx1", 0, false));
        message.addArcKey(ArcKey(dkimKey("example.test", "a2"), "mx2", 0, false));
        EXPECT_EQ(message.signing(), 0);
        ASSERT_EQ(message.arcKeys().size(), 2u);
        // ARC keys stay in the order they were added, unlike DKIM keys of equal priority.
        EXPECT_EQ(message.arcKeys()[0].authservId(), "mx1");
        EXPECT_EQ(message.arcKeys()[1].authservId(), "mx2");
        // The first DKIM key moves an unchanged wrapped message from state 0 to 2.
        message.addDkimKey(extKey("s", 0));
        EXPECT_EQ(message.signing(), 2);
    }
    {
        // a changed message stays changed: its old signatures must go first
        Message message;
        // Setting the text puts the message in state 1, and the DKIM key added next must not turn
        // that into 2.
        message.text(std::string("hello"));
        ASSERT_EQ(message.signing(), 1);
        message.addDkimKey(extKey("s", 0));
        EXPECT_EQ(message.signing(), 1);
    }
}
