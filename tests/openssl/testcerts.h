#pragma once
// Certificates for the certificate tests, made once per test process with the
// openssl command in a temporary directory: a CA and leaf certificates with the
// names, key usages and dates the tests need.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include "fixture.h"

namespace TestCerts {

class Maker {
public:
    Maker() {
        run("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj '/CN=Test CA'"
            " -addext basicConstraints=critical,CA:TRUE");
        run("openssl genrsa -out leaf.key 2048");
        run("openssl genrsa -out other.key 2048");
    }

    // a leaf certificate of leaf.key signed by the CA: subject, extension lines
    std::string leaf(std::string const& name, std::string const& subject, std::string const& extensions) {
        std::string ext = dir.file(name + ".ext");
        FILE* out = std::fopen(ext.c_str(), "w");
        std::fputs(("basicConstraints=CA:FALSE\n" + extensions).c_str(), out);
        std::fclose(out);
        run("openssl req -new -utf8 -key leaf.key -out " + name + ".csr -subj '" + subject + "'");
        run("openssl x509 -req -in " + name + ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile " +
            name + ".ext -out " + name + ".crt");
        return dir.file(name + ".crt");
    }

    // a certificate with the given validity dates (YYMMDDHHMMSSZ or YYYYMMDDHHMMSSZ)
    std::string dated(std::string const& name, std::string const& start, std::string const& end) {
        std::string config = dir.file("ca.cnf");
        FILE* out = std::fopen(config.c_str(), "w");
        std::fprintf(out,
                     "[ca]\ndefault_ca=test\n[test]\ndir=%s\ndatabase=$dir/index.txt\nnew_certs_dir=$dir\n"
                     "serial=$dir/serial\ndefault_md=sha256\npolicy=any\nunique_subject=no\n"
                     "[any]\ncommonName=supplied\n",
                     dir.path().c_str());
        std::fclose(out);
        run("rm -f index.txt && touch index.txt && echo 01 > serial");
        run("openssl req -new -key leaf.key -out " + name + ".csr -subj '/CN=dated.example.com'");
        run("openssl ca -batch -config ca.cnf -cert ca.crt -keyfile ca.key -in " + name + ".csr -out " + name +
            ".crt -startdate " + start + " -enddate " + end);
        return dir.file(name + ".crt");
    }

    void run(std::string const& command) {
        int status = 0;
        std::string output = Testing::capture("cd '" + dir.path() + "' && " + command + " 2>&1", &status);
        ASSERT_EQ(status, 0) << command << "\n" << output;
    }

    Testing::TempDir dir;
};

} // namespace TestCerts
