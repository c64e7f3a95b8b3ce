/*
 * Compares the digest and base64 functions bound at run time from the OpenSSL library with the
 * output of command line tools, and checks what the binding does when a library or function is not
 * found. The comparison uses the shared instance, while the loading tests build bindings from
 * their own name lists and logs. It needs a shell with openssl, cut and base64, and a writable
 * temporary directory. Log messages are collected by a listener and read after a flush.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <random>
#include "base/logging/log.h"
#include "template/crypto.h"
#include "template/data.h"
#include "template/escapers.h"

using namespace Quillet::Internal;

namespace {

// Collects what the log delivers. It must be destroyed before its log, so it is declared after it.
class Keeper : public Tavolen::Logging::Listener {
public:
    // Registering in the body means that the message list already exists when the first write can
    // arrive.
    explicit Keeper(Tavolen::Logging::Log& log) : Listener(log) { add(); }
    ~Keeper() override { remove(); }
    std::vector<std::pair<Tavolen::Logging::priority, std::string>> messages;

protected:
    void write(Tavolen::Logging::priority const& prio, std::string const& text) override {
        messages.emplace_back(prio, text);
    }
};

// Returns standard output without trailing line breaks and spaces. If the pipe cannot be opened
// the result is empty, which no digest equals.
std::string run(std::string const& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
    pclose(pipe);
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return output;
}

std::string hex(unsigned char const* bytes, size_t size) {
    static char const digits[] = "0123456789abcdef";
    std::string result;
    for (size_t i = 0; i < size; ++i) {
        // The high half comes first: 0xa5 gives index 10, "a", then index 5, "5". The bytes must
        // be unsigned, or the shift could give a negative index.
        result.push_back(digits[bytes[i] >> 4]);
        result.push_back(digits[bytes[i] & 15]);
    }
    return result;
}

} // namespace

TEST(Crypto, DigestsAndBase64MatchTheCommandLineTools) {
    OpenSSL const& crypto = OpenSSL::instance();
    ASSERT_TRUE(crypto.loaded()) << crypto.error();
    // The fixed seed gives the same bytes on every run, so a mismatch can be repeated.
    std::mt19937 random(20260317);
    std::string path = testing::TempDir() + "/quillet-crypto-input";
    struct Digest {
        char const* tool;
        Dynamic::Function<OpenSSL::Digest> const& function;
        size_t size;
    };
    Digest const digests[] = {{"md5", crypto.MD5, 16}, {"sha1", crypto.SHA1, 20},
                              {"sha256", crypto.SHA256, 32}, {"sha512", crypto.SHA512, 64}};
    // Covers empty input, a single byte that needs base64 padding, 57 bytes that fill exactly 76
    // base64 characters, and larger blocks.
    for (size_t length : {0, 1, 57, 1000, 70000}) {
        std::string input;
        for (size_t i = 0; i < length; ++i) input.push_back(static_cast<char>(random()));
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a tool reads it.
        std::ofstream(path, std::ios::binary) << input;
        for (auto const& digest : digests) {
            // Sized for the longest digest, SHA-512; the table's size says how many bytes count.
            unsigned char buffer[64];
            digest.function(reinterpret_cast<unsigned char const*>(input.data()), input.size(), buffer);
            // With -r the digest comes before the file name, so the first field is the digest
            // alone.
            std::string expected = run(std::string("openssl dgst -") + digest.tool + " -r " + path + " | cut -d' ' -f1");
            EXPECT_EQ(hex(buffer, digest.size), expected) << digest.tool << " of " << length << " bytes";
        }
        std::string encoded = input;
        // Encoding works in place, hence the copy. The tool gets -w0 because it would otherwise
        // wrap its lines.
        Escaper::get("base64")->encode(encoded);
        EXPECT_EQ(encoded, run("base64 -w0 " + path)) << length << " bytes";
    }
    std::remove(path.c_str());
}

TEST(Crypto, FirstNameThatOpensWinsAndMissingFunctionsThrow) {
    Tavolen::Logging::Log log;
    OpenSSL crypto({"libquillet-none.so.9", "libssl.so.3", "libssl.so"}, log);
    ASSERT_TRUE(crypto.loaded());
    // The third name is not reached once the second one has opened.
    EXPECT_EQ(crypto.library.name(), "libssl.so.3");
    // found through the library's dependencies
    EXPECT_TRUE(crypto.MD5.valid());

    // Binding an unknown name does not throw; only the call does.
    Dynamic::Function<int()> missing(crypto.library, "quillet_no_such_function");
    EXPECT_FALSE(missing.valid());
    EXPECT_THROW(missing(), std::bad_function_call);
}

TEST(Crypto, NotLoadedKeepsTheErrorAndWarnsOnce) {
    Tavolen::Logging::Log log;
    Keeper keeper(log);
    {
        OpenSSL crypto({"libquillet-none.so.1", "libquillet-none.so.2"}, log);
        EXPECT_FALSE(crypto.loaded());
        // After several failed names, the error mentions the last one tried.
        EXPECT_NE(crypto.error().find("libquillet-none.so.2"), std::string::npos) << crypto.error();
        EXPECT_FALSE(crypto.MD5.valid());
        unsigned char digest[16];
        EXPECT_THROW(crypto.MD5(reinterpret_cast<unsigned char const*>(""), 0, digest), std::bad_function_call);
        // an escaper over it (not registered) cannot encode
        Base64Escaper base64(nullptr, crypto);
        std::string text = "abc";
        EXPECT_THROW(base64.encode(text), std::bad_function_call);
        log.flush();
        // Neither the failed load nor the failed calls have logged anything. The flush comes first
        // so that a pending message would show here.
        EXPECT_TRUE(keeper.messages.empty());
        // the data sets consult the binding once the process log is set up
        Quillet::Data first(crypto), second(crypto);
    }
    log.flush();
    // Two data sets were built over the same binding, yet there is one warning.
    ASSERT_EQ(keeper.messages.size(), 1u);
    EXPECT_EQ(keeper.messages[0].first, Tavolen::Logging::warning);
    EXPECT_NE(keeper.messages[0].second.find("not loaded"), std::string::npos);
}

TEST(Crypto, DefaultNamesPutTheCurrentLibrarySecond) {
    auto const& names = OpenSSL::defaultNames();
    // The count is asserted first because the lines below index into the list. Order matters,
    // since the first name that opens is used.
    ASSERT_EQ(names.size(), 58u);
    EXPECT_EQ(names[0], "libssl.so");
    EXPECT_EQ(names[1], "libssl.so.3");
    EXPECT_EQ(names[3], "libssl.so.1.1");
    EXPECT_EQ(names.back(), "libssl.so.1.0.0");
}
