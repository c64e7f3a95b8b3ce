// Parsing of server command lines and dispatch by verb.
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>
#include "email/message/address.h"
#include "smtp/transaction/command.h"
#include "smtp/transaction/methods.h"

namespace {

// One table row holds a line, the strictness it is parsed with and what the parse must give. A
// null address occurs with either value of invalid: "MAIL FROM:<>" has no address and is valid,
// while "RCPT TO:<no-at-sign>" has no address and is not.
struct Parsed {
    std::string line;
    bool strict;
    std::string verb;
    char const* argument;  // null: none
    char const* address;   // null: none
    bool invalid;
    std::map<std::string, std::string> parameters;
};

// Keeps the characters a Command is built over alive for as long as the Command itself, so a test
// can hold the pair as one local object.
class CommandLine {
public:
    // The comma operator matters here: push_back may reallocate, so data() must be taken after it.
    // The terminating null is in the buffer but not in the length: "NOOP" makes five bytes and a
    // size of 4.
    CommandLine(std::string const& text, bool strict)
        : buffer_(text.begin(), text.end()), command_((buffer_.push_back('\0'), buffer_.data()), text.size(), strict) {}
    Smtp::Command const& command() const { return command_; }

private:
    // Must stay declared before command_. Members are built in the order of declaration, and the
    // initializer of command_ already writes to this vector and takes its pointer.
    std::vector<char> buffer_;
    Smtp::Command command_;
};

TEST(SmtpCommand, ParsesLines) {
    // The repeated parameter row shows three rules at once. Names are stored as written, so "body"
    // and "BODY" are two keys; the later "BODY=a=b" replaces "BODY=7BIT"; and the value starts
    // after the first "=", giving "a=b". A parameter with no "=" gets its own name as value, as
    // SMTPUTF8 does.
    std::vector<Parsed> const table{
        {"NOOP", true, "NOOP", nullptr, nullptr, false, {}},
        {"NOOP   ", true, "NOOP", nullptr, nullptr, false, {}},
        // a tab does not end the verb
        {"EHLO\texample.org", true, "EHLO\texample.org", nullptr, nullptr, false, {}},
        {"EHLO example.org", true, "EHLO", "example.org", nullptr, false, {}},
        {"MAIL FROM:   <a@example.org>", true, "MAIL", "FROM:   <a@example.org>", "a@example.org", false, {}},
        {"MAIL FROM:<>", true, "MAIL", "FROM:<>", nullptr, false, {}},
        {"RCPT TO:<>", true, "RCPT", "TO:<>", nullptr, false, {}},
        {"MAIL FROM:<a@example.org> SIZE=1000  BODY=8BITMIME SMTPUTF8", true, "MAIL",
         "FROM:<a@example.org> SIZE=1000  BODY=8BITMIME SMTPUTF8", "a@example.org", false,
         {{"SIZE", "1000"}, {"BODY", "8BITMIME"}, {"SMTPUTF8", "SMTPUTF8"}}},
        {"MAIL FROM:<a@example.org> body=8bitmime BODY=7BIT BODY=a=b", true, "MAIL",
         "FROM:<a@example.org> body=8bitmime BODY=7BIT BODY=a=b", "a@example.org", false,
         {{"body", "8bitmime"}, {"BODY", "a=b"}}},
        // a missing ">" makes the rest of the line the address
        {"RCPT TO:<b@example.org", true, "RCPT", "TO:<b@example.org", "b@example.org", false, {}},
        // without angle brackets the parameters belong to the address
        {"RCPT TO:b@example.org NOTIFY=NEVER", true, "RCPT", "TO:b@example.org NOTIFY=NEVER", nullptr, true, {}},
        {"RCPT TO:b@example.org", true, "RCPT", "TO:b@example.org", "b@example.org", false, {}},
        {"RCPT TO:<not an address>", true, "RCPT", "TO:<not an address>", nullptr, true, {}},
        {"RCPT TO:<not an address@example.org>", false, "RCPT", "TO:<not an address@example.org>",
         "not an address@example.org", false, {}},
        {"RCPT TO:<no-at-sign>", false, "RCPT", "TO:<no-at-sign>", nullptr, true, {}},
        // a colon as the last character carries no address
        {"MAIL FROM:", true, "MAIL", "FROM:", nullptr, false, {}},
        // blanks after the colon and nothing else: an address that is not one
        {"MAIL FROM:   ", true, "MAIL", "FROM:   ", nullptr, true, {}},
        // any verb: a colon starts an address
        {"EHLO [IPv6:::1]", true, "EHLO", "[IPv6:::1]", nullptr, true, {}},
        {"", true, "", nullptr, nullptr, false, {}},
        {" x", true, "", "x", nullptr, false, {}},
    };
    for (auto const& row : table) {
        SCOPED_TRACE(row.line);
        CommandLine line(row.line, row.strict);
        auto const& command = line.command();
        EXPECT_EQ(command.verb(), row.verb);
        if (row.argument) {
            // The argument is a pointer that may be null, so a missing one ends the test here; the
            // remaining rows are then not run.
            ASSERT_NE(command.argument(), nullptr);
            EXPECT_STREQ(command.argument(), row.argument);
        } else {
            EXPECT_EQ(command.argument(), nullptr);
        }
        if (row.address) {
            // Has to be fatal, since the next line dereferences the address.
            ASSERT_TRUE(command.address());
            EXPECT_EQ(command.address()->utf8(), row.address);
        } else {
            EXPECT_FALSE(command.address());
        }
        EXPECT_EQ(command.invalid(), row.invalid);
        // Compares the whole map, so a row with {} also demands that nothing was taken for a
        // parameter, as with the NOTIFY=NEVER that follows an address without brackets.
        EXPECT_EQ(command.parameters(), row.parameters);
        // The size covers the whole line, not the parsed parts: "NOOP   " is 7 although its verb
        // has 4 characters.
        EXPECT_EQ(command.size(), row.line.size());
    }
}

// The parameter map keeps names as the client wrote them, so ignoring case is the work of
// operator[]: "body" is what is stored here, and both "BODY" and "body" must find it.
TEST(SmtpCommand, ParameterLookupIgnoresCase) {
    CommandLine line("MAIL FROM:<a@example.org> body=8bitmime SMTPUTF8 Ret=hdrs", true);
    auto const& command = line.command();
    EXPECT_STREQ(command["BODY"], "8bitmime");
    EXPECT_STREQ(command["body"], "8bitmime");
    EXPECT_STREQ(command["RET"], "hdrs");
    EXPECT_STREQ(command["SMTPUTF8"], "SMTPUTF8");
    // Null tells an absent parameter from one given without a value, which yields its own name.
    EXPECT_EQ(command["SIZE"], nullptr);
}

// Notes one word per callback, so a test sees which handler ran and also how many times.
class Recording : public Smtp::CommandHandler {
public:
    std::vector<std::string> calls;
    void onHelo(Smtp::Command const&) override { calls.push_back("helo"); }
    void onEhlo(Smtp::Command const&) override { calls.push_back("ehlo"); }
    void onMailFrom(Smtp::Command const&) override { calls.push_back("mail"); }
    void onRecipient(Smtp::Command const&) override { calls.push_back("rcpt"); }
    void onData(Smtp::Command const&) override { calls.push_back("data"); }
    void onReset(Smtp::Command const&) override { calls.push_back("rset"); }
    void onNoop(Smtp::Command const&) override { calls.push_back("noop"); }
    void onQuit(Smtp::Command const&) override { calls.push_back("quit"); }
    void onStartTls(Smtp::Command const&) override { calls.push_back("starttls"); }
    void onAuth(Smtp::Command const&) override { calls.push_back("auth"); }
    // Adds the verb, which shows where the parser ended it: "EHLO\tx" arrives here whole, tab
    // included.
    void onUnknown(Smtp::Command const& command) override { calls.push_back(std::string("? ") + command.verb()); }
};

TEST(SmtpCommand, DispatchesByVerbIgnoringCase) {
    // The verb has to match in full: "MAILX" is unknown although it starts with "MAIL". An empty
    // line has an empty verb and also goes to onUnknown.
    std::vector<std::pair<std::string, std::string>> const table{
        {"HELO x", "helo"},         {"ehlo x", "ehlo"},         {"Ehlo x", "ehlo"},
        {"MAIL FROM:<>", "mail"},   {"rcpt TO:<a@b.example>", "rcpt"}, {"DATA", "data"},
        {"RSET", "rset"},           {"noop", "noop"},           {"QUIT", "quit"},
        {"StartTLS", "starttls"},   {"AUTH PLAIN", "auth"},     {"EHLO\tx", "? EHLO\tx"},
        {"", "? "},                 {"VRFY a", "? VRFY"},       {"MAILX", "? MAILX"},
    };
    for (auto const& [text, expected] : table) {
        SCOPED_TRACE(text);
        Recording handler;
        CommandLine line(text, true);
        // The length of the line comes back for unknown verbs too, not just for the handled ones.
        EXPECT_EQ(Smtp::Methods::instance().forward(line.command(), &handler), text.size());
        // Comparing with a one-element list fails on a missing call as well as on a second one.
        EXPECT_EQ(handler.calls, std::vector<std::string>{expected});
    }
}

} // namespace
