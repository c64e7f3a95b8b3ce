// Recipients of one incoming transaction: ORCPT as sent, group counts, success
// notifications and the documents handed to the session.
#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "email/message/address.h"
#include "smtp/transaction/command.h"
#include "smtp/transaction/recipients.h"

namespace {

using Tavolen::JSON::Value;
using namespace std::string_literals;

Value json(char const* text) { return Tavolen::JSON::parse(text, 0); }
// A null Value has no object pointer and is written as "null". The returned string is a copy of
// the text, which the JSON object itself owns.
std::string print(Value const& value) {
    return value.object() ? fjson_object_to_json_string(value.object()) : "null";
}

// adds one RCPT TO line
Smtp::Recipient* add(Smtp::Recipients& recipients, std::string text, bool local = false) {
    // Command takes a writable buffer, so the text is copied here. The NUL added next is not
    // counted in the length passed on. Buffer and command are gone when this function returns, yet
    // the tests read the recipient's values afterwards.
    std::vector<char> line(text.begin(), text.end());
    line.push_back('\0');
    Smtp::Command command(line.data(), text.size(), true);
    // A local recipient also gets a routing value, any other a null one. The result is nullptr
    // when the command yields no usable address, so callers that go on to use the pointer assert
    // it first.
    return recipients.add(command, local, local ? Value("inbox-local") : Value());
}

// One recorded callback. The flag holds the report argument for a received document and the
// refused argument for a rejected one.
struct Handed {
    unsigned long index;
    Value document;
    bool flag;
};

// Records what accept() and reject() hand over, in call order. The place in a vector is therefore
// the order of the calls, while the stored index is the recipient's position in the transaction.
// Both vectors keep growing over several calls within a test.
class Session : public Smtp::Publication {
public:
    std::vector<Handed> received, rejected;
    void onReceived(unsigned long index, Smtp::Recipient* recipient, Value& document, bool report) override {
        // Checked on every handover, so each test using accept() also proves that document and
        // recipient belong together. onRejected() gets no recipient to compare with.
        EXPECT_STREQ(recipient->email(), document.get("recipient").c_str());
        received.push_back({index, document, report});
    }
    void onRejected(unsigned long index, Value const& document, bool refused) override {
        rejected.push_back({index, document, refused});
    }
};

// The expected text is parsed first, so its line breaks and indentation do not matter. Both texts
// are printed only when the comparison fails.
void expectDocument(Value const& document, char const* expected) {
    EXPECT_TRUE(document.equals(json(expected))) << print(document) << "\nexpected " << expected;
}

// ORCPT is kept byte for byte as the client sent it (Email::OriginalRecipient reads it)
TEST(SmtpRecipients, KeepsOriginalRecipientAsSent) {
    // The rows hold what decoding or splitting would change: "+2B" and "+3B" are the xtext forms
    // of "+" and ";", "\x{41}" is an escaped "A", and some values have a second semicolon, bare or
    // inside quotes.
    for (std::string const orcpt : {"rfc822;a+2Bb@example.org", "UTF-8;a\\x{41}b", "utf-8;caf\\x{E9}@example.org",
                                    "utf-8;caf\xC3\xA9@example.org", "x400;rfc822;last", "rfc822;a+3Bb",
                                    "rfc822;\"a;b\"@example.org", "x+2Dlocal;a@example.org"}) {
        SCOPED_TRACE(orcpt);
        Smtp::Recipients recipients(true);
        Smtp::Recipient* recipient = add(recipients, "RCPT TO:<r@example.org> ORCPT=" + orcpt);
        ASSERT_NE(recipient, nullptr);
        EXPECT_EQ(recipient->orcpt().str(), orcpt);
    }
}

TEST(SmtpRecipients, AddsOnlyCommandsWithAnAddress) {
    Smtp::Recipients recipients(true);
    EXPECT_EQ(add(recipients, "RCPT TO:<>"), nullptr);
    EXPECT_EQ(add(recipients, "RCPT TO:<not an address>"), nullptr);
    Smtp::Recipient* plain = add(recipients, "RCPT TO:<a@example.org>");
    ASSERT_NE(plain, nullptr);
    EXPECT_STREQ(plain->email(), "a@example.org");
    // A parameter that was not sent reads as a JSON null, not as an empty string.
    EXPECT_EQ(plain->notify().type(), fjson_type_null);
    EXPECT_EQ(plain->orcpt().type(), fjson_type_null);
    EXPECT_EQ(plain->routing().type(), fjson_type_null);
    Smtp::Recipient* local = add(recipients, "RCPT TO:<b@example.org> NOTIFY=success,DELAY", true);
    ASSERT_NE(local, nullptr);
    // in upper case, as its readers compare it
    EXPECT_EQ(local->notify().str(), "SUCCESS,DELAY");
    // the parameter names in any case
    Smtp::Recipient* lower = add(recipients, "RCPT TO:<c@example.org> notify=never orcpt=rfc822;x+2By@example.org");
    ASSERT_NE(lower, nullptr);
    EXPECT_EQ(lower->notify().str(), "NEVER");
    EXPECT_EQ(lower->orcpt().str(), "rfc822;x+2By@example.org");
    // Takes away the recipient added last. The pointer to the earlier one is still read on the
    // next line, so it has to survive both a later add and this removal.
    recipients.removeLast();
    EXPECT_EQ(local->routing().str(), "inbox-local");
    // Three recipients were added and one was removed. The two refused lines at the top left no
    // entry behind.
    EXPECT_EQ(recipients.size(), 2u);
    recipients.removeLast();
    EXPECT_EQ(recipients.size(), 1u);
    // Switched off first, so that the last check shows reset() turning it on again as well as
    // emptying the list.
    recipients.setAccepting(false);
    recipients.reset();
    EXPECT_EQ(recipients.size(), 0u);
    EXPECT_TRUE(recipients.accepting());
}

TEST(SmtpRecipients, CountsGroupsAndSuccessNotifications) {
    Smtp::Recipients recipients(true);
    add(recipients, "RCPT TO:<a@example.org> NOTIFY=SUCCESS,FAILURE", true);
    add(recipients, "RCPT TO:<b@example.org> NOTIFY=success", true);
    add(recipients, "RCPT TO:<c@example.org> NOTIFY=SUCCESS", false);
    add(recipients, "RCPT TO:<d@example.org> notify=SUCCESS", true);
    add(recipients, "RCPT TO:<e@example.org>", false);
    // Local are a, b and d; c and e are not.
    EXPECT_EQ(recipients.local(), 3u);
    EXPECT_EQ(recipients.nonlocal(), 2u);
    // SUCCESS in any case, the name too
    EXPECT_EQ(recipients.notifications(), 3u);
    // a plug-in moves a recipient: counted where it is at publication time
    recipients[2]->setLocal(true);
    EXPECT_EQ(recipients.local(), 4u);
    // Only local recipients that asked for SUCCESS count. Before the move these were a, b and d; c
    // had asked too but was not local. Making c local raises both counts from 3 to 4, so neither
    // may be fixed when the recipient is added.
    EXPECT_EQ(recipients.notifications(), 4u);
}

// Each test gets a fresh set of three recipients: positions 0 and 2 are local, position 1 is not.
// The first has NOTIFY and ORCPT, the second no parameters, the third only NOTIFY.
class Documents : public ::testing::Test {
protected:
    Documents() {
        add(recipients, "RCPT TO:<a@example.org> NOTIFY=SUCCESS ORCPT=rfc822;a+2Bx@example.org", true);
        add(recipients, "RCPT TO:<b@example.net>", false);
        add(recipients, "RCPT TO:<c@example.org> NOTIFY=NEVER", true);
    }
    Smtp::Recipients recipients{true};
    Session session;
    Email::StrictAddress sender{"s@sender.example", 16};
    Value message = json(R"({"mime": "x", "extracted": {"subject": "hi"}})");
};

TEST_F(Documents, AcceptedGroupsCarryPositionsExtractedAndDsn) {
    // The second argument picks the group, here the local one. The last one comes back as the
    // report flag of each callback.
    EXPECT_TRUE(recipients.accept(&session, true, message, Value(), Value(), &sender, true));
    ASSERT_EQ(session.received.size(), 2u);
    EXPECT_EQ(session.received[0].index, 0u);
    // The index counts all recipients, not those of the group: b at position 1 is skipped, so c
    // keeps 2.
    EXPECT_EQ(session.received[1].index, 2u);
    EXPECT_TRUE(session.received[0].flag);
    // The message's own "extracted" members stay, and the split recipient and sender addresses
    // join them. "dsn" holds only the values that were given: no "ret" or "envid" here, and no
    // "orcpt" for c below.
    expectDocument(session.received[0].document, R"({"mime": "x", "recipient": "a@example.org",
        "extracted": {"subject": "hi", "recipient": {"local": "a", "domain": "example.org"},
                      "envelope": {"local": "s", "domain": "sender.example"}},
        "dsn": {"notify": "SUCCESS", "orcpt": "rfc822;a+2Bx@example.org"}})");
    expectDocument(session.received[1].document, R"({"mime": "x", "recipient": "c@example.org",
        "extracted": {"subject": "hi", "recipient": {"local": "c", "domain": "example.org"},
                      "envelope": {"local": "s", "domain": "sender.example"}},
        "dsn": {"notify": "NEVER"}})");
    // the message itself is untouched
    expectDocument(message, R"({"mime": "x", "extracted": {"subject": "hi"}})");

    // the other group, the null sender, RET and ENVID, no "extracted" in the message
    EXPECT_TRUE(recipients.accept(&session, false, json(R"({"mime": "y"})"), Value("HDRS"), Value("id+1"), nullptr,
                                  false));
    // The two documents of the first call are still in the vector, so the new one is at place 2.
    ASSERT_EQ(session.received.size(), 3u);
    EXPECT_EQ(session.received[2].index, 1u);
    EXPECT_FALSE(session.received[2].flag);
    // A null sender gives an empty "envelope" object rather than none, and "extracted" is created
    // when the message has none.
    expectDocument(session.received[2].document, R"({"mime": "y", "recipient": "b@example.net",
        "extracted": {"recipient": {"local": "b", "domain": "example.net"}, "envelope": {}},
        "dsn": {"ret": "HDRS", "envid": "id+1"}})");
}

TEST_F(Documents, DsnOnlyWhenAdvertisedSetAndAbsent) {
    // without values no "dsn"
    recipients.accept(&session, false, message, Value(), Value(), &sender, false);
    ASSERT_EQ(session.received.size(), 1u);
    // The recipient b has no parameters and RET and ENVID are null, so the member is left out
    // instead of being an empty object.
    EXPECT_FALSE(session.received[0].document.contains("dsn"));
    // a "dsn" from the message's headers wins
    recipients.accept(&session, true, json(R"({"dsn": {"notify": "NEVER"}})"), Value("FULL"), Value(), &sender,
                      false);
    ASSERT_EQ(session.received.size(), 3u);
    // The header's object is kept whole, not merged: the first recipient's SUCCESS and ORCPT and
    // the RET value FULL do not show up in it.
    for (std::size_t i : {1u, 2u}) expectDocument(session.received[i].document.get("dsn"), R"({"notify": "NEVER"})");
    // not advertised: never
    Smtp::Recipients quiet(false);
    // NOTIFY, ORCPT, RET and ENVID are all given here, so only the false passed to the constructor
    // can keep "dsn" out.
    add(quiet, "RCPT TO:<a@example.org> NOTIFY=SUCCESS ORCPT=rfc822;a@example.org", true);
    Session other;
    quiet.accept(&other, true, message, Value("FULL"), Value("e"), &sender, false);
    ASSERT_EQ(other.received.size(), 1u);
    EXPECT_FALSE(other.received[0].document.contains("dsn"));
}

TEST_F(Documents, RefusedDocumentsHaveNoExtractedAdditions) {
    // reject() takes no sender, and its documents get "recipient" and "dsn" but no addresses under
    // "extracted". Group choice and positions work as in accept().
    EXPECT_TRUE(recipients.reject(&session, true, message, Value(), Value("env"), true));
    EXPECT_TRUE(session.received.empty());
    ASSERT_EQ(session.rejected.size(), 2u);
    EXPECT_EQ(session.rejected[0].index, 0u);
    EXPECT_EQ(session.rejected[1].index, 2u);
    EXPECT_TRUE(session.rejected[0].flag);
    expectDocument(session.rejected[0].document, R"({"mime": "x", "extracted": {"subject": "hi"},
        "recipient": "a@example.org",
        "dsn": {"notify": "SUCCESS", "orcpt": "rfc822;a+2Bx@example.org", "envid": "env"}})");
    recipients.reject(&session, false, message, Value(), Value(), false);
    ASSERT_EQ(session.rejected.size(), 3u);
    EXPECT_FALSE(session.rejected[2].flag);
    expectDocument(session.rejected[2].document, R"({"mime": "x", "extracted": {"subject": "hi"},
        "recipient": "b@example.net"})");
}

} // namespace

namespace {

// Resident memory of this process in bytes. The kernel gives VmRSS in kB, hence the factor 1024;
// stoul skips the blanks after the label and stops before the unit.
std::size_t resident() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// Every recipient's document shares the one message text: 300 recipients of a 2 MB
// message, all held at once, cost about one copy, and changing one document's members
// changes no other.
TEST(SmtpRecipients, DocumentsShareTheMessage) {
    Smtp::Recipients recipients(true);
    // Even numbers are local, so each of the two accept() calls below hands over 150 documents.
    for (int i = 0; i < 300; ++i) add(recipients, "RCPT TO:<r" + std::to_string(i) + "@example.org>", i % 2 == 0);
    Value message = json(R"({"extracted": {"subject": "hi"}, "connection": {"secure": false}})");
    message.set("mime", Value(std::string(2 << 20, 'm')));
    Session session;
    // Read after the message has its 2 MB text, so that the growth covers only what the documents
    // add while the session still holds them all.
    std::size_t const before = resident();
    recipients.accept(&session, true, message, Value(), Value(), nullptr, false);
    recipients.accept(&session, false, message, Value(), Value(), nullptr, false);
    std::size_t const grown = resident() - std::min(before, resident());
    ASSERT_EQ(session.received.size(), 300u);
    // 300 copies would be 600 MB
    EXPECT_LT(grown, 64u << 20);
    // Both sides are char pointers, so this compares addresses: the document must point at the
    // message's own text, and an equal copy would fail.
    EXPECT_EQ(session.received[0].document.get("mime").c_str(), message.get("mime").c_str());
    // The change is made in a nested object, where sharing would show: a document holding the same
    // "connection" as the others would pass the new value on to them and to the message.
    session.received[0].document.get("connection").set("secure", Value(true));
    EXPECT_FALSE(session.received[1].document.get("connection").get("secure").boolean());
    EXPECT_FALSE(message.get("connection").get("secure").boolean());
    EXPECT_EQ(session.received[1].document.get("extracted").get("subject").str(), "hi");
}

// a repeated recipient: the same local part in any domain case
TEST(SmtpRecipients, ContainsComparesTheDomainCaseless) {
    Smtp::Recipients recipients(false);
    add(recipients, "RCPT TO:<Ann@Example.org>");
    // The second row differs from the stored address only in the case of the local part, and that
    // makes it another recipient.
    struct Row {
        char const* line;
        bool contained;
    } const rows[] = {{"RCPT TO:<Ann@example.ORG>", true}, {"RCPT TO:<ann@example.org>", false},
                      {"RCPT TO:<Ann@example.net>", false}, {"RCPT TO:<Ann@Example.org>", true}};
    for (auto const& row : rows) {
        // The command is built here rather than with add(), which would put the address into the
        // list and change the result of later rows.
        std::string text = row.line;
        std::vector<char> line(text.begin(), text.end());
        line.push_back('\0');
        Smtp::Command command(line.data(), text.size(), true);
        ASSERT_TRUE(command.address()) << row.line;
        EXPECT_EQ(recipients.contains(*command.address()), row.contained) << row.line;
    }
}

} // namespace
