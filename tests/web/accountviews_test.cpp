// The account, key and settings views: /newkey and /publickey against the openssl
// command, the masking of /config on a fixture file with every secret-bearing option,
// /logfiles on a temporary directory, the small views, and the bounded file reader.
#include <gtest/gtest.h>
#include <cstring>
#include <sys/stat.h>
#include <sys/time.h>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "base/toolbox/filecontents.h"
#include "config/files/file.h"
#include "config/sections/log.h"
#include "config/files/sources.h"
#include "openssl/crypto/keys.h"
#include "stage.h"
#include "web/views/accountviews.h"

using WebTesting::body;
using WebTesting::Stage;
using WebTesting::status;

namespace {

void write(std::string const& path, std::string const& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string member(std::string const& json, char const* name) {
    Tavolen::JSON::Parsed parsed(json);
    char const* text = parsed.value().get(name).c_str();
    return text ? text : "";
}

// the size the openssl command reads from a private key
std::string bitsOf(Testing::TempDir const& dir, std::string const& privateKey) {
    write(dir.file("bits.pem"), privateKey);
    std::string text = Testing::capture("openssl pkey -in " + dir.file("bits.pem") + " -noout -text 2>&1 | head -1");
    return text.substr(0, text.find(','));
}

// the public key as the openssl command derives it from a private key file
std::string opensslPublic(Testing::TempDir const& dir, std::string const& privateKey) {
    write(dir.file("key.pem"), privateKey);
    return Testing::capture("openssl pkey -in " + dir.file("key.pem") + " -pubout");
}

std::string urlEncoded(std::string const& text) {
    std::string out;
    char buffer[4];
    for (unsigned char c : text) {
        if (std::isalnum(c)) {
            out += char(c);
        } else {
            std::snprintf(buffer, sizeof(buffer), "%%%02X", c);
            out += buffer;
        }
    }
    return out;
}

class AccountViews : public ::testing::Test {
protected:
    std::string get(std::string const& target, std::string const& lines = "") {
        return stage_.send("GET", target, cookie_ + lines);
    }
    Stage stage_{{{"render-useragent", "Renderer/1.0"}}};
    std::string cookie_ = stage_.login();
};

TEST_F(AccountViews, NewKeyMakesTheAskedSizesAndRefusesOthers) {
    struct Case {
        char const* query;
        int bits;  // 0: refused with 404
    };
    std::vector<Case> const cases = {
        {"", 2048}, {"?bits=0", 2048}, {"?bits=abc", 2048}, {"?bits=1024", 1024}, {"?bits=4096", 4096},
        {"?bits=1023", 0}, {"?bits=512", 0}, {"?bits=4097", 0}, {"?bits=-2048", 0}, {"?bits=4294969344", 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.query);
        std::string answer = get(std::string("/newkey") + c.query);
        if (c.bits == 0) {
            EXPECT_EQ(status(answer), 404) << answer;
            EXPECT_EQ(body(answer), "");
            continue;
        }
        ASSERT_EQ(status(answer), 200) << answer;
        std::string privateKey = member(body(answer), "privatekey");
        std::string publicKey = member(body(answer), "publickey");
        Testing::TempDir dir;
        EXPECT_EQ(bitsOf(dir, privateKey), "Private-Key: (" + std::to_string(c.bits) + " bit");
        EXPECT_EQ(publicKey, opensslPublic(dir, privateKey));
    }
    // a login is needed
    EXPECT_EQ(status(stage_.send("GET", "/newkey")), 401);
}

TEST_F(AccountViews, PublicKeyReadsEveryFormOfAPrivateKey) {
    Testing::TempDir dir;
    std::string made = body(get("/newkey?bits=1024"));
    std::string privateKey = member(made, "privatekey");
    std::string expected = member(made, "publickey");
    ASSERT_EQ(expected, opensslPublic(dir, privateKey));
    // the traditional form and the bare Base64 body of it
    std::string traditional = Testing::capture("openssl rsa -traditional -in " + dir.file("key.pem") + " 2>/dev/null");
    ASSERT_NE(traditional.find("BEGIN RSA PRIVATE KEY"), std::string::npos) << traditional;
    std::string bare;
    for (std::size_t start = 0; start < traditional.size();) {
        std::size_t end = traditional.find('\n', start);
        if (end == std::string::npos) end = traditional.size();
        std::string line = traditional.substr(start, end - start);
        if (line.find("-----") == std::string::npos) bare += line;
        start = end + 1;
    }
    std::string pkcs8 = Testing::capture("openssl pkey -in " + dir.file("key.pem") + " 2>/dev/null");
    ASSERT_NE(pkcs8.find("BEGIN PRIVATE KEY"), std::string::npos) << pkcs8;
    for (std::string const& form : {privateKey, traditional, bare, pkcs8}) {
        std::string answer = get("/publickey?privatekey=" + urlEncoded(form));
        ASSERT_EQ(status(answer), 200) << answer;
        EXPECT_EQ(member(body(answer), "publickey"), expected);
    }
    for (std::string const& bad : {std::string(), std::string("no key"), bare.substr(0, bare.size() / 2)}) {
        std::string answer = get("/publickey?privatekey=" + urlEncoded(bad));
        EXPECT_EQ(status(answer), 404) << answer;
        EXPECT_EQ(body(answer), "");
    }
    EXPECT_EQ(status(get("/publickey")), 404);
    // the key in the query string never reaches the access log
    stage_.stop();
    std::string log = Testing::readFile(stage_.dir().file("access.log"));
    EXPECT_NE(log.find("GET /publickey?privatekey=xxxx"), std::string::npos) << log;
    EXPECT_EQ(log.find(bare.substr(0, 40)), std::string::npos);
    EXPECT_EQ(log.find(urlEncoded(bare).substr(0, 40)), std::string::npos);
}

TEST(AccountConfig, MaskingTable) {
    struct Case {
        char const* line;
        char const* masked;
    };
    std::vector<Case> const cases = {
        {"rabbitmq-address: amqp://user:pass@broker:5672/", "rabbitmq-address: amqp://xxxx:xxxx@broker:5672/"},
        // the last "@" of the authority ends the user information
        {"cluster-address = amqp://u:p@ss@host", "cluster-address = amqp://xxxx:xxxx@host"},
        {"database: mysql://root:s/e?c#r@db.example/postvane", "database: mysql://xxxx:xxxx@db.example/postvane"},
        {"database-address: pgsql://host/db?user=x&password=dsnsecret&ssl=1",
         "database-address: pgsql://host/db?user=x&password=xxxxxxxx&ssl=1"},
        {"database: host=db user=me Password=other-secret port=5432",
         "database: host=db user=me Password=xxxxxxxx port=5432"},
        {"storage-address: s3://key:verysecret@s3.example/bucket", "storage-address: s3://xxxx:xxxx@s3.example/bucket"},
        {"download-cache = http://proxyuser:proxypass@cache:3128", "download-cache = http://xxxx:xxxx@cache:3128"},
        {"www-auth: ldap://cn=admin:ldappass@ldap.example/ou=people",
         "www-auth: ldap://xxxx:xxxx@ldap.example/ou=people"},
        {"smtp-auth: radius://radsecret@127.0.0.1:1812", "smtp-auth: radius://xxxx:xxxx@127.0.0.1:1812"},
        {"www-auth: http://hu:hp@auth.example/check", "www-auth: http://xxxx:xxxx@auth.example/check"},
        // a login list: the user names stay, passwords holding "@" or ":" go whole
        {"www-auth: hardcoded://admin:p@ss:word,viewer:second", "www-auth: hardcoded://admin:xxxxxxxx,viewer:xxxxxxxx"},
        {"www-password: hunter2", "www-password: xxxxxxxx"},
        {"smtp-auth: account://joe:p,w d@x", "smtp-auth: account://joe:xxxxxxxx"},
        {"smtp-sink-password  =   with blanks inside", "smtp-sink-password  =   xxxxxxxx"},
        {"smarthost-password:x", "smarthost-password:xxxxxxxx"},
        {"www-password:", "www-password:"},
        // commented out, the secret is still one
        {"# www-password: old", "# www-password: xxxxxxxx"},
        {"#smarthost-password = older", "#smarthost-password = xxxxxxxx"},
        {";  smtp-sink-password: oldest", ";  smtp-sink-password: xxxxxxxx"},
        {"# www-auth: hardcoded://admin:pw", "# www-auth: hardcoded://admin:xxxxxxxx"},
        {"# a comment: password words", "# a comment: password words"},
        {"www-ip: 127.0.0.1", "www-ip: 127.0.0.1"},
        {"www-url = https://mail.example/", "www-url = https://mail.example/"},
    };
    std::string all, expected;
    for (auto const& c : cases) {
        EXPECT_EQ(Web::maskConfiguration(c.line), c.masked) << c.line;
        all += std::string(c.line) + "\r\n";
        expected += std::string(c.masked) + "\r\n";
    }
    // lines keep their ends
    EXPECT_EQ(Web::maskConfiguration(all), expected);
    // no secret of the fixture survives
    std::string masked = Web::maskConfiguration(all);
    for (char const* secret : {"user:pass", "p@ss", "s/e?c#r", "dsnsecret", "other-secret", "verysecret", "proxypass",
                               "ldappass", "radsecret", "hp@", "ss:word", "second", "hunter2", "with blanks"})
        EXPECT_EQ(masked.find(secret), std::string::npos) << secret << " in " << masked;
}

TEST(AccountLogFiles, ListsTheRegularRecordFilesByName) {
    Testing::TempDir dir;
    for (char const* name : {"send.bin", "send.bin.2", "send.bin.10", "send.log", "other.bin"})
        write(dir.file(name), std::string(std::strlen(name), 'x'));
    ASSERT_EQ(mkdir(dir.file("send.bin.dir").c_str(), 0700), 0);
    for (auto const& [name, seconds] : std::vector<std::pair<char const*, long>>{
             {"send.bin", 86400}, {"send.bin.2", 86401}, {"send.bin.10", 1700000000}}) {
        struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(utimes(dir.file(name).c_str(), times), 0);
    }
    Web::LogFilesData files(dir.file("send.bin"));
    EXPECT_EQ(files.str(), Tavolen::JSON::Parsed(R"([
        {"name": "send.bin", "modified": "1970-01-02 00:00:00", "size": 8},
        {"name": "send.bin.10", "modified": "2023-11-14 22:13:20", "size": 11},
        {"name": "send.bin.2", "modified": "1970-01-02 00:00:01", "size": 10}
    ])").value().str());
    EXPECT_EQ(Web::LogFilesData(std::string()).str(), "[ ]");
    EXPECT_EQ(Web::LogFilesData(dir.file("missing/send.bin")).str(), "[ ]");
}

// the server's own configuration file and delivery log, through the running server
TEST(AccountServerFiles, ConfigAndLogFilesOfTheRunningConfiguration) {
    Testing::TempDir dir;
    std::string const secrets = "smtp-password: first-secret\n"
                                "smarthost-password = second-secret\r\n"
                                "rabbitmq-address: amqp://user:third@secret@127.0.0.1:5672/\n";
    std::string lines = "www-dir: " + dir.path() + "\nwww-host: testhost\n";
    for (char const* name : {"send", "download", "received", "www"}) {
        lines += std::string(name) + "-bin-log: " + dir.path() + "/" + name + ".bin\n";
        lines += std::string(name) + "-log: " + dir.path() + "/" + name + ".log\n";
    }
    std::string path = Config::Sources::defaultPath("postvane", dir.path());
    write(path, lines + secrets);
    write(dir.file("send.bin.1"), "12345");
    Config::Log::release();
    Config::Origin origin;
    origin.directory = dir.path();
    origin.probe = "127.0.0.2";
    char const* argv[] = {"postvane", nullptr};
    Config::File file(1, argv, origin);
    Stage stage({}, Web::Tables(), true, std::string(), nullptr, &file);
    std::string cookie = stage.login();
    std::string config = stage.send("GET", "/config", cookie);
    ASSERT_EQ(status(config), 200) << config;
    EXPECT_EQ(WebTesting::headerOf(config, "content-type"), "text/plain");
    EXPECT_EQ(body(config), Web::maskConfiguration(lines + secrets));
    for (char const* secret : {"first-secret", "second-secret", "third"}) EXPECT_EQ(config.find(secret), std::string::npos);
    std::string files = stage.send("GET", "/logfiles", cookie);
    ASSERT_EQ(status(files), 200) << files;
    Tavolen::JSON::Parsed parsed(body(files));
    ASSERT_EQ(parsed.value().size(), 1u) << body(files);
    EXPECT_EQ(parsed.value().get(0).get("name").str(), "send.bin.1");
    EXPECT_EQ(parsed.value().get(0).get("size").str(), "5");
    // a configuration file over the bound is not read
    write(path, std::string(Web::maxConfiguration + 1, '#'));
    EXPECT_EQ(status(stage.send("GET", "/config", cookie)), 500);
    write(path, std::string(Web::maxConfiguration, '#'));
    EXPECT_EQ(body(stage.send("GET", "/config", cookie)).size(), Web::maxConfiguration);
    stage.stop();
    Config::Log::release();
}

TEST(AccountLogFiles, RefusesMoreThanItsBound) {
    Testing::TempDir dir;
    for (std::size_t i = 0; i <= Web::LogFilesData::maxFiles; ++i) write(dir.file("r" + std::to_string(i)), "");
    EXPECT_THROW(Web::LogFilesData(dir.file("r")), std::length_error);
    std::remove(dir.file("r0").c_str());
    EXPECT_EQ(Web::LogFilesData(dir.file("r")).size(), Web::LogFilesData::maxFiles);
}

TEST(FileContents, ReadsWholeFilesAndStopsAtItsBound) {
    Testing::TempDir dir;
    std::string text("a\0b\r\nc", 6);
    write(dir.file("small"), text);
    EXPECT_EQ(Tavolen::Toolbox::FileContents(dir.file("small").c_str()).str(), text);
    EXPECT_EQ(Tavolen::Toolbox::FileContents(dir.file("missing").c_str()).size(), 0u);
    EXPECT_EQ(Tavolen::Toolbox::FileContents(dir.path().c_str()).size(), 0u);
    // at the bound and one byte over it; a large file costs no more than the bound
    std::size_t const limit = 1u << 16;
    write(dir.file("exact"), std::string(limit, 'e'));
    write(dir.file("large"), std::string(8u << 20, 'l'));
    Tavolen::Toolbox::FileContents exact(dir.file("exact").c_str(), limit);
    EXPECT_EQ(exact.size(), limit);
    EXPECT_FALSE(exact.truncated());
    Tavolen::Toolbox::FileContents large(dir.file("large").c_str(), limit);
    EXPECT_EQ(large.size(), limit);
    EXPECT_TRUE(large.truncated());
    EXPECT_LE(large.str().capacity(), limit + 64);
}

TEST_F(AccountViews, LoggedOnTellsSessionAndToken) {
    std::string const token = "authorization: Bearer good-token\r\n";
    struct Case {
        std::string lines;
        std::string answer;
    };
    std::vector<Case> const cases = {
        {"", "0"},
        {cookie_, R"({"authenticated": 1, "username": "admin"})"},
        {token, R"({"authenticated": 0, "username": "robot"})"},
        // the token's name wins over the session's user
        {cookie_ + token, R"({"authenticated": 1, "username": "robot"})"},
        {"authorization: Bearer wrong-token\r\n", "0"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.lines);
        std::string answer = stage_.send("GET", "/loggedon", c.lines);
        ASSERT_EQ(status(answer), 200) << answer;
        EXPECT_EQ(Tavolen::JSON::Parsed(body(answer)).value().str(), Tavolen::JSON::Parsed(c.answer).value().str());
    }
}

TEST_F(AccountViews, SmallViews) {
    struct Case {
        std::string target;
        std::string lines;
        int status;
        std::string body;  // JSON, compared as parsed; empty: an empty body
    };
    std::vector<Case> const cases = {
        {"/validation?hostname=mail.example.com", "", 200, "{}"},
        {"/validation?hostname=bad_name..example", "", 404, ""},
        {"/validation", "", 404, ""},
        {"/useragent", "", 200, R"({"current": null, "required": "Renderer/1.0"})"},
        {"/useragent", "user-agent: Browser/2\r\n", 200, R"({"current": "Browser/2", "required": "Renderer/1.0"})"},
        {"/navigationoptions", "", 200, R"({"renderer": {"enabled": true}})"},
        // no vapid row in a fresh database
        {"/vapid", "", 404, ""},
        // no configuration file given
        {"/config", "", 200, ""},
        {"/logfiles", "", 200, "[]"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target + " " + c.lines);
        std::string answer = get(c.target, c.lines);
        ASSERT_EQ(status(answer), c.status) << answer;
        if (c.body.empty()) {
            EXPECT_EQ(body(answer), "");
        } else {
            EXPECT_EQ(Tavolen::JSON::Parsed(body(answer)).value().str(), Tavolen::JSON::Parsed(c.body).value().str());
        }
        EXPECT_EQ(status(stage_.send("GET", c.target, c.lines)), 401);
    }
}

} // namespace
