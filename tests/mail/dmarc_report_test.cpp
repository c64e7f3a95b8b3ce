// DMARC aggregate reports: reports made by the distribution's DMARC module and packed
// at test time with Python's gzip and zipfile, the file-name grammar, the reading order
// of an attachment, the XML model, the unpacking cap and external entities.
#include <gtest/gtest.h>
#include <chrono>
#include <sys/resource.h>
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>
#include "mail/dmarcreport.h"
#include "mime/fields.h"
#include "report_support.h"

using namespace Tavolen;
using namespace ReportTest;
namespace DMARC = Tavolen::Mail::DMARC;

namespace {

// Runs the Perl generator on the first call and keeps its output in a function-local static, so
// later tests reuse the same text without starting Perl again. If popen fails the text stays
// empty, and PackedAttachments checks for the root element before relying on it.
std::string const& aggregateXml() {
    static std::string const xml = [] {
        std::string out;
        std::string command = "perl " + std::string(POSTVANE_SOURCE_DIR) + "/tests/mail/dmarc_aggregate.pl";
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[4096];
            // fread may return fewer bytes than the buffer holds, so the loop appends exactly n
            // bytes per round and ends at 0. The length passed to append also keeps zero bytes,
            // which a C string append would cut at.
            std::size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
            pclose(pipe);
        }
        return out;
    }();
    return xml;
}

// a message with the report attached as its second part (or, with --whole, as itself)
std::string attached(std::string const& pack, std::string const& name, std::string const& type,
                     std::string const& options = "", std::string const& xml = aggregateXml()) {
    // Name and type are quoted, so an empty name still takes up its own argument, as the "no name
    // at all" case needs. The options are pasted in unquoted so that one string can carry several
    // switches, such as two --entry values.
    return python("dmarc_attach.py", pack + " '" + name + "' '" + type + "' " + options, xml);
}

// the attachment part of a message made by attached()
Mime::Object const& attachment(Received const& message) {
    auto const& parts = message->body().list();
    // A message made with --whole has no second part, so the message itself stands in as the
    // attachment. The result is a reference into the message: the caller must keep the Received
    // object in a named variable for as long as the part, or a report built on it, is in use.
    return parts.size() >= 2 ? *parts[1] : *message;
}

// The fields are receiver, domain, begin and end, separated by exclamation marks. Begin and end
// equal the date range expected in the generated XML, 86400 seconds or one day apart. The cases
// append ".gz" to this name or use it as the name of a zip entry.
std::string const goodName = "receiver.example!example.org!1700000000!1700086400.xml";

// Checks a report against the generated aggregate XML. An ASSERT here leaves only this function,
// not the calling test, so callers continue with their own checks after a fatal failure.
void expectAggregate(DMARC::Report const& report) {
    ASSERT_NE(report.metadata(), nullptr);
    // Text is expected with its ampersand still escaped, not as a bare character. Model checks the
    // same form for a CDATA value.
    EXPECT_EQ(report.metadata()->orgName, "Receiver &amp; Co");
    EXPECT_EQ(report.metadata()->email, "dmarc@receiver.example");
    EXPECT_EQ(report.metadata()->reportId, "r-4711");
    EXPECT_EQ(report.metadata()->begin, 1700000000u);
    EXPECT_EQ(report.metadata()->end, 1700086400u);
    ASSERT_NE(report.policy(), nullptr);
    EXPECT_EQ(report.policy()->domain, "example.org");
    EXPECT_EQ(report.policy()->adkim, DMARC::AlignmentType::Strict);
    EXPECT_EQ(report.policy()->aspf, DMARC::AlignmentType::Relaxed);
    EXPECT_EQ(report.policy()->p, DMARC::DispositionType::Reject);
    EXPECT_EQ(report.policy()->sp, DMARC::DispositionType::Quarantine);
    EXPECT_EQ(report.policy()->pct, 50);
    EXPECT_EQ(report.policy()->fo, "0");
    ASSERT_EQ(report.records().size(), 2u);
    auto const& pass = report.records()[0];
    EXPECT_EQ(pass.sourceIp, "192.0.2.10");
    EXPECT_EQ(pass.count, 7);
    EXPECT_EQ(pass.disposition, DMARC::DispositionType::None);
    EXPECT_EQ(pass.dkim, DMARC::ResultType::Pass);
    // The header domain keeps the case it was written in, while the policy domain is lowered, as
    // Model shows with "Two.EXAMPLE".
    EXPECT_EQ(pass.headerFrom, "Example.ORG");
    EXPECT_EQ(pass.envelopeFrom, "example.org");
    // two signatures of one domain: the first result stays
    ASSERT_EQ(pass.dkimResults.size(), 1u);
    EXPECT_EQ(pass.dkimResults.at("example.org"), DMARC::DkimAuthResult::Pass);
    EXPECT_EQ(pass.spfResults.at("example.org"), DMARC::SpfAuthResult::Pass);
    auto const& fail = report.records()[1];
    EXPECT_EQ(fail.sourceIp, "2001:db8::1");
    EXPECT_EQ(fail.disposition, DMARC::DispositionType::Reject);
    EXPECT_EQ(fail.dkimResults.at("spoof.example"), DMARC::DkimAuthResult::PermError);
    EXPECT_EQ(fail.spfResults.at("spoof.example"), DMARC::SpfAuthResult::SoftFail);
    // The first record counts 7 and passes, so the second must account for the remaining 5. That
    // record fails both checks, yet failed() gives 5 and not 10: a record is counted once however
    // many of its checks fail.
    EXPECT_EQ(report.total(), 12);
    EXPECT_EQ(report.failed(), 5);
    EXPECT_EQ(report.dkimFailed(), 5);
    EXPECT_EQ(report.spfFailed(), 5);
}

// Turns the outcome of the constructor into a string, since unpacking, name checks and parsing all
// happen there. A report that is accepted gives "read", so a case that should be refused but is
// not shows up as a plain text mismatch.
std::string failure(Mime::Object const& part, std::uint64_t limit = DMARC::MIMEReport::defaultLimit) {
    try {
        DMARC::MIMEReport report(&part, limit);
        return "read";
    } catch (std::exception const& error) {
        return error.what();
    }
}

} // namespace

// Every case must produce the same report whatever the packing, the place of the name or the
// disposition. The extension column is the expected result and shows which name was used:
// "report.zip" yields "xml" because its name fields come from the entry inside, while a zip with a
// well-formed name of its own yields "zip".
TEST(DmarcReport, PackedAttachments) {
    ASSERT_NE(aggregateXml().find("<feedback>"), std::string::npos) << aggregateXml();
    struct Case {
        char const* name;
        std::string pack, filename, type, options;
        std::string extension;
    };
    std::vector<Case> const cases = {
        {"plain xml", "xml", goodName, "text/xml", "", "xml"},
        {"gzip", "gz", "receiver.example!example.org!1700000000!1700086400.xml.gz", "application/gzip", "", "xml.gz"},
        {"zip", "zip", "receiver.example!example.org!1700000000!1700086400!r-4711.zip", "application/zip",
         "--entry=" + goodName, "zip"},
        {"report.zip holding a named entry", "zip", "report.zip", "application/octet-stream", "--entry=" + goodName,
         "xml"},
        {"report.ZIP sent as zip", "zip", "report.ZIP", "application/zip", "--entry=" + goodName, "xml"},
        {"name in the content type", "gz", "example.org!1700000000!1700086400.gz", "application/octet-stream",
         "--disposition=none --name-in-type", "gz"},
        {"inline disposition", "xml", goodName, "text/xml", "--disposition=inline", "xml"},
        // the content type wins over the extension
        {"xml name, gzip content", "gz", goodName, "application/gzip", "", "xml"},
        {"the message itself", "gz", goodName + ".gz", "application/gzip", "--whole", "xml.gz"},
        // the readable part of a stream without its trailer is the whole report
        {"gzip without trailer", "gz-cut:-8", goodName + ".gz", "application/gzip", "", "xml.gz"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = attached(c.pack, c.filename, c.type, c.options);
        // Each message is read twice, as generated and after crlf(), so the result must not depend
        // on the line endings.
        for (auto const& variant : {text, crlf(text)}) {
            Received message(variant);
            // The report is given a pointer into message. Declared after it, the report is
            // destroyed first and never outlives the part.
            DMARC::MIMEReport report(&attachment(message));
            expectAggregate(report);
            ASSERT_NE(report.filename(), nullptr);
            EXPECT_STREQ(report.filename()->extension(), c.extension.c_str());
            EXPECT_EQ(report.filename()->domain(), "example.org");
            // The attachment name stays the one sent, even where filename() was taken from the zip
            // entry: "report.zip" here, but extension "xml" above.
            EXPECT_EQ(report.attachmentName(), c.filename);
        }
    }
}

TEST(DmarcReport, RejectedAttachments) {
    struct Case {
        char const* name;
        std::string pack, filename, type, options;
        std::string message;
        // Most cases leave this member out and get the generated report. The last three supply
        // their own XML, so their packing and name are good and only the content can cause the
        // refusal.
        std::string xml = aggregateXml();
    };
    // Has metadata and a policy but no record, which is not enough for a report. The external
    // entity test below shows that one small record added to these two is accepted.
    std::string const noRecord = "<feedback><report_metadata><org_name>x</org_name></report_metadata>"
                                 "<policy_published><domain>a</domain></policy_published></feedback>";
    // The expected text tells which stage refuses. Two entries in "report.zip" fail as "invalid
    // filename", because the name has to come from a single entry; the same two entries in a
    // well-named zip pass the name check and fail on content. "report.ZIP" is refused as
    // octet-stream although PackedAttachments accepts it as application/zip. "stoull" is the
    // what() text of the standard library's exception, which reaches the caller unwrapped.
    std::vector<Case> const cases = {
        {"form-data", "xml", goodName, "text/xml", "--disposition=form-data", "invalid disposition"},
        {"no name at all", "xml", "", "text/xml", "", "no filename provided"},
        {"unrelated pdf", "xml", "invoice.pdf", "application/octet-stream", "", "invalid filename"},
        {"report.ZIP as octet-stream", "zip", "report.ZIP", "application/octet-stream", "--entry=" + goodName,
         "invalid filename"},
        {"report.zip with two entries", "zip", "report.zip", "application/zip",
         "--entry=" + goodName + " --entry=a!b!1!2.xml", "invalid filename"},
        {"report.zip whose entry is badly named", "zip", "report.zip", "application/zip", "--entry=report.xml",
         "invalid filename"},
        {"report.zip that is no archive", "xml", "report.zip", "application/zip", "", "invalid filename"},
        {"named zip with two entries", "zip", "a!example.org!1!2.zip", "application/zip",
         "--entry=" + goodName + " --entry=a!b!1!2.xml", "Invalid dmarc report (no valid XML data)"},
        {"gzip cut inside the xml", "gz-cut:120", goodName + ".gz", "application/gzip", "",
         "Invalid dmarc report (no valid XML data)"},
        {"no record", "xml", goodName, "text/xml", "", "Invalid dmarc report (no valid XML data)", noRecord},
        {"not xml", "xml", goodName, "text/xml", "", "Invalid dmarc report (no valid XML data)", "just text"},
        {"bad begin", "xml", goodName, "text/xml", "", "stoull",
         "<feedback><report_metadata><date_range><begin>soon</begin></date_range></report_metadata></feedback>"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Received message(attached(c.pack, c.filename, c.type, c.options, c.xml));
        EXPECT_EQ(failure(attachment(message)), c.message);
    }
}

// A null error means the name must parse and every column is compared. With an error set, the
// constructor has to throw that text, so the other columns of that row are not reached.
TEST(DmarcReport, Filenames) {
    struct Case {
        char const* name;
        char const* receiver;
        char const* domain;
        long begin, end;
        char const* id;
        char const* extension;
        char const* error;
    };
    // Two exclamation marks are the minimum and leave the receiver empty; a third adds the
    // receiver and a fourth the unique id. The marks are counted first, so "a.b" complains about
    // them and not about its extension. Numbers allow leading blanks, a sign and trailing letters:
    // " -7x" gives -7 and "x" gives 0. The extension starts at the first dot of the last field, so
    // "u.v.gz" splits into id "u" and the invalid extension "v.gz", while dots in the domain do
    // not matter.
    Case const cases[] = {
        {"r.example!d.example!100!200.xml.gz", "r.example", "d.example", 100, 200, "", "xml.gz", nullptr},
        {"d.example!100!200.xml", "", "d.example", 100, 200, "", "xml", nullptr},
        {"a!b!1!2!id42.zip", "a", "b", 1, 2, "id42", "zip", nullptr},
        {"a!b!1!2.ZIP", "a", "b", 1, 2, "", "ZIP", nullptr},
        {"a!b! -7x!+9.XML.GZIP", "a", "b", -7, 9, "", "XML.GZIP", nullptr},
        {"a!b!x!2.gzip", "a", "b", 0, 2, "", "gzip", nullptr},
        {"a!b.c!1!2!u.v.gz", "a", "b.c", 1, 2, "u", "v.gz", "invalid extension"},
        {"a!b.c!1!2!u.gz", "a", "b.c", 1, 2, "u", "gz", nullptr},
        {"a.b", "", "", 0, 0, "", "", "not enough exclamation marks in dmarc attachment name"},
        {"a!b.xml", "", "", 0, 0, "", "", "not enough exclamation marks in dmarc attachment name"},
        {"a!b!1!2", "", "", 0, 0, "", "", "filename extension missing in dmarc attachment name"},
        {"d!1!2", "", "", 0, 0, "", "", "filename extension missing in dmarc attachment name"},
        {"a!b!1!2.txt", "", "", 0, 0, "", "", "invalid extension"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            DMARC::Filename name(c.name);
            // Reached only if the constructor did not throw, so a row that expects an error stops
            // the test here.
            ASSERT_EQ(c.error, nullptr);
            EXPECT_EQ(name.name(), c.name);
            EXPECT_EQ(name.receiver(), c.receiver);
            EXPECT_EQ(name.domain(), c.domain);
            EXPECT_EQ(name.begin(), c.begin);
            EXPECT_EQ(name.end(), c.end);
            EXPECT_EQ(name.uniqueId(), c.id);
            // The extension is matched without regard to case but returned as written, "ZIP" or
            // "XML.GZIP".
            EXPECT_STREQ(name.extension(), c.extension);
        } catch (std::runtime_error const& error) {
            // An unexpected refusal of a good name lands here and prints its reason. An exception
            // not derived from std::runtime_error is not caught and fails the test by itself.
            ASSERT_NE(c.error, nullptr) << error.what();
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

namespace {

// Feeds XML straight to the model, without MIMEReport's name, size and completeness checks. That
// is why the tests below can use fragments holding just a record or just a policy. Exceptions from
// parseXml pass through, which the EXPECT_THROW checks rely on.
std::unique_ptr<DMARC::Report> model(std::string const& xml) {
    auto report = std::make_unique<DMARC::Report>();
    xmlDocPtr document = XML::readMemory(xml.data(), int(xml.size()), nullptr, nullptr, 2144);
    EXPECT_NE(document, nullptr) << xml;
    report->parseXml(XML::Document(document));
    return report;
}

std::string record(std::string const& inside) { return "<feedback><record>" + inside + "</record></feedback>"; }

} // namespace

TEST(DmarcReport, Model) {
    // any root element; the three elements at any depth; later pieces replace earlier
    auto report = model(
        "<other><wrap><report_metadata><org_name>first</org_name></report_metadata></wrap>"
        "<report_metadata><org_name>second</org_name><email>x@y</email>"
        "<date_range><extra><end>+13</end></extra><begin> 12</begin></date_range></report_metadata>"
        "<policy_published><domain>One.Example</domain><p>quarantine</p></policy_published>"
        "<policy_published><domain>Two.EXAMPLE</domain><p>reject</p><adkim>x</adkim><pct>300</pct>"
        "<inner><fo>1</fo></inner></policy_published>"
        "<deep><deeper><record><row><count>3</count></row></record></deeper></deep></other>");
    ASSERT_NE(report->metadata(), nullptr);
    EXPECT_EQ(report->metadata()->orgName, "second");
    EXPECT_EQ(report->metadata()->begin, 12u);
    // other children of date_range are entered: the nested end counts
    EXPECT_EQ(report->metadata()->end, 13u);
    ASSERT_NE(report->policy(), nullptr);
    // The second policy wins over the first, and its domain is lowered from "Two.EXAMPLE".
    EXPECT_EQ(report->policy()->domain, "two.example");
    EXPECT_EQ(report->policy()->p, DMARC::DispositionType::Reject);
    // An unknown word and a missing element give the same value: adkim is "x" and aspf is absent,
    // and both read as Unset.
    EXPECT_EQ(report->policy()->adkim, DMARC::AlignmentType::Unset);
    EXPECT_EQ(report->policy()->aspf, DMARC::AlignmentType::Unset);
    // The percentage is kept in eight bits and not clamped to 100: 300 - 256 = 44.
    EXPECT_EQ(report->policy()->pct, 44);
    EXPECT_EQ(report->policy()->fo, "1");
    ASSERT_EQ(report->records().size(), 1u);
    EXPECT_EQ(report->records()[0].count, 3);

    // a value written as a CDATA section reads like text
    auto cdata = model("<feedback><report_metadata><org_name><![CDATA[Mail & Co]]></org_name></report_metadata>"
                       "<policy_published><domain><![CDATA[cdata.example]]></domain></policy_published></feedback>");
    ASSERT_NE(cdata->metadata(), nullptr);
    // The CDATA section holds a bare ampersand, yet the result is escaped, so both ways of writing
    // a value end in the same form.
    EXPECT_EQ(cdata->metadata()->orgName, "Mail &amp; Co");
    ASSERT_NE(cdata->policy(), nullptr);
    EXPECT_EQ(cdata->policy()->domain, "cdata.example");

    struct Count {
        char const* text;
        std::int64_t count;
    };
    // Reading stops at the first character that is not a digit, and text without a number gives 0.
    // The value is cut to 32 signed bits: 4294967297 is 2^32 + 1 and leaves 1, while 2147483648 is
    // 2^31 and turns into the negative minimum.
    Count const counts[] = {{"", 0}, {"12abc", 12}, {"abc", 0}, {"4294967297", 1}, {"2147483648", -2147483648LL},
                            {" -5", -5}};
    for (auto const& c : counts) {
        SCOPED_TRACE(c.text);
        auto r = model(record(std::string("<row><count>") + c.text + "</count></row>"));
        EXPECT_EQ(r->records().at(0).count, c.count);
    }
    // A row without a count still makes a record, with count 0.
    EXPECT_EQ(model(record("<row/>"))->records().at(0).count, 0);

    struct Enum {
        char const* text;
        DMARC::DispositionType p;
    };
    // Words must match exactly, with no trimming and no change of case. Whatever does not match
    // reads as None, so "Reject" does not count as reject.
    Enum const words[] = {{"reject", DMARC::DispositionType::Reject},  {"Reject", DMARC::DispositionType::None},
                          {" reject", DMARC::DispositionType::None},   {"reject ", DMARC::DispositionType::None},
                          {"quarantine", DMARC::DispositionType::Quarantine}, {"drop", DMARC::DispositionType::None}};
    for (auto const& w : words) {
        SCOPED_TRACE(w.text);
        auto r = model(std::string("<feedback><policy_published><p>") + w.text + "</p></policy_published></feedback>");
        EXPECT_EQ(r->policy()->p, w.p);
    }
    EXPECT_EQ(DMARC::parseDkimAuthResult("neutral"), DMARC::DkimAuthResult::Neutral);
    EXPECT_EQ(DMARC::parseSpfAuthResult("neutral"), DMARC::SpfAuthResult::Neutral);
    // The two result enums number the same word differently, 4 for DKIM and 1 for SPF, so a number
    // from one must not be read as the other. These lines fix the numeric values and will fail if
    // the enumerators are reordered.
    EXPECT_EQ(int(DMARC::parseDkimAuthResult("neutral")), 4);
    EXPECT_EQ(int(DMARC::parseSpfAuthResult("neutral")), 1);
    EXPECT_EQ(int(DMARC::parseSpfAuthResult("fail")), 3);
    EXPECT_EQ(DMARC::parseDkimAuthResult("PASS"), DMARC::DkimAuthResult::None);
    EXPECT_EQ(DMARC::parseAlignmentType("r"), DMARC::AlignmentType::Relaxed);
    // The trailing newline spoils the match. The fallback depends on the type: Unset here and for
    // alignment, None for DKIM results and dispositions.
    EXPECT_EQ(DMARC::parseResultType("pass\n"), DMARC::ResultType::Unset);
}

TEST(DmarcReport, RecordsAndTotals) {
    // The reason element carries a nested dkim value of "pass" that must not replace the real one.
    // With dkim "fail" the record still has to count as failed, so reason is not entered, unlike
    // the extra element inside date_range in Model.
    auto evaluated = [](char const* dkim, char const* spf) {
        return record(std::string("<row><count>5</count><policy_evaluated><disposition>none</disposition><dkim>") +
                      dkim + "</dkim><spf>" + spf + "</spf><reason><dkim>pass</dkim></reason></policy_evaluated></row>");
    };
    struct Case {
        char const* dkim;
        char const* spf;
        std::int64_t failed, dkimFailed, spfFailed;
    };
    // One failing check is enough for failed(), so pass/fail gives 5 there although only SPF
    // failed. "Fail" and "FAIL" are not recognised words and count as no failure in all three
    // sums.
    Case const cases[] = {{"fail", "fail", 5, 5, 5}, {"pass", "fail", 5, 0, 5}, {"fail", "pass", 5, 5, 0},
                          {"pass", "pass", 0, 0, 0}, {"Fail", "FAIL", 0, 0, 0}};
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.dkim) + "/" + c.spf);
        auto r = model(evaluated(c.dkim, c.spf));
        EXPECT_EQ(r->total(), 5);
        EXPECT_EQ(r->failed(), c.failed);
        EXPECT_EQ(r->dkimFailed(), c.dkimFailed);
        EXPECT_EQ(r->spfFailed(), c.spfFailed);
    }

    // Results are keyed by domain, and the two rules for repeats run in opposite directions.
    // Between signatures of one domain the first stays, so a.example remains Pass. Within one
    // signature the later result replaces the earlier, so b.example goes from the unknown "PASS"
    // to Policy.
    auto r = model(record(
        "<identifiers><header_from>Mixed.Case</header_from></identifiers><auth_results>"
        "<dkim><domain>a.example</domain><result>pass</result></dkim>"
        "<dkim><domain>a.example</domain><result>fail</result></dkim>"
        "<dkim><result>neutral</result></dkim>"
        "<dkim><selector>only</selector></dkim>"
        "<dkim><domain>b.example</domain><result>PASS</result><result>policy</result></dkim>"
        "<spf><domain>a.example</domain><result>neutral</result></spf>"
        "<other><dkim><domain>c.example</domain><result>pass</result></dkim></other>"
        "</auth_results>"));
    auto const& rec = r->records().at(0);
    EXPECT_EQ(rec.headerFrom, "Mixed.Case");
    // The three keys are a.example, the empty domain and b.example. c.example is missing because a
    // dkim element nested in another element of auth_results is not read.
    ASSERT_EQ(rec.dkimResults.size(), 3u);
    EXPECT_EQ(rec.dkimResults.at("a.example"), DMARC::DkimAuthResult::Pass);
    EXPECT_EQ(rec.dkimResults.at(""), DMARC::DkimAuthResult::Neutral);
    EXPECT_EQ(rec.dkimResults.at("b.example"), DMARC::DkimAuthResult::Policy);
    EXPECT_EQ(rec.spfResults.at("a.example"), DMARC::SpfAuthResult::Neutral);

    // begin and end are read like stoull
    EXPECT_THROW(model("<feedback><report_metadata><date_range><begin>soon</begin></date_range></report_metadata>"
                       "</feedback>"),
                 std::invalid_argument);
    // This number is beyond the 64-bit maximum of about 1.8e19. Dates throw on bad or oversized
    // input, whereas a record's count falls back to 0 or wraps.
    EXPECT_THROW(model("<feedback><report_metadata><date_range><end>99999999999999999999999</end></date_range>"
                       "</report_metadata></feedback>"),
                 std::out_of_range);
}

// An external entity is never resolved: the report text does not include the file.
TEST(DmarcReport, ExternalEntityReadsNoFile) {
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal. The entity declared below then names the real file.
    char path[] = "/tmp/dmarcsecretXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string secret = "TOP-SECRET-CONTENT";
    ASSERT_EQ(write(fd, secret.data(), secret.size()), ssize_t(secret.size()));
    close(fd);
    std::string xml = std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE feedback [<!ENTITY ext SYSTEM \"file://") + path +
                      "\">]>\n<feedback><report_metadata><org_name>a&ext;b</org_name><date_range><begin>1</begin>"
                      "<end>2</end></date_range></report_metadata><policy_published><domain>x</domain>"
                      "</policy_published><record><row><source_ip>&ext;</source_ip><count>1</count></row></record>"
                      "</feedback>";
    Received message(attached("xml", goodName, "text/xml", "", xml));
    DMARC::MIMEReport report(&attachment(message));
    // The reference adds nothing between "a" and "b", and the report is still accepted. A value
    // made up of the reference alone comes out empty, as the next check shows.
    EXPECT_EQ(report.metadata()->orgName, "ab");
    EXPECT_EQ(report.records().at(0).sourceIp, "");
    // nor was the entity loaded into the document
    std::string all;
    // A lambda held in auto could not call itself by name, so std::function provides the
    // recursion. It walks siblings in the loop and children by recursion, gathering text that the
    // model might not expose.
    std::function<void(xmlNodePtr)> dump = [&](xmlNodePtr node) {
        for (; node; node = node->next) {
            if (node->content) all += reinterpret_cast<char const*>(node->content);
            // In libxml2 the children pointer of an entity reference leads to the entity's
            // declaration and not to ordinary child nodes, so it is cast and not walked. Loaded
            // file content would hang below that declaration, hence the check that it has no
            // children.
            if (node->type == XML_ENTITY_REF_NODE) {
                auto* entity = reinterpret_cast<xmlEntityPtr>(node->children);
                EXPECT_TRUE(!entity || !entity->children);
            } else if (node->type != XML_DTD_NODE) {
                dump(node->children);
            }
        }
    };
    dump(report.document().get()->children);
    EXPECT_EQ(all.find(secret), std::string::npos);
    std::remove(path);
}

namespace {

// On Linux ru_maxrss is the peak resident size in kilobytes. It never falls, so a difference of
// two readings shows how far the peak rose in between, not what is in use at the moment.
long maxResidentKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

// Attachments that would unpack to 1 GB stop at the cap, with memory bounded by it.
TEST(DmarcReport, UnpackingIsCapped) {
    struct Case {
        char const* pack;
        std::string filename, type;
    };
    // The cap has to hold on three paths: a gzip stream, a zip with a good name of its own, and
    // "report.zip", whose name must first be looked up in its entry.
    Case const cases[] = {
        {"gz-bomb", goodName + ".gz", "application/gzip"},
        {"zip-bomb", "a!b.example!1!2.zip", "application/zip"},
        {"zip-bomb", "report.zip", "application/zip"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.filename);
        Received message(attached(c.pack, c.filename, c.type, "", "x"));
        // Taken after the message is built, so the cost of making and parsing it is not charged to
        // unpacking.
        long before = maxResidentKb();
        // The default limit is 32 MiB, 32 * 1024 * 1024 = 33554432. The second call shows that the
        // limit passed in is the one enforced and named in the message.
        EXPECT_EQ(failure(attachment(message)), "dmarc report larger than 33554432 bytes");
        EXPECT_EQ(failure(attachment(message), 1000), "dmarc report larger than 1000 bytes");
        // far below the 1 GB the attachment expands to (not under ThreadSanitizer, whose
        // shadow of every byte used counts in the resident size several times over)
#ifndef __SANITIZE_THREAD__
        EXPECT_LT(maxResidentKb() - before, 300L * 1024);
#else
        (void)before;
#endif
    }
}

// A small gzip'd attachment of 32 MiB of empty elements: refused before a tree is built
// (that tree took a gigabyte), quickly and with memory bounded by the text.
TEST(DmarcReport, MarkupIsCapped) {
    // The size is chosen to stay below the unpacking cap so that the node cap is what refuses it.
    // The loop ends at 33554370 bytes and the closing tag makes 33554381, which is 51 under
    // 33554432. That is over eight million elements, about sixteen times the 524288 allowed.
    std::string xml = "<feedback>";
    while (xml.size() < (32u << 20) - 64) xml += "<a/>";
    xml += "</feedback>";
    Received message(attached("gz", goodName + ".gz", "application/gzip", "", xml));
    // clear() alone keeps the capacity; shrink_to_fit() asks for the 32 MiB back before the
    // baseline is read.
    xml.clear();
    xml.shrink_to_fit();
    long before = maxResidentKb();
    // A steady clock is not moved by changes to the system time. The interval covers unpacking and
    // refusal but not the building of the message.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(attachment(message)), "dmarc report has more than 524288 XML nodes");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_LT(maxResidentKb() - before, 300L * 1024);
    // a real report far below the cap still reads
    Received small(attached("gz", goodName + ".gz", "application/gzip"));
    DMARC::MIMEReport report(&attachment(small));
    expectAggregate(report);
}
