#pragma once
// Rows of dkim_keys and dkim_patterns in a fresh SQLite database, the keys and key
// records of the dkimkeys fixture, and the warnings of the process log.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "database/tables.h"
#include "dkim/settings.h"
#include "dns/core/ip.h"
#include "dns/resolver/resolver.h"
#include "fixture.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"

namespace DkimTesting {

inline std::string fixture() { return Testing::fixtureDir("dkimkeys"); }

inline std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// a key row: the columns that tests vary, the rest at the table's defaults
struct Row {
    std::string domain = "example.test";
    std::string selector = "good";
    std::string key = "key";  // a key file of the fixture, or "text:" and the key itself
    std::string enforce = "0";
    std::string enabled = "1";
    std::string algorithm = "";
    std::string canonicalization = "";
    std::string headers = "";
    std::string priority = "0";
    std::string dkim = "1";
    std::string arc = "0";
    std::string expire = "0";
};

class Database : public ::testing::Test {
protected:
    void SetUp() override {
        if (fixture().empty()) GTEST_SKIP() << "needs the dkimkeys fixture";
        dsn_ = "sqlite://" + dir_.path() + "/config.db";
        ::Database::Tables(Tavolen::Sql::Dsn(dsn_)).create();
        sql_ = std::make_unique<Tavolen::Sql::Connection>(Tavolen::Sql::Dsn(dsn_));
    }

    static std::string keyText(std::string const& name) {
        if (name.rfind("text:", 0) == 0) return name.substr(5);
        return Testing::readFile(fixture() + "/" + name + ".pem");
    }

    static std::string quote(std::string const& text) {
        std::string out = "'";
        for (char c : text) {
            if (c == '\'') out += '\'';
            out += c;
        }
        return out + "'";
    }

    void run(std::string const& text) { sql_->query(text); }

    // inserts the row with this id
    void insert(int id, Row const& r) {
        run("insert into dkim_keys (id, domain, selector, privatekey, headers, expire, enforce, dkim, arc, "
            "oversign, priority, report, algorithm, canonicalization, enabled) values (" +
            std::to_string(id) + ", " + quote(r.domain) + ", " + quote(r.selector) + ", " + quote(keyText(r.key)) +
            ", " + quote(r.headers) + ", " + quote(r.expire) + ", " + quote(r.enforce) + ", " + quote(r.dkim) +
            ", " + quote(r.arc) + ", '0', " + quote(r.priority) + ", '0', " + quote(r.algorithm) + ", " +
            quote(r.canonicalization) + ", " + quote(r.enabled) + ")");
    }

    void pattern(int keyId, std::string const& sign, std::string const& type) {
        run("insert into dkim_patterns (key_id, sign, type) values (" + std::to_string(keyId) + ", " + quote(sign) +
            ", " + quote(type) + ")");
    }

    // the resolver asks the fixture's server only
    static DKIM::Keys::Setup fixtureServer() {
        return [](Tavolen::Dns::Resolver& resolver) {
            resolver.nameservers({DNS::Ip(trimmed(Testing::readFile(fixture() + "/address")).c_str())});
            resolver.timeout(5.0);
            resolver.attempts(2);
        };
    }

    std::shared_ptr<DKIM::Settings const> load(DKIM::Settings const* previous = nullptr,
                                               DKIM::Keys::Setup const& setup = fixtureServer()) {
        return std::make_shared<DKIM::Settings const>(sql_.get(), previous, setup);
    }

    Testing::TempDir dir_;
    std::string dsn_;
    std::unique_ptr<Tavolen::Sql::Connection> sql_;
};

} // namespace DkimTesting
