// The value types that settings are read into: every reading and every message.
#include <gtest/gtest.h>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>
#include "config/values/values.h"
#include "failure.h"
#include "fixture.h"

using namespace Config;

// the one list of words that the check of a settings file reads too
TEST(ConfigBoolean, Readings) {
    struct Case {
        char const* text;
        bool value;
    } const cases[] = {
        {nullptr, false}, {"", false},    {"Yes", true},  {"true", true}, {"TRUE", true}, {"1", true},
        {"on", true},     {"On", true},   {"0", false},   {"no", false},  {"NO", false},  {"off", false},
        {"false", false},
    };
    for (auto const& c : cases) EXPECT_EQ(Boolean(c.text).value(), c.value) << (c.text ? c.text : "null");
    // what was read as yes or no by its first letter or digit is refused
    for (char const* text : {"y", "n", "enabled", "disabled", "7", "10", "2x", "yess", " 1", "09", "maybe"})
        EXPECT_EQ(failure([&] { Boolean{text}; }), "\"" + std::string(text) +
                                                       "\" is no value for it: it takes true, yes, on or 1 (on), "
                                                       "false, no, off or 0 (off)")
            << text;
}

TEST(ConfigWords, OneOrAListOfTheKnownOnes) {
    EXPECT_EQ(Words("HDRS", "FULL|HDRS").first(), "HDRS");
    EXPECT_EQ(Words("hdrs", "FULL|HDRS").first(), "HDRS");
    EXPECT_EQ(Words(" Full ", "FULL|HDRS").first(), "FULL");
    EXPECT_EQ(Words("", "FULL|HDRS").first(), "");
    // commas, blanks or both between words, any case, each once
    for (char const* text : {"SPF,DKIM", "spf dkim", "spf, dkim", " dkim ,,spf\t", "spf,dkim,SPF"}) {
        Words words(text, "spf|dkim|dmarc", true);
        EXPECT_TRUE(words.contains("spf")) << text;
        EXPECT_TRUE(words.contains("dkim")) << text;
        EXPECT_FALSE(words.contains("dmarc")) << text;
    }
    EXPECT_EQ(Words("dkim SPF", "spf|dkim|dmarc", true).text(), "dkim,spf");
    struct Refused {
        char const* text;
        bool list;
        char const* message;
    } const refused[] = {
        {"hdr", false, "\"hdr\" is no word of it: it takes FULL or HDRS"},
        {"FULL,HDRS", false, "\"FULL,HDRS\" is no word of it: it takes FULL or HDRS"},
        {"spf,dkin", true, "\"dkin\" is no word of it: it takes spf, dkim or dmarc (several separated by commas)"},
    };
    for (auto const& c : refused)
        EXPECT_EQ(failure([&] { Words(c.text, c.list ? "spf|dkim|dmarc" : "FULL|HDRS", c.list); }), c.message)
            << c.text;
}

TEST(ConfigAbsolutePath, RelativeToTheBase) {
    AbsolutePath relative("/etc/postvane", "tls/cert.pem", false);
    EXPECT_EQ(relative.path(), "/etc/postvane/tls/cert.pem");
    EXPECT_EQ(relative.directory(), "/etc/postvane/tls");
    AbsolutePath absolute("/etc/postvane", "/var/x/../y//z", false);
    EXPECT_EQ(absolute.path(), "/var/x/../y//z");
    EXPECT_EQ(absolute.directory(), "/var/x/../y/");
    AbsolutePath empty("/etc/postvane", "", true);
    EXPECT_EQ(empty.path(), "");
    EXPECT_EQ(empty.directory(), "");

    Testing::TempDir dir;
    std::ofstream(dir.file("file")) << "x";
    EXPECT_EQ(AbsolutePath(dir.path(), "file", true).path(), dir.file("file"));
    EXPECT_EQ(failure([&] { AbsolutePath(dir.path(), ".", true); }), "not a file");
    EXPECT_EQ(failure([&] { AbsolutePath(dir.path(), "missing", true); }), std::strerror(ENOENT));
}

TEST(ConfigRealPath, ResolvesTheDirectoryOfANewFile) {
    Testing::TempDir dir;
    ::mkdir(dir.file("sub").c_str(), 0700);
    std::ofstream(dir.file("sub/old.log")) << "x";
    char* real = ::realpath(dir.path().c_str(), nullptr);
    std::string base = real;
    std::free(real);
    EXPECT_EQ(RealPath(dir.file("sub/../sub/old.log")).path(), base + "/sub/old.log");
    EXPECT_EQ(RealPath(dir.file("sub/./new.log")).path(), base + "/sub/new.log");
    EXPECT_EQ(RealPath("/new.log").path(), "/new.log");
    EXPECT_EQ(failure([&] { RealPath(dir.file("missing/new.log")); }),
              "the folder " + dir.file("missing") + " of " + dir.file("missing/new.log") + ": " + std::strerror(ENOENT));
}

TEST(ConfigCommaSplitted, Contains) {
    CommaSplitted list("spf, dkim ,dmarc");
    for (char const* word : {"spf", "dkim", "dmarc"}) EXPECT_TRUE(list.contains(word)) << word;
    for (char const* word : {"dk", "arc", "", "DKIM"}) EXPECT_FALSE(list.contains(word)) << word;
    EXPECT_FALSE(CommaSplitted(" spf").contains("spf"));
    EXPECT_FALSE(CommaSplitted("").contains("spf"));
    EXPECT_TRUE(CommaSplitted("a,,, \t b").contains("b"));
}

TEST(ConfigBounded, BroughtIntoRange) {
    struct Case {
        char const* text;
        unsigned long value;
    } const cases[] = {
        {"0", 1}, {"100", 64}, {"-1", 64}, {"abc", 1}, {"", 1}, {"1", 1}, {"64", 64}, {"17x", 17}, {" 5", 5},
        // the low 32 bits of the number
        {"4294967298", 2},
    };
    for (auto const& c : cases) EXPECT_EQ(Bounded<unsigned long>(c.text, 1ul, 64ul).value(), c.value) << c.text;
    EXPECT_EQ(Bounded<unsigned long>("-1").value(), std::numeric_limits<unsigned long>::max());
    EXPECT_EQ(Bounded<unsigned long>(nullptr).value(), 0ul);
}

TEST(ConfigPortRange, Lists) {
    struct Case {
        char const* text;
        std::vector<int32_t> ports;
    } const cases[] = {
        {"25,587,2525-2527", {25, 587, 2525, 2526, 2527}},
        {"8485-8483", {8483, 8484, 8485}},
        {"", {}},
        {"  ", {}},
        {" 25 , 26", {25, 26}},
        {"1,65535", {1, 65535}},
    };
    for (auto const& c : cases) EXPECT_EQ(PortRange(c.text).ports(), c.ports) << c.text;
    EXPECT_EQ(PortRange("1-65535").ports().size(), 65535u);
    // what once listened on a port cut to 16 bits, or on a random one, is refused
    struct Refused {
        char const* text;
        char const* message;
    } const refused[] = {
        {"99999", "port 99999 out of range (1-65535)"},
        {"65536", "port 65536 out of range (1-65535)"},
        {"0", "port 0 out of range (1-65535)"},
        {"4294967321", "port 4294967321 out of range (1-65535)"},
        {"80,,81", "empty item in port list"},
        {"25,", "empty item in port list"},
        {",25", "empty item in port list"},
        {"25-", "empty item in port list"},
        {" 25, x", "invalid port \"x\""},
        {"-25", "invalid port \"-25\": a port is a number from 1 to 65535"},
        {"25,-80", "invalid port \"-80\": a port is a number from 1 to 65535"},
        {"1-2000000000", "port 2000000000 out of range (1-65535)"},
        {"0-65535", "port 0 out of range (1-65535)"},
    };
    for (auto const& c : refused) EXPECT_EQ(failure([&] { PortRange(c.text); }), c.message) << c.text;
    EXPECT_EQ(portNumber(" ", 25), 25);
    EXPECT_EQ(portNumber("2525", 25), 2525);
    EXPECT_EQ(failure([] { portNumber("65561", 25); }), "port 65561 out of range (1-65535)");
}

TEST(ConfigInterval, Lists) {
    struct Case {
        char const* text;
        std::vector<int64_t> intervals;
    } const cases[] = {
        {" 60; 120 ,300,", {60, 120, 300}},
        {"600,600,1800,1800,3600,3600,7200", {600, 600, 1800, 1800, 3600, 3600, 7200}},
        {"", {}},
        {"   ", {}},
        {"5", {5}},
    };
    for (auto const& c : cases) EXPECT_EQ(Interval(c.text).intervals(), c.intervals) << c.text;
    struct Failure {
        char const* text;
        char const* message;
    } const failures[] = {
        {"60,-5", "\"-5\" is no interval: it takes whole seconds above 0, separated by commas"},
        {"abc", "\"abc\" is no interval: it takes whole seconds above 0, separated by commas"},
        // a number with more after it was read as the number
        {"60abc,120", "\"60abc\" is no interval: it takes whole seconds above 0, separated by commas"},
        {"60,,5", "\"60,,5\" has an empty interval: it takes whole seconds above 0, separated by commas"},
        {"0", "\"0\" is no interval: it takes whole seconds above 0, separated by commas"},
        {"60,2147483648", "interval 2147483648 is more than 2147483647 seconds"},
        {"60;0", "\"0\" is no interval: it takes whole seconds above 0, separated by commas"},
    };
    for (auto const& f : failures) EXPECT_EQ(failure([&] { Interval(f.text); }), f.message) << f.text;
}

TEST(ConfigEncoding, Readings) {
    EXPECT_TRUE(Encoding("GZIP").gzip());
    EXPECT_TRUE(Encoding("gzip").gzip());
    EXPECT_FALSE(Encoding("").gzip());
    EXPECT_FALSE(Encoding("Identity").gzip());
    EXPECT_EQ(failure([] { Encoding("deflate"); }), "unknown encoding deflate");
}

