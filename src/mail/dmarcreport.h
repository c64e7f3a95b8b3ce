#pragma once
// DMARC aggregate reports: the report model read from its XML document, and the reader
// of a report attachment (plain, gzip or zip) from one MIME part of a received message.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "dynamic/xml.h"

namespace Tavolen::Mime {
class Object;
class ContentType;
} // namespace Tavolen::Mime

namespace Tavolen::Mail::DMARC {

enum class AlignmentType : std::uint8_t { Relaxed = 0, Strict = 1, Unset = 2 };
enum class DispositionType : std::uint8_t { None = 0, Quarantine = 1, Reject = 2 };
enum class DkimAuthResult : std::uint8_t { None = 0, Pass, Fail, Policy, Neutral, TempError, PermError };
enum class SpfAuthResult : std::uint8_t { None = 0, Neutral, Pass, Fail, SoftFail, TempError, PermError };
enum class ResultType : std::uint8_t { Pass = 0, Fail = 1, Unset = 2 };

// Texts are looked up byte for byte (case, blanks and line breaks count); any other
// text gives the fallback value. Never fail.
AlignmentType parseAlignmentType(std::string const& text);
DispositionType parseDispositionType(std::string const& text);
DkimAuthResult parseDkimAuthResult(std::string const& text);
SpfAuthResult parseSpfAuthResult(std::string const& text);
ResultType parseResultType(std::string const& text);

// "report_metadata"
class MetaData {
public:
    // throws std::invalid_argument / std::out_of_range ("stoull") for a begin or end that
    // is no number or too large
    explicit MetaData(XML::Node const& node);
    virtual ~MetaData() = default;

    std::string orgName;
    std::string email;
    std::string reportId;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// "policy_published"
class PolicyPublished {
public:
    explicit PolicyPublished(XML::Node const& node);
    virtual ~PolicyPublished() = default;

    // lower case
    std::string domain;
    AlignmentType adkim = AlignmentType::Unset;
    AlignmentType aspf = AlignmentType::Unset;
    DispositionType p = DispositionType::None;
    DispositionType sp = DispositionType::None;
    // the low 8 bits of the number given; 100 (the protocol's default) when absent
    std::uint8_t pct = 100;
    std::string fo;
};

// "record"
class Record {
public:
    explicit Record(XML::Node const& node);
    virtual ~Record() = default;

    std::string sourceIp;
    // read like atoi: 32 bits, wrapping
    std::int64_t count = 0;
    DispositionType disposition = DispositionType::None;
    ResultType dkim = ResultType::Unset;
    ResultType spf = ResultType::Unset;
    std::string envelopeTo;
    std::string envelopeFrom;
    std::string headerFrom;
    // by domain text; the first entry of a domain stays
    std::map<std::string, DkimAuthResult> dkimResults;
    std::map<std::string, SpfAuthResult> spfResults;
};

class Report {
public:
    // an empty report over a new, empty document of XML version "1.0" (throws when
    // libxml2 is not available)
    Report();
    Report(Report const&) = delete;
    Report& operator=(Report const&) = delete;
    virtual ~Report();

    // takes the document over and reads metadata, policy, records and totals from it;
    // report_metadata, policy_published and record are found at any depth
    void parseXml(XML::Document&& document);

    XML::Document const& document() const { return document_; }
    PolicyPublished const* policy() const { return policy_.get(); }
    std::vector<Record> const& records() const { return records_; }
    MetaData const* metadata() const { return metadata_.get(); }
    // messages in all records, in records whose DKIM or SPF evaluated to fail (once
    // each), whose DKIM did, whose SPF did
    std::int64_t total() const { return total_; }
    std::int64_t failed() const { return failed_; }
    std::int64_t dkimFailed() const { return dkimFailed_; }
    std::int64_t spfFailed() const { return spfFailed_; }

private:
    XML::Document document_;
    std::unique_ptr<PolicyPublished> policy_;
    std::vector<Record> records_;
    std::int64_t total_ = 0;
    std::int64_t failed_ = 0;
    std::int64_t dkimFailed_ = 0;
    std::int64_t spfFailed_ = 0;
    std::unique_ptr<MetaData> metadata_;
};

// The file name of a report: receiver!domain!begin!end[!id].ext or domain!begin!end.ext,
// ext one of xml, zip, xml.gz, xml.gzip, gzip, gz (any case). Throws std::runtime_error.
class Filename {
public:
    explicit Filename(std::string name);
    Filename(Filename const&) = delete;
    Filename& operator=(Filename const&) = delete;
    virtual ~Filename() = default;

    std::string const& name() const { return name_; }
    std::string const& receiver() const { return receiver_; }
    std::string const& domain() const { return domain_; }
    std::int64_t begin() const { return begin_; }
    std::int64_t end() const { return end_; }
    std::string const& uniqueId() const { return uniqueId_; }
    // the rest of the name after the dot that ends the last field
    char const* extension() const { return extension_; }

private:
    std::string name_;
    std::string receiver_;
    std::string domain_;
    std::int64_t begin_ = 0;
    std::int64_t end_ = 0;
    std::string uniqueId_;
    char const* extension_ = nullptr;
};

// A report read from one MIME part; the constructor throws when the part is none.
class MIMEReport : public Report {
public:
    // the cap on the unpacked report: larger content fails with "dmarc report larger
    // than N bytes" and memory stays bounded by it
    static constexpr std::uint64_t defaultLimit = 32ull << 20;
    // the markup (elements, attributes, entity references) is capped at one per this many
    // bytes of the cap (524,288 for the default; at least 4096): past it the part is no
    // report ("dmarc report has more than N XML nodes"), so the parsed tree stays within
    // a small multiple of the cap
    static constexpr std::uint64_t nodeBytes = 64;

    explicit MIMEReport(Mime::Object const* part, std::uint64_t limit = defaultLimit);
    ~MIMEReport() override;

    Mime::Object const* part() const { return part_; }
    Mime::ContentType const* contentType() const { return contentType_.get(); }
    Filename const* filename() const { return filename_.get(); }
    std::string const& attachmentName() const { return attachmentName_; }

private:
    Mime::Object const* part_;
    std::unique_ptr<Mime::ContentType> contentType_;
    std::unique_ptr<Filename> filename_;
    std::string attachmentName_;
};

} // namespace Tavolen::Mail::DMARC
