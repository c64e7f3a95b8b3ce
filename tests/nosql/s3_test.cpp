// The object-store back end: request signatures compared with an independent signer
// (python3-botocore), store addresses, and the store against the stand-in object store
// of the s3stand fixture, which checks every signature on its own and logs each request.
#include <gtest/gtest.h>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "../network/daemon.h"
#include "fixture.h"
#include "nosql/address.h"
#include "nosql/s3/signing.h"
#include "nosql/s3/store.h"
#include "support.h"

namespace {

namespace S3 = Tavolen::NoSql::S3;
namespace NoSql = Tavolen::NoSql;

// Removes newlines and blanks at the end only, so a value read from the fixture compares and joins
// cleanly; a text of nothing but those becomes empty.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Two lower-case digits for each byte, so a body with tabs, newlines or NUL bytes still fits in
// one field of one line for the signer script, which reads it back with bytes.fromhex. An empty
// body gives an empty field.
std::string hexOf(std::string const& bytes) {
    static char const digits[] = "0123456789abcdef";
    std::string text;
    // The unsigned type matters: with a signed char, 0xff would be -1 and the shift would index
    // before the digits. As unsigned, 0xff gives 15 and 15, "ff".
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

// Compares the name with its case as written and returns the first match. A header that is absent
// gives the same empty text as one with an empty value, so checks for presence go through namesOf
// instead.
std::string valueOf(S3::HeaderList const& headers, char const* name) {
    for (auto const& [n, v] : headers)
        if (n == name) return v;
    return "";
}

// Joins the names in the order they are sent, without sorting or changing case, so a test can pin
// the order and the absence of headers in one comparison.
std::string namesOf(S3::HeaderList const& headers) {
    std::string names;
    for (auto const& header : headers) names += (names.empty() ? "" : ",") + header.first;
    return names;
}

// Computes the Authorization value of every request line with botocore's own signer.
constexpr char const* signer = R"PY(
import sys
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
for line in sys.stdin.read().splitlines():
    fields = line.split("\t")
    method, path, keyid, secret, region, body, timestamp = fields[:7]
    pairs = fields[7:]
    headers = [(pairs[i], pairs[i + 1]) for i in range(0, len(pairs), 2)]
    host = dict(headers)["Host"]
    request = AWSRequest(method=method, url="http://" + host + path, data=bytes.fromhex(body))
    for name, value in headers:
        request.headers[name] = value
    request.context["timestamp"] = timestamp
    auth = S3SigV4Auth(Credentials(keyid, secret), "s3", region)
    canonical = auth.canonical_request(request)
    signature = auth.signature(auth.string_to_sign(request, canonical), request)
    signed = auth.signed_headers(auth.headers_to_sign(request))
    print("AWS4-HMAC-SHA256 Credential=%s, SignedHeaders=%s, Signature=%s"
          % (auth.scope(request), signed, signature))
)PY";

// Builds the headers of six requests at two times, hands the same requests to the script as
// tab-separated lines, and compares the twelve answers by position. Both sides must therefore keep
// the same order: times outside, cases inside.
TEST(S3Signing, AuthorizationEqualsAnIndependentSigner) {
    S3::Settings settings;
    // The secret holds a slash and a plus sign, so the signature also depends on the address
    // parser taking the secret whole and undecoded.
    S3::Uri uri("s3://AKTESTKEY:se/cret+key@eu-test-1/bucket-x?domain=objects.test", settings);
    struct Case {
        char const* method;
        std::string path;
        std::string body;
        NoSql::Encoding encoding;
        // Lifetime in seconds that chooses the tag header: 100 gives a day's tag, 700000 is above
        // a week and gives none, and -1 stands for a request without a lifetime.
        std::int64_t ttl;
    };
    // The length is given because the text holds a NUL byte, at which the constructor for plain C
    // strings would stop: five bytes by escape and seven for " zipped" make 12.
    std::string binary("\x1f\x8b\x00\x01\xff zipped", 12);
    std::vector<Case> cases = {
        {"GET", "/object-1", "", NoSql::Encoding::identity, -1},
        {"PUT", "/object-1", "hello, world", NoSql::Encoding::identity, 100},
        {"PUT", "/object-2", binary, NoSql::Encoding::gzip, 700000},
        {"PUT", "/object-3", "", NoSql::Encoding::identity, 100},
        {"DELETE", "/object-1", "", NoSql::Encoding::identity, -1},
        {"PUT", "/?lifecycle=", S3::lifecycle("urn:test:lifecycle"), NoSql::Encoding::identity, 0},
    };
    // one second before and at midnight UTC
    std::vector<std::time_t> times = {1797465599, 1797465600};
    // Collects one line for each request; our own values go to a separate list and are compared
    // only after the script has run once for the whole batch.
    std::ostringstream input;
    std::vector<std::string> ours;
    for (std::time_t when : times) {
        S3::Timestamp timestamp(when);
        for (auto const& c : cases) {
            auto headers = S3::requestHeaders(uri, c.method, c.path, c.body, c.encoding, c.ttl, timestamp);
            // Looked up by name, so the test does not depend on the place of the Authorization
            // header in the list.
            ours.push_back(valueOf(headers, "Authorization"));
            // The order of these seven fields is the one the script unpacks from fields[:7]; a
            // change here needs the same change there. The header pairs follow from the eighth
            // field on.
            input << c.method << '\t' << c.path << '\t' << uri.keyId << '\t' << uri.secret << '\t' << uri.region
                  << '\t' << hexOf(c.body) << '\t' << timestamp.full();
            // The remaining headers go along as name and value pairs, since the signer has to sign
            // the same set. Authorization is left out because it is the result to be compared.
            for (auto const& [name, value] : headers)
                if (name != "Authorization") input << '\t' << name << '\t' << value;
            input << '\n';
        }
    }
    Testing::TempDir dir;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before python reads it. A named stream would still hold unwritten text when the command
    // starts.
    std::ofstream(dir.file("signer.py")) << signer;
    std::ofstream(dir.file("requests")) << input.str();
    int status = 0;
    std::string output = Testing::capture("/usr/bin/python3 " + dir.file("signer.py") + " < " + dir.file("requests"),
                                          &status);
    // Stops here when the script fails, for instance because botocore is not installed; otherwise
    // each comparison below would fail for the same reason.
    ASSERT_EQ(status, 0) << output;
    std::istringstream lines(output);
    std::string line;
    // Runs over our values, not over the output, so a script that prints too few lines is noticed.
    // The remainder finds the case again: with six cases, i = 7 is case 1 at the second time.
    for (size_t i = 0; i < ours.size(); ++i) {
        ASSERT_TRUE(std::getline(lines, line)) << "the signer gave " << i << " lines";
        EXPECT_EQ(ours[i], line) << cases[i % cases.size()].method << " " << cases[i % cases.size()].path;
    }
    // the date of the scope follows UTC across midnight
    EXPECT_NE(ours[0].find("/20261216/eu-test-1/s3/aws4_request"), std::string::npos) << ours[0];
    // Index cases.size() is the first request of the second time, one second after that of
    // ours[0], and its scope already carries the next day.
    EXPECT_NE(ours[cases.size()].find("/20261217/eu-test-1/s3/aws4_request"), std::string::npos);
}

TEST(S3Signing, RequestsAndCanonicalForm) {
    S3::Settings settings;
    S3::Uri uri("s3://AK:SK@r1/b?domain=objects.test", settings);
    S3::Timestamp timestamp(1797465599);
    EXPECT_EQ(timestamp.full(), "20261216T235959Z");

    // names as written, in order; no body headers without a body; the empty text's hash
    auto get = S3::requestHeaders(uri, "GET", "/k", "", NoSql::Encoding::identity, -1, timestamp);
    EXPECT_EQ(namesOf(get), "Host,x-amz-date,x-amz-content-sha256,Authorization");
    // The Host header has no region in it, while the endpoint that is connected to does: for this
    // address that is b.s3.r1.objects.test.
    EXPECT_EQ(valueOf(get, "Host"), "b.s3.objects.test");
    EXPECT_EQ(valueOf(get, "x-amz-content-sha256"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The signed names are lower-cased and sorted, unlike the names as sent: x-amz-content-sha256
    // goes out after x-amz-date but is listed before it.
    EXPECT_NE(valueOf(get, "Authorization").find("SignedHeaders=host;x-amz-content-sha256;x-amz-date,"),
              std::string::npos);

    auto put = S3::requestHeaders(uri, "PUT", "/k", "hello", NoSql::Encoding::gzip, 5, timestamp);
    // A body brings five more headers: encoding, length, MD5, and the tag, which is here because a
    // lifetime of 5 seconds is within a day. They come before the content hash, and Authorization
    // stays last.
    EXPECT_EQ(namesOf(put), "Host,x-amz-date,content-encoding,content-length,content-md5,x-amz-tagging,"
                            "x-amz-content-sha256,Authorization");
    EXPECT_EQ(valueOf(put, "content-encoding"), "gzip");
    // Length and MD5 are taken from the body as passed in. The encoding is only a label at this
    // level: "hello" is not compressed here, so its length stays 5.
    EXPECT_EQ(valueOf(put, "content-length"), "5");
    // Base64 of the 16 raw digest bytes, which makes 24 characters with the padding, and not the
    // hexadecimal form used for the SHA-256 header.
    EXPECT_EQ(valueOf(put, "content-md5"), "XUFAKrxLKna5cZ2REBfFkg==");

    // the tag by time to live
    struct Tag {
        std::int64_t ttl;
        char const* tag;
    };
    // Both limits are inclusive: 86400 seconds is exactly a day and still gets the day's tag, one
    // second more moves to the week. Above 604800, seven days, there is no tag and so no expiry by
    // rule; the same goes for -1.
    for (auto const& t : std::vector<Tag>{{0, "expire=day"}, {86400, "expire=day"}, {86401, "expire=week"},
                                         {604800, "expire=week"}, {604801, ""}, {-1, ""}}) {
        auto headers = S3::requestHeaders(uri, "PUT", "/k", "x", NoSql::Encoding::identity, t.ttl, timestamp);
        EXPECT_EQ(valueOf(headers, "x-amz-tagging"), t.tag) << t.ttl;
    }

    // the query is split off and not encoded again; names lower-cased and sorted by
    // name, then value; values untrimmed
    S3::Canonical canonical("PUT", "/?lifecycle=", {{"X-B", " two "}, {"x-a", "1"}, {"X-B", " one"}}, "");
    // Header values keep their blanks, and " one" sorts before " two " although it was given
    // later. The repeated header appears twice both in the header lines and in the list of signed
    // names; the empty line between them ends the header block.
    EXPECT_EQ(canonical.request(), "PUT\n/\nlifecycle=\nx-a:1\nx-b: one\nx-b: two \n\nx-a;x-b;x-b\n"
                                   "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // The MD5 of the empty text, in the base64 form that the content-md5 header needs.
    EXPECT_EQ(S3::Signature(S3::Signature::md5, "").str(), "1B2M2Y8AsgTpgAmY7PhCfg==");
    try {
        // Seven is not a known type, so the constructor must throw; getting past this line is the
        // failure.
        S3::Signature(7, "x", 1);
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Wrong signature type");
    }
    try {
        // An HMAC needs a key, and leaving it out is reported by an exception instead of signing
        // with an empty one.
        S3::Signature(S3::Signature::hmac, "x", 1);
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "No key given for signature type HMAC");
    }
}

TEST(S3Address, PartsAndErrors) {
    S3::Settings settings;
    struct Case {
        char const* address;
        char const* error;
        // Rows that expect an error leave this and the following members out, which makes them
        // null pointers. They must not be compared, so the loop goes on to the next row before it
        // reaches them.
        char const* keyId;
        char const* secret;
        char const* region;
        char const* bucket;
    };
    // The key id ends at the first colon and the secret runs on to the @, so "se/cr:et" keeps its
    // slash and colon. The region ends at the next slash and the bucket at the question mark, so
    // "b/c" stays whole. Empty parts are accepted as long as the separators are there, and a slash
    // inside the options does not count as one.
    std::vector<Case> cases = {
        {"s3://id:se/cr:et@eu-1/bucket?domain=objects.test&compression=gzip", "", "id", "se/cr:et", "eu-1",
         "bucket"},
        {"s3://id:s@r/b/c?domain=objects.test", "", "id", "s", "r", "b/c"},
        {"s3://:@/?domain=objects.test", "", "", "", "", ""},
        {"s3://id:secret/r/b", "invalid AWS S3 address: @ separator missing"},
        {"s3://idsecret@r/b", "invalid AWS S3 address: : separator missing"},
        {"s3:/id:secret@r/b", "invalid AWS S3 address: :// separator missing"},
        {"s3://id:secret@region", "invalid AWS S3 address: / separator missing"},
        {"s3://id:secret@region?x=/y", "invalid AWS S3 address: / separator missing"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.address);
        if (*c.error) {
            try {
                S3::Uri uri(c.address, settings);
                ADD_FAILURE() << "accepted";
            } catch (std::runtime_error const& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            // Skips the comparisons below, whose expected values are null in an error row.
            continue;
        }
        S3::Uri uri(c.address, settings);
        EXPECT_EQ(uri.keyId, c.keyId);
        EXPECT_EQ(uri.secret, c.secret);
        EXPECT_EQ(uri.region, c.region);
        EXPECT_EQ(uri.bucket, c.bucket);
    }
    // With the default settings the target is plain http without a port. The scheme and port set
    // next show up in it as "https" and ":8443".
    S3::Uri uri("s3://id:s@eu-1/mail?domain=objects.test", settings);
    EXPECT_EQ(uri.target, "http://mail.s3.eu-1.objects.test/");
    settings.scheme = "https";
    settings.port = 8443;
    EXPECT_EQ(S3::Uri("s3://id:s@eu-1/mail?domain=objects.test", settings).target,
              "https://mail.s3.eu-1.objects.test:8443/");

    // a store address that does not parse: the secret is in no message
    Tavolen::Event::ThreadLoop loop;
    Testing::MonitorRecorder monitor;
    try {
        // The address lacks the @, so the parser cannot tell where the secret ends. That is the
        // case in which quoting the address in the message would show it.
        NoSql::Connection connection(&loop, "s3://id:topsecret/r/b", &monitor);
        ADD_FAILURE() << "accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()).find("topsecret"), std::string::npos) << e.what();
    }
    // The mask covers everything from the colon after the key id to the @, including the slash
    // inside the secret.
    EXPECT_EQ(NoSql::maskAddress("s3://id:top/secret@r/b"), "s3://id:***@r/b");
}

// The service domain and the lifecycle document's namespace come from the address: the
// domain is needed, the namespace derived from it unless the address names another.
TEST(S3Address, DomainAndNamespace) {
    S3::Settings settings;
    std::string const missing = "invalid AWS S3 address: the service domain is missing (add the option "
                                "domain=DOMAIN after the bucket: s3://KEYID:SECRET@REGION/BUCKET?domain=DOMAIN)";
    std::string const notHost = "invalid AWS S3 address: the domain option is not a host name";
    std::string const badNamespace = "invalid AWS S3 address: the namespace option holds a blank, a control byte, "
                                     "'\"', '<' or '>'";
    // The defaults let an error row give just options and message; the other members are read only
    // for rows with an empty error.
    struct Case {
        std::string options;
        std::string error;
        char const* endpoint = "";
        char const* host = "";
        char const* xmlNamespace = "";
    };
    // The domain keeps its case as written, an empty namespace falls back to the derived one, and
    // of two domain options the last counts. An option must match by its whole name, so "xdomain"
    // does not set the domain. The refused names include a label of 64 characters and a whole name
    // of 254: 63 + 63 + 63 + 62 plus three dots.
    std::vector<Case> cases = {
        {"?domain=objects.test", "", "http://mail.s3.eu-1.objects.test/", "mail.s3.objects.test",
         "http://s3.objects.test/doc/2006-03-01/"},
        {"?domain=store.example&compression=gzip", "", "http://mail.s3.eu-1.store.example/", "mail.s3.store.example",
         "http://s3.store.example/doc/2006-03-01/"},
        {"?namespace=urn:example:lifecycle&domain=Store-1.Example", "", "http://mail.s3.eu-1.Store-1.Example/",
         "mail.s3.Store-1.Example", "urn:example:lifecycle"},
        {"?domain=objects.test&namespace=", "", "http://mail.s3.eu-1.objects.test/", "mail.s3.objects.test",
         "http://s3.objects.test/doc/2006-03-01/"},
        {"?domain=other.test&domain=objects.test", "", "http://mail.s3.eu-1.objects.test/", "mail.s3.objects.test",
         "http://s3.objects.test/doc/2006-03-01/"},
        {"", missing},
        {"?compression=gzip", missing},
        {"?domain=", missing},
        {"?xdomain=objects.test", missing},
        {"?domain=.objects.test", notHost},
        {"?domain=objects.test.", notHost},
        {"?domain=objects..test", notHost},
        {"?domain=objects.test/x", notHost},
        {"?domain=objects.test:8080", notHost},
        {"?domain=objects.test\r\nX-Injected:%20yes", notHost},
        {"?domain=" + std::string(64, 'a') + ".test", notHost},
        {"?domain=" + std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
             std::string(62, 'd'),
         notHost},
        {"?domain=objects.test&namespace=urn:\"x", badNamespace},
        {"?domain=objects.test&namespace=urn:<x>", badNamespace},
        {"?domain=objects.test&namespace=urn:x y", badNamespace},
        {"?domain=objects.test&namespace=" + std::string(1025, 'n'),
         "invalid AWS S3 address: the namespace option is longer than 1024 bytes"},
    };
    for (auto const& c : cases) {
        std::string address = "s3://id:s@eu-1/mail" + c.options;
        SCOPED_TRACE(address);
        if (!c.error.empty()) {
            try {
                S3::Uri uri(address, settings);
                ADD_FAILURE() << "accepted";
            } catch (std::runtime_error const& e) {
                // The message is compared with a std::string, so the characters are compared and
                // not two pointers.
                EXPECT_EQ(e.what(), c.error);
            }
            continue;
        }
        S3::Uri uri(address, settings);
        EXPECT_EQ(uri.endpoint, c.endpoint);
        // Target and endpoint agree here because these settings name no port; a port from the
        // settings goes into the target.
        EXPECT_EQ(uri.target, c.endpoint);
        EXPECT_EQ(uri.host, c.host);
        EXPECT_EQ(uri.xmlNamespace, c.xmlNamespace);
    }
    // the longest host name there is still is one
    std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                          std::string(61, 'd');
    // Three labels of 63, one of 61 and three dots make 253 characters, one less than the refused
    // name above. The limit applies to the option alone, as the host with "mail.s3." in front is
    // longer still.
    EXPECT_EQ(S3::Uri("s3://id:s@eu-1/mail?domain=" + longest, settings).host, "mail.s3." + longest);

    // a store address without a domain is refused when the store is opened, by the
    // store layer's constructor, with the same message
    Tavolen::Event::ThreadLoop loop;
    Testing::MonitorRecorder monitor;
    try {
        NoSql::Connection connection(&loop, "s3://id:secret@eu-1/mail?compression=gzip", &monitor);
        ADD_FAILURE() << "accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(e.what(), missing);
    }
    // The failure is reported by the exception alone; the monitor is not told as well.
    EXPECT_TRUE(monitor.events.empty());

    // the whole lifecycle document
    EXPECT_EQ(S3::lifecycle("http://s3.store.example/doc/2006-03-01/"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<LifecycleConfiguration xmlns=\"http://s3.store.example/doc/2006-03-01/\">\n"
              "  <Rule>\n    <ID>expire-day</ID>\n    <Expiration>\n      <Days>1</Days>\n    </Expiration>\n"
              "    <Filter>\n      <Tag>\n        <Key>expire</Key>\n        <Value>day</Value>\n      </Tag>\n"
              "    </Filter>\n    <Status>Enabled</Status>\n  </Rule>\n"
              "  <Rule>\n    <ID>expire-week</ID>\n    <Expiration>\n      <Days>7</Days>\n    </Expiration>\n"
              "    <Filter>\n      <Tag>\n        <Key>expire</Key>\n        <Value>week</Value>\n      </Tag>\n"
              "    </Filter>\n    <Status>Enabled</Status>\n  </Rule>\n"
              "</LifecycleConfiguration>\n");
}

// --- against the stand-in

struct Logged {
    // The order is that of the ten fields in a log line, because requests() fills the members by
    // position. A new member in the middle shifts the ones after it.
    std::string method, path, host, status, signature, headers, tagging, encoding, rules, xmlNamespace;
};

// Reads the fixture's port, log path and keys once, then directs the store to it through use(),
// builds addresses, and reads the log back. Call use() before address() or requests(), as both
// work with the domain it sets.
struct StandIn {
    StandIn() {
        present = !Testing::fixtureDir("s3stand").empty();
        // A missing fixture is not an error here: the members keep their defaults, and each test
        // asserts present before it goes on.
        if (!present) return;
        // No trimming needed, as std::stoi stops at the first character that is not a digit.
        port = uint16_t(std::stoi(Testing::fixtureValue("s3stand", "port")));
        log = trimmed(Testing::fixtureValue("s3stand", "log"));
        keyId = trimmed(Testing::fixtureValue("s3stand", "keyid"));
        secret = trimmed(Testing::fixtureValue("s3stand", "secret"));
    }

    // settings that send the buckets' requests to the stand-in (or to the port given):
    // the hosts file names only the endpoints of the buckets in the service domain
    void use(std::vector<std::string> const& buckets, uint16_t to = 0, std::string const& serviceDomain = "objects.test") {
        // Kept for address() and requests(), so they always follow the latest call.
        domain = serviceDomain;
        // Opening truncates the file, so the buckets of an earlier call can no longer be resolved.
        // Buckets needed together have to be named in one call.
        std::ofstream hosts(dir.file("hosts"));
        for (auto const& bucket : buckets) hosts << "127.0.0.1 " << bucket << ".s3.region-1." << domain << "\n";
        // Closed explicitly so that the entries are written out before the settings name the file.
        hosts.close();
        S3::Settings settings;
        // Zero means the fixture's own port; tests of a refused connection pass a free port
        // instead.
        settings.port = to ? to : port;
        settings.hosts = dir.file("hosts");
        // The settings are shared by the process and not held by this object, so they stay in
        // force until the next call. Tests therefore call use() before they open a store.
        S3::configure(settings);
    }
    // the address of the bucket in the service domain, with more options after "&"
    std::string address(std::string const& bucket, std::string const& options = "") const {
        // The domain is always the first option, so further ones join with "&":
        // "?domain=store.example&namespace=urn:example:lifecycle".
        return "s3://" + keyId + ":" + secret + "@region-1/" + bucket + "?domain=" + domain +
               (options.empty() ? "" : "&" + options);
    }
    // the requests logged for the bucket in the service domain
    std::vector<Logged> requests(std::string const& bucket) const {
        std::vector<Logged> found;
        // Reads the whole log again on each call, so a list taken earlier does not grow. The log
        // is shared by the tests, which is why each of them uses bucket names of its own.
        std::istringstream text(Testing::readFile(log));
        std::string line;
        while (std::getline(text, line)) {
            std::vector<std::string> fields;
            size_t start = 0;
            // Splits at every tab and keeps empty fields; the text after the last tab is added
            // below the loop.
            for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
                fields.push_back(line.substr(start, tab - start));
            fields.push_back(line.substr(start));
            // A line with another number of fields is passed over, as are requests with another
            // Host header. The same bucket name in another service domain does not match.
            if (fields.size() != 10 || fields[2] != bucket + ".s3." + domain) continue;
            found.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7],
                             fields[8], fields[9]});
        }
        return found;
    }
    // Gives the first match, which is the oldest request with that method and path, or null. The
    // pointer goes into the list passed in, so the list must outlive it.
    Logged const* find(std::vector<Logged> const& list, std::string const& method, std::string const& path) {
        for (auto const& entry : list)
            if (entry.method == method && entry.path == path) return &entry;
        return nullptr;
    }

    bool present = false;
    uint16_t port = 0;
    std::string log, keyId, secret;
    std::string domain = "objects.test";
    Testing::TempDir dir;
};

// Runs one store operation through a reference on the test loop.
struct Client {
    // Waits until the monitor has its first event, either "connected" or an error, so a test can
    // look at the outcome right after construction.
    explicit Client(std::string const& address)
        : connection(&loop, address.c_str(), &monitor), reference(&connection, &loop) {
        Testing::runUntil(loop, [this] { return !monitor.events.empty(); }, 20);
    }
    Testing::Result run(std::function<void()> const& start) {
        // Counting the results beforehand also catches an answer that arrives during start()
        // itself, before the loop runs.
        size_t before = recorder.results.size();
        start();
        EXPECT_TRUE(Testing::runUntil(loop, [&] { return recorder.results.size() > before; }, 20));
        // Without a new answer in time this gives "none" instead of the last result, which belongs
        // to an earlier operation.
        return recorder.results.size() > before ? recorder.results.back() : Testing::Result{"none", "", ""};
    }
    Testing::Result get(std::string const& key) {
        return run([&] { reference.get(key, &recorder); });
    }
    Testing::Result set(std::string const& key, std::string const& value, std::int64_t expiry = 3600) {
        // Passes the data with its size, so values with NUL bytes and empty values arrive whole.
        return run([&] { reference.set(key, value.data(), value.size(), expiry, &recorder); });
    }
    Testing::Result remove(std::string const& key) {
        return run([&] { reference.remove(key, &recorder); });
    }

    // The order of these members matters: the connection gets the addresses of the loop and the
    // monitor, the reference those of the connection and the loop. Destruction runs backwards, so
    // each goes before what it points to.
    Tavolen::Event::ThreadLoop loop;
    Testing::MonitorRecorder monitor;
    NoSql::Connection connection;
    NoSql::Reference reference;
    Testing::Recorder recorder;
};

using Testing::Result;

// The first part checks the log of a plain store, the second a compressing one. Each client has
// its own block, so the first is gone before the second opens.
TEST(S3Store, LifecycleAndRoundTrips) {
    StandIn standIn;
    ASSERT_TRUE(standIn.present) << "the s3stand fixture is not running";
    standIn.use({"round-trip", "zipped"});
    {
        Client client(standIn.address("round-trip"));
        EXPECT_EQ(client.monitor.events, std::vector<std::string>{"connected"});
        auto requests = standIn.requests("round-trip");
        ASSERT_FALSE(requests.empty());
        Logged const& lifecycle = requests.front();
        // Opening a store sends the lifecycle document first, and "connected" is reported once it
        // has been accepted.
        EXPECT_EQ(lifecycle.method + " " + lifecycle.path + " " + lifecycle.status, "PUT /?lifecycle= 200");
        EXPECT_EQ(lifecycle.headers, "Host,x-amz-date,content-encoding,content-length,content-md5,x-amz-tagging,"
                                     "x-amz-content-sha256,Authorization");
        // The document is sent through the same header code as an object, so it carries a tag of
        // its own, the one for a day.
        EXPECT_EQ(lifecycle.tagging, "expire=day");
        // One entry for each rule, as id, days and tag value.
        EXPECT_EQ(lifecycle.rules, "expire-day:1:day;expire-week:7:week");
        EXPECT_EQ(lifecycle.xmlNamespace, "http://s3.objects.test/doc/2006-03-01/");

        EXPECT_EQ(client.set("k1", "value one"), (Result{"stored", "k1", ""}));
        EXPECT_EQ(client.get("k1"), (Result{"found", "k1", "value one"}));
        // A leading slash names the same object as the key without it, as the next get shows,
        // while the result reports the key as the caller wrote it.
        EXPECT_EQ(client.set("/k1", "value two"), (Result{"stored", "/k1", ""}));
        EXPECT_EQ(client.get("k1"), (Result{"found", "k1", "value two"}));
        // Ten bytes with the NUL in the middle, the length given for the same reason as above.
        std::string bytes("nul\0inside", 10);
        EXPECT_EQ(client.set("bytes", bytes), (Result{"stored", "bytes", ""}));
        EXPECT_EQ(client.get("bytes"), (Result{"found", "bytes", bytes}));
        EXPECT_EQ(client.set("empty", ""), (Result{"stored", "empty", ""}));
        EXPECT_EQ(client.get("empty"), (Result{"found", "empty", ""}));
        EXPECT_EQ(client.remove("k1"), (Result{"removed", "k1", ""}));
        EXPECT_EQ(client.get("k1"), (Result{"notfound", "k1", ""}));

        // Replaces the list, so the reference to the lifecycle entry taken from the old one must
        // not be used from here on.
        requests = standIn.requests("round-trip");
        // "1" marks a request whose signature the fixture worked out to be the same.
        for (auto const& request : requests) EXPECT_EQ(request.signature, "1") << request.method << request.path;
        auto const* put = standIn.find(requests, "PUT", "/k1");
        ASSERT_TRUE(put);
        EXPECT_EQ(put->encoding, "identity");
        EXPECT_EQ(put->tagging, "expire=day");
        auto const* get = standIn.find(requests, "GET", "/k1");
        ASSERT_TRUE(get);
        EXPECT_EQ(get->headers, "Host,x-amz-date,x-amz-content-sha256,Authorization");
        auto const* empty = standIn.find(requests, "PUT", "/empty");
        ASSERT_TRUE(empty);
        // An empty value is sent without the body headers, the tag among them, so this PUT has the
        // same headers as a GET.
        EXPECT_EQ(empty->headers, "Host,x-amz-date,x-amz-content-sha256,Authorization");
    }
    {
        Client client(standIn.address("zipped", "compression=gzip"));
        std::string value(5000, 'z');
        EXPECT_EQ(client.set("g", value), (Result{"stored", "g", ""}));
        // The value comes back unpacked: the compression is seen only in the logged request, not
        // by the caller.
        EXPECT_EQ(client.get("g"), (Result{"found", "g", value}));
        auto requests = standIn.requests("zipped");
        auto const* put = standIn.find(requests, "PUT", "/g");
        ASSERT_TRUE(put);
        EXPECT_EQ(put->encoding, "gzip");
    }
}

// Two service domains, the namespace derived and named: the requests reach the stand-in
// through the endpoint's name alone (the hosts file lists nothing else), with the Host
// header and the lifecycle namespace of the domain.
TEST(S3Store, ServiceDomains) {
    StandIn standIn;
    ASSERT_TRUE(standIn.present) << "the s3stand fixture is not running";
    struct Case {
        char const* bucket;
        char const* domain;
        char const* options;
        char const* xmlNamespace;
    };
    for (Case c : {Case{"domains-1", "objects.test", "", "http://s3.objects.test/doc/2006-03-01/"},
                   Case{"domains-2", "store.example", "", "http://s3.store.example/doc/2006-03-01/"},
                   Case{"domains-3", "store.example", "namespace=urn:example:lifecycle", "urn:example:lifecycle"}}) {
        SCOPED_TRACE(c.bucket);
        standIn.use({c.bucket}, 0, c.domain);
        Client client(standIn.address(c.bucket, c.options));
        EXPECT_EQ(client.monitor.events, std::vector<std::string>{"connected"});
        EXPECT_EQ(client.set("k", "v"), (Result{"stored", "k", ""}));
        EXPECT_EQ(client.get("k"), (Result{"found", "k", "v"}));
        auto requests = standIn.requests(c.bucket);
        // Exactly three: the lifecycle document at opening, the set and the get. A hidden retry or
        // an extra request would show here.
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[0].method + " " + requests[0].path + " " + requests[0].status, "PUT /?lifecycle= 200");
        EXPECT_EQ(requests[0].xmlNamespace, c.xmlNamespace);
        EXPECT_EQ(requests[0].rules, "expire-day:1:day;expire-week:7:week");
        for (auto const& request : requests) {
            EXPECT_EQ(request.host, std::string(c.bucket) + ".s3." + c.domain);
            EXPECT_EQ(request.signature, "1");
        }
        S3::Uri uri(standIn.address(c.bucket, c.options), S3::settings());
        // The endpoint leaves out the port although these settings have one; only the target
        // includes it.
        EXPECT_EQ(uri.endpoint, std::string("http://") + c.bucket + ".s3.region-1." + c.domain + "/");
    }
    // the same bucket name in the other domain is not reached: its name is not known
    standIn.use({"domains-1"}, 0, "store.example");
    // Written out by hand, because address() would put in the domain of the last use(),
    // store.example, which is the one that can be resolved.
    Client elsewhere("s3://" + standIn.keyId + ":" + standIn.secret + "@region-1/domains-1?domain=objects.test");
    EXPECT_EQ(elsewhere.monitor.events,
              std::vector<std::string>{"error: Could not configure AWS S3 bucket lifecycle"});
}

// The engine on the test loop: exact lifetimes, statuses and refused keys.
class S3Engine : public testing::Test {
protected:
    struct Owner : NoSql::Engine::Owner {
        void onError(char const* message) override {
            events.push_back(std::string("error: ") + message);
            // as the store's thread does at its first error
            if (engine) engine->release();
        }
        // Set only by the test that releases the engine from inside onError; null elsewhere, so an
        // error is then just recorded. It does not own the engine.
        S3::Connection* engine = nullptr;
        void onReady() override { events.push_back("ready"); }
        void onOperationError(char const* message) override { events.push_back(std::string("warning: ") + message); }
        std::vector<std::string> events;
    };
    // Records the answer to one operation. An empty what means that no answer has come yet, and
    // wait() polls for exactly that.
    struct Answer : NoSql::Engine::Handler {
        void onStored() override { what = "stored"; }
        void onNotStored() override { what = "notstored"; }
        void onRemoved() override { what = "removed"; }
        void onNotRemoved() override { what = "notremoved"; }
        void onFound(NoSql::Encoding const&, std::string&& found) override {
            what = "found";
            value = found;
        }
        void onNotFound() override { what = "notfound"; }
        void onFailed() override { what = "failed"; }
        std::string what, value;
    };

    void open(std::string const& address) {
        engine = std::make_unique<S3::Connection>(&owner, &loop, address);
        // Returns at the first event, ready or error. The events are not cleared here, so a second
        // open() on the same fixture would return without waiting.
        Testing::runUntil(loop, [this] { return !owner.events.empty(); }, 20);
    }
    // Gives an empty text when no answer comes in time, which equals none of the expected words.
    std::string wait(Answer& answer) {
        Testing::runUntil(loop, [&] { return !answer.what.empty(); }, 20);
        return answer.what;
    }
    std::string set(std::string const& key, std::int64_t expiry) {
        Answer answer;
        // The expiry is a point in time and not a duration, with 0 for no expiry. The answer lives
        // on the stack, so the wait has to follow before this function returns.
        engine->set(key, NoSql::Encoding(), "v", 1, expiry, &answer);
        return wait(answer);
    }
    std::string get(std::string const& key) {
        Answer answer;
        engine->get(key, &answer);
        return wait(answer);
    }
    std::string remove(std::string const& key) {
        Answer answer;
        engine->remove(key, &answer);
        return wait(answer);
    }

    StandIn standIn;
    Tavolen::Event::ThreadLoop loop;
    Owner owner;
    // Declared last and so destroyed first, while the loop and the owner it points to still exist.
    std::unique_ptr<S3::Connection> engine;
};

TEST_F(S3Engine, TagsFollowTheLifetime) {
    ASSERT_TRUE(standIn.present);
    standIn.use({"lifetimes"});
    open(standIn.address("lifetimes"));
    ASSERT_EQ(owner.events, std::vector<std::string>{"ready"});
    struct Case {
        char const* key;
        std::int64_t lifetime;
        bool past;
        char const* tag;
    };
    // "-" is how the log shows a request without the tag. The lifetime of the "past" row only has
    // to differ from 0, since its expiry is worked out from the flag.
    std::vector<Case> cases = {
        {"day", 86400, false, "expire=day"},       {"day-and-a-second", 86401, false, "expire=week"},
        {"week", 604800, false, "expire=week"},    {"week-and-a-second", 604801, false, "-"},
        {"past", 5, true, "expire=day"},           {"never", 0, false, "-"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.key);
        // whole seconds from the loop's time: the fraction is cut off
        auto base = std::int64_t(std::ceil(loop.now()));
        // With a loop time of 100.4 the base is 101, and a day later is 86501; the difference of
        // 86400.6 is cut to 86400, still a day. Rounding down instead would give 86399.6, and the
        // rows one second above a limit would land on the limit and get the wrong tag.
        std::int64_t expiry = c.lifetime == 0 ? 0 : c.past ? base - 10 : base + c.lifetime;
        EXPECT_EQ(set(c.key, expiry), "stored");
        auto requests = standIn.requests("lifetimes");
        auto const* put = standIn.find(requests, "PUT", std::string("/") + c.key);
        ASSERT_TRUE(put);
        EXPECT_EQ(put->tagging, c.tag);
    }
}

TEST_F(S3Engine, StatusesAndRefusedKeys) {
    ASSERT_TRUE(standIn.present);
    standIn.use({"statuses"});
    open(standIn.address("statuses"));
    ASSERT_EQ(owner.events, std::vector<std::string>{"ready"});
    // only the store's 404 says that the key is absent; any other answer is a failure
    EXPECT_EQ(get("status-403"), "failed");
    EXPECT_EQ(get("status-301"), "failed");
    // The contrast to the two lines above: here the caller may conclude that there is no such key,
    // there it may not.
    EXPECT_EQ(get("absent"), "notfound");
    EXPECT_EQ(set("status-500", 0), "notstored");
    // Success is one exact status and not the whole 2xx range: 201 does not count as stored, nor
    // 200 as removed two lines down.
    EXPECT_EQ(set("status-201", 0), "notstored");
    EXPECT_EQ(remove("delete-200"), "notremoved");
    // Removing a key that is not there counts as done, since the result is the same.
    EXPECT_EQ(remove("absent"), "removed");

    // keys that would name another object are refused without a request: "a?b" would
    // otherwise store the object "/a"
    size_t before = standIn.requests("statuses").size();
    // "?" and "#" would end the path, a blank or control byte does not belong in a request line,
    // and "%41" could be read as "A". The empty key and "/" would name the bucket itself.
    for (std::string key : std::vector<std::string>{"a?b", "a#b", "a b", "a\x01", "a\x7f", "a%41", "", "/"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(set(key, 0), "notstored");
        // A refused key can hold no object, so the answer is "notfound" and not "failed" as for a
        // store that gives no clear answer.
        EXPECT_EQ(get(key), "notfound");
        EXPECT_EQ(remove(key), "notremoved");
    }
    EXPECT_EQ(standIn.requests("statuses").size(), before);
    // Confirms from the other side that the set of "a?b" did not create the object "a".
    EXPECT_EQ(get("a"), "notfound");
}

TEST_F(S3Engine, LifecycleRefused) {
    ASSERT_TRUE(standIn.present);
    standIn.use({"nolifecycle"});
    // The bucket is in the hosts file and the port is right, so the error here comes from the
    // answer to the lifecycle request, not from a failed connection.
    open(standIn.address("nolifecycle"));
    EXPECT_EQ(owner.events, std::vector<std::string>{"error: Could not configure AWS S3 bucket lifecycle"});
}

// The client goes at the first error, from inside the failure report of its lifecycle
// request: a name that does not resolve (the hosts file lists only another bucket and
// there is no name server) and a refused port.
TEST_F(S3Engine, ReleasedAtTheFirstError) {
    ASSERT_TRUE(standIn.present);
    struct Case {
        char const* bucket;
        bool refused;
    };
    for (Case c : {Case{"unresolved", false}, Case{"refused", true}}) {
        SCOPED_TRACE(c.bucket);
        // One turn lists the bucket but sends it to a port where nobody listens; the other keeps
        // the fixture's port but lists a different bucket, so the name cannot be resolved.
        standIn.use({c.refused ? c.bucket : "another"}, c.refused ? Daemon::freePort() : 0);
        // The owner serves both turns, and an event left from the first would end the wait of the
        // second at once.
        owner.events.clear();
        engine = std::make_unique<S3::Connection>(&owner, &loop, standIn.address(c.bucket));
        // Set before the loop runs, so that onError can release the engine in the middle of its
        // own failure report. This is why the test does not use open().
        owner.engine = engine.get();
        Testing::runUntil(loop, [this] { return !owner.events.empty(); }, 20);
        EXPECT_EQ(owner.events, std::vector<std::string>{"error: Could not configure AWS S3 bucket lifecycle"});
        // A released engine still answers each operation, with a failure, so no caller is left
        // waiting.
        EXPECT_EQ(set("k", 0), "notstored");
        EXPECT_EQ(get("k"), "failed");
        // Cleared before the engine is destroyed, so the owner does not keep a pointer to a
        // deleted object.
        owner.engine = nullptr;
        engine.reset();
    }
}

// The same refused port seen through the whole store layer: opening does not throw, the monitor
// gets the error, and later operations still get an answer each.
TEST(S3Store, StandInDownAtStart) {
    StandIn standIn;
    ASSERT_TRUE(standIn.present);
    standIn.use({"down"}, Daemon::freePort());
    Client client(standIn.address("down"));
    EXPECT_EQ(client.monitor.events, std::vector<std::string>{"error: Could not configure AWS S3 bucket lifecycle"});
    for (auto const& event : client.monitor.events) EXPECT_EQ(event.find(standIn.secret), std::string::npos);
    EXPECT_EQ(client.set("k", "v"), (Result{"notstored", "k", ""}));
    // a store that cannot be reached says nothing about the key
    EXPECT_EQ(client.get("k"), (Result{"failed", "k", ""}));
    // Without an answer from the store the removal is not claimed, unlike the removal of an absent
    // key that the store has confirmed.
    EXPECT_EQ(client.remove("k"), (Result{"notremoved", "k", ""}));
}

} // namespace
