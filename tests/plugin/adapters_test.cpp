// The messages plug-ins see: an outgoing message before sending, the MIME text that
// was sent, and a received message's document, read and changed through PV_ calls.
#include <gtest/gtest.h>
#include <string>
#include "base/json/value.h"
#include "email/message/message.h"
#include "mail/message.h"
#include "mime/capabilities.h"
#include "mime/object.h"
#include "plugin/wrapped.h"
#include "runner.h"
#include "../smtp/clients.h"

using namespace ClientTest;

using PluginTest::TestAddress;
using Tavolen::JSON::Parsed;

namespace {

// A getter may return null, and building a std::string from null is undefined, so null becomes
// "(null)". An unexpected null then fails the comparison with readable text instead of crashing
// the test.
std::string text(char const* value) { return value ? value : "(null)"; }

class PluginMessages : public Clients {};

} // namespace

TEST_F(PluginMessages, OutgoingMessageBeforeSending) {
    // The document is put together as JSON text, so the MIME text goes through quoted() first: its
    // line breaks and quotes would otherwise end or spoil the string.
    auto message = std::make_shared<Email::Message>(
        &handler, email.rabbit(), email.email(), 1700000000.0,
        Parsed(R"({"envelope":"from@example.com","recipient":"to@example.org","message-id":"m1","mime":)" +
               quoted(mime) + "}")
            .value(),
        1, 0);
    // A wrapper starts with no message, and its message id then reads as null. Values appear only
    // after assign().
    Plugin::WrappedEmail wrapped;
    EXPECT_EQ(PV_messageID(&wrapped), nullptr);
    wrapped.assign(message);
    EXPECT_EQ(text(PV_messageID(&wrapped)), "m1");
    EXPECT_EQ(text(PV_email(PV_envelope(&wrapped))), "from@example.com");
    EXPECT_EQ(text(PV_email(PV_recipient(&wrapped))), "to@example.org");
    EXPECT_EQ(text(PV_mime(&wrapped)), mime);
    // Both sides are pointers, so this asks for the message's own JSON object; an equal copy would
    // not pass.
    EXPECT_EQ(PV_json(&wrapped), message->document().object());
    // what only a received message may change stays as it is
    PV_setMessageID(&wrapped, "other");
    PV_setEnvelope(&wrapped, "x@example.net");
    PV_setRecipient(&wrapped, "y@example.net");
    PV_setLocal(PV_recipient(&wrapped), true);
    EXPECT_EQ(text(PV_messageID(&wrapped)), "m1");
    EXPECT_EQ(text(PV_email(PV_envelope(&wrapped))), "from@example.com");
    EXPECT_EQ(text(PV_email(PV_recipient(&wrapped))), "to@example.org");
    EXPECT_FALSE(PV_local(PV_recipient(&wrapped)));

    // a replacement, then a later one, then text that does not parse: every one goes
    std::string const first = "Subject: first\r\n\r\none\r\n";
    std::string const second = "Subject: second\r\n\r\ntwo\r\n";
    PV_setMime(&wrapped, first.c_str());
    ASSERT_NE(wrapped.replacement(), nullptr);
    PV_setMime(&wrapped, second.c_str());
    // Not null alone would also hold if the first replacement had stayed, hence the check of the
    // subject that follows.
    ASSERT_NE(wrapped.replacement(), nullptr);
    EXPECT_EQ(wrapped.replacement()->subject(), "second");
    EXPECT_EQ(text(PV_mime(&wrapped)), second);
    // Text that does not parse removes the replacement already set, so PV_mime goes back to the
    // message's own text and not to "second".
    PV_setMime(&wrapped, "no header line here\r\n");
    EXPECT_EQ(wrapped.replacement(), nullptr);
    EXPECT_EQ(text(PV_mime(&wrapped)), mime);
    // The step before left no replacement, so one is set again; without it the null below would
    // have nothing to remove and the check would pass regardless.
    PV_setMime(&wrapped, first.c_str());
    PV_setMime(&wrapped, nullptr);
    EXPECT_EQ(wrapped.replacement(), nullptr);

    // emptied after the message: nothing of it is left
    wrapped.clear();
    EXPECT_EQ(PV_email(PV_envelope(&wrapped)), nullptr);
    EXPECT_EQ(PV_mime(&wrapped), nullptr);
    // One owner remains, the local variable: clear() must give up the wrapper's share of the
    // message.
    EXPECT_EQ(message.use_count(), 1);
}

TEST_F(PluginMessages, SentMimeIsMadeOnce) {
    auto message = make();
    std::string source = mime;
    Tavolen::Mime::Object object(source.data(), source.size());
    Tavolen::Mail::Message sent(&object);
    Plugin::WrappedMime wrapped(Tavolen::Mime::Capabilities::standard(), message, &sent);
    char const* first = PV_mime(&wrapped);
    char const* again = PV_mime(&wrapped);
    ASSERT_NE(first, nullptr);
    // The pointers are compared, not the texts: the second call has to hand back the same buffer,
    // and made() stays at 1.
    EXPECT_EQ(first, again);
    EXPECT_EQ(wrapped.made(), 1);
    EXPECT_NE(std::string(first).find("Subject: Hello\r\n"), std::string::npos) << first;
    PV_setMime(&wrapped, "Subject: changed\r\n\r\n");
    EXPECT_EQ(text(PV_mime(&wrapped)), "Subject: changed\r\n\r\n");
    // Text set by a plug-in is returned as it stands and does not count as made, so the counter is
    // still 1.
    EXPECT_EQ(wrapped.made(), 1);
    EXPECT_EQ(text(PV_email(PV_recipient(&wrapped))), "to@example.org");
}

TEST(PluginAdapters, ReceivedDocument) {
    Tavolen::JSON::Value document =
        Parsed(R"({"message-id":"<a@b>","envelope":"s@example.com","recipient":"r@example.org","mime":"M","size":12})")
            .value();
    TestAddress session("r@example.org");
    // The wrapper is given pointers to both, so what a setter changes can be read from the
    // document itself.
    Plugin::WrappedJson wrapped(&document, &session);
    EXPECT_EQ(text(PV_messageID(&wrapped)), "<a@b>");
    EXPECT_EQ(text(PV_email(PV_envelope(&wrapped))), "s@example.com");
    EXPECT_EQ(text(PV_mime(&wrapped)), "M");
    EXPECT_EQ(PV_json(&wrapped), document.object());

    // The order of the rows matters: the envelope is first set to an address and last to null, and
    // the check after the loop relies on that null.
    struct Case {
        void (*set)(PV_Message*, char const*);
        char const* key;
        char const* value;
    } cases[] = {
        {PV_setMessageID, "message-id", "<new@id>"},
        {PV_setEnvelope, "envelope", "other@example.com"},
        {PV_setRecipient, "recipient", "else@example.org"},
        {PV_setMime, "mime", "Subject: x\r\n\r\n"},
        {PV_setEnvelope, "envelope", nullptr},
    };
    for (auto const& c : cases) {
        c.set(&wrapped, c.value);
        // Setting null keeps the key with a JSON null as its value; a removed key would fail here.
        ASSERT_TRUE(document.contains(c.key));
        Tavolen::JSON::Value member = document.get(c.key);
        if (c.value == nullptr) EXPECT_EQ(member.type(), fjson_type_null) << c.key;
        else EXPECT_EQ(member.str(), c.value) << c.key;
    }
    EXPECT_EQ(PV_email(PV_envelope(&wrapped)), nullptr);
    EXPECT_EQ(text(PV_email(PV_recipient(&wrapped))), "else@example.org");

    // the local flag is the session recipient's; never the envelope's
    PV_setLocal(PV_recipient(&wrapped), true);
    EXPECT_TRUE(session.local());
    EXPECT_TRUE(PV_local(PV_recipient(&wrapped)));
    // The session's flag is already true at this point, so reading false shows that the envelope
    // does not borrow it.
    PV_setLocal(PV_envelope(&wrapped), true);
    EXPECT_FALSE(PV_local(PV_envelope(&wrapped)));

    // a property that is no string reads as its JSON text; a document that is no object
    // becomes one when something is set
    document = Parsed(R"({"message-id":{"n":1}})").value();
    // The document was assigned a new value in place, and the same wrapper reads it without being
    // rebuilt.
    EXPECT_EQ(text(PV_messageID(&wrapped)), R"({"n":1})");
    document = Parsed("[1,2]").value();
    // An array has no members to look up, so the id is null until the setter below turns the
    // document into an object.
    EXPECT_EQ(PV_messageID(&wrapped), nullptr);
    PV_setMessageID(&wrapped, "id");
    EXPECT_EQ(document.type(), fjson_type_object);
    EXPECT_EQ(text(PV_messageID(&wrapped)), "id");
}
