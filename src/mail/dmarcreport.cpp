/*
 * Reads a DMARC aggregate report out of a mail part and keeps its metadata, published policy,
 * records and message totals. MIMEReport finds the attachment name, decodes the part, unpacks gzip
 * or zip data under a size limit and hands the XML to Report::parseXml. That walks the tree once
 * and lets MetaData, PolicyPublished and Record read their own elements. Filename splits the
 * attachment name, and its extension helps to choose the unpacking. An unusable report ends in an
 * exception from the MIMEReport constructor, so no half-read one is left behind.
 */
#include "mail/dmarcreport.h"
#include <strings.h>
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include "dynamic/zip.h"
#include "mime/fields.h"
#include "mime/filter/gzip.h"
#include "mime/filter/sinks.h"
#include "mime/object.h"

namespace Tavolen::Mail::DMARC {

namespace {

template <typename T>
T lookup(std::map<std::string, T> const& table, std::string const& text, T fallback) {
    // The match is exact: "Pass" or " pass" is not found under "pass" and yields the fallback.
    auto found = table.find(text);
    return found == table.end() ? fallback : found->second;
}

// the leading decimal number as strtol reads it: blanks, a sign, digits; 0 for none
long number(std::string const& text) { return std::strtol(text.c_str(), nullptr, 10); }

} // namespace

AlignmentType parseAlignmentType(std::string const& text) {
    static std::map<std::string, AlignmentType> const table = {{"r", AlignmentType::Relaxed},
                                                               {"s", AlignmentType::Strict}};
    // Unset keeps a missing or unknown mode apart from both real ones; the dispositions below have
    // no such value and fall back to None.
    return lookup(table, text, AlignmentType::Unset);
}

DispositionType parseDispositionType(std::string const& text) {
    static std::map<std::string, DispositionType> const table = {{"none", DispositionType::None},
                                                                 {"quarantine", DispositionType::Quarantine},
                                                                 {"reject", DispositionType::Reject}};
    return lookup(table, text, DispositionType::None);
}

DkimAuthResult parseDkimAuthResult(std::string const& text) {
    static std::map<std::string, DkimAuthResult> const table = {
        {"none", DkimAuthResult::None},           {"pass", DkimAuthResult::Pass},
        {"fail", DkimAuthResult::Fail},           {"policy", DkimAuthResult::Policy},
        {"neutral", DkimAuthResult::Neutral},     {"temperror", DkimAuthResult::TempError},
        {"permerror", DkimAuthResult::PermError},
    };
    return lookup(table, text, DkimAuthResult::None);
}

SpfAuthResult parseSpfAuthResult(std::string const& text) {
    static std::map<std::string, SpfAuthResult> const table = {
        {"none", SpfAuthResult::None},           {"neutral", SpfAuthResult::Neutral},
        {"pass", SpfAuthResult::Pass},           {"fail", SpfAuthResult::Fail},
        {"softfail", SpfAuthResult::SoftFail},   {"temperror", SpfAuthResult::TempError},
        {"permerror", SpfAuthResult::PermError},
    };
    return lookup(table, text, SpfAuthResult::None);
}

ResultType parseResultType(std::string const& text) {
    static std::map<std::string, ResultType> const table = {{"pass", ResultType::Pass}, {"fail", ResultType::Fail}};
    // Unset is neither pass nor fail, so a record with an unknown verdict is not counted as failed
    // in parseXml.
    return lookup(table, text, ResultType::Unset);
}

MetaData::MetaData(XML::Node const& node) {
    node.traverse([&](XML::Node const& child) {
        if (child.element("org_name")) orgName = child.textContent();
        else if (child.element("email")) email = child.textContent();
        else if (child.element("report_id")) reportId = child.textContent();
        else if (child.element("date_range")) {
            // A walk of its own, so begin and end are taken from inside date_range and not from
            // elsewhere in the metadata.
            child.traverse([&](XML::Node const& item) {
                // stoull throws when the text holds no number, which rejects the whole report; the
                // numbers read with number() become 0 instead.
                if (item.element("begin")) begin = std::stoull(item.textContent(), nullptr, 10);
                else if (item.element("end")) end = std::stoull(item.textContent(), nullptr, 10);
                else return true;
                return false;
            });
        } else {
            return true;
        }
        return false;
    });
}

PolicyPublished::PolicyPublished(XML::Node const& node) {
    node.traverse([&](XML::Node const& child) {
        if (child.element("domain")) domain = child.textContent();
        else if (child.element("adkim")) adkim = parseAlignmentType(child.textContent());
        else if (child.element("aspf")) aspf = parseAlignmentType(child.textContent());
        else if (child.element("p")) p = parseDispositionType(child.textContent());
        else if (child.element("sp")) sp = parseDispositionType(child.textContent());
        else if (child.element("pct")) pct = static_cast<std::uint8_t>(number(child.textContent()) & 0xff);
        else if (child.element("fo")) fo = child.textContent();
        return true;
    });
    // Domain names ignore case, so one spelling is stored and later comparisons can be plain ones.
    for (char& c : domain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

Record::Record(XML::Node const& node) {
    node.traverse([&](XML::Node const& child) {
        if (child.element("source_ip")) sourceIp = child.textContent();
        else if (child.element("envelope_to")) envelopeTo = child.textContent();
        else if (child.element("envelope_from")) envelopeFrom = child.textContent();
        else if (child.element("header_from")) headerFrom = child.textContent();
        else if (child.element("count")) {
            // atoi: the low 32 bits as a signed number, widened with its sign
            auto low = static_cast<std::uint32_t>(static_cast<unsigned long>(number(child.textContent())));
            count = static_cast<std::int32_t>(low);
        } else if (child.element("policy_evaluated")) {
            // The names dkim and spf mean a single verdict here but a list of checked domains
            // under auth_results, so each place reads them in its own branch.
            child.traverse([&](XML::Node const& item) {
                if (item.element("disposition")) disposition = parseDispositionType(item.textContent());
                else if (item.element("dkim")) dkim = parseResultType(item.textContent());
                else if (item.element("spf")) spf = parseResultType(item.textContent());
                else return false;
                return true;
            });
        } else if (child.element("auth_results")) {
            // The children are visited directly because one record may hold several dkim and spf
            // entries. Text nodes between the elements match neither name and are passed over.
            for (xmlNodePtr entry = child.get()->children; entry; entry = entry->next) {
                XML::Node result(entry);
                bool isDkim = result.element("dkim");
                if (!isDkim && !result.element("spf")) continue;
                // Declared inside the loop, so an entry without a domain or result cannot inherit
                // the one before it.
                std::string domainText, resultText;
                for (xmlNodePtr field = entry->children; field; field = field->next) {
                    XML::Node item(field);
                    if (item.element("domain")) domainText = item.textContent();
                    else if (item.element("result")) resultText = item.textContent();
                }
                // An entry counts as soon as it has one of the two: a domain without a result is
                // stored with the result None.
                if (domainText.empty() && resultText.empty()) continue;
                if (isDkim) dkimResults.emplace(domainText, parseDkimAuthResult(resultText));
                else spfResults.emplace(domainText, parseSpfAuthResult(resultText));
            }
        } else {
            return true;
        }
        return false;
    });
}

// Starts with an empty document, so document_ holds a valid one before anything is parsed.
Report::Report() : document_(XML::newDoc(reinterpret_cast<xmlChar const*>("1.0"))) {}

Report::~Report() = default;

void Report::parseXml(XML::Document&& document) {
    // The document is stored before the walk, so the visited nodes belong to the member. Nothing
    // is reset here: a second call would add to the records and totals but replace metadata and
    // policy.
    document_ = std::move(document);
    document_.traverse([&](XML::Node const& node) {
        if (node.element("report_metadata")) {
            metadata_ = std::make_unique<MetaData>(node);
        } else if (node.element("policy_published")) {
            policy_ = std::make_unique<PolicyPublished>(node);
        } else if (node.element("record")) {
            records_.emplace_back(node);
            Record const& record = records_.back();
            total_ += record.count;
            // Totals count messages, not records, and failed_ takes a record once even when both
            // checks failed. With 5 messages failing both and 3 failing spf alone, failed_ is 8,
            // dkimFailed_ is 5 and spfFailed_ is 8.
            if (record.dkim == ResultType::Fail) {
                failed_ += record.count;
                dkimFailed_ += record.count;
                if (record.spf == ResultType::Fail) spfFailed_ += record.count;
            } else if (record.spf == ResultType::Fail) {
                failed_ += record.count;
                spfFailed_ += record.count;
            }
        } else {
            // Other elements return true so that the walk goes below the root to the parts of the
            // report. A false cannot end the walk, since metadata, policy and several records must
            // all be found in one pass.
            return true;
        }
        return false;
    });
}

Filename::Filename(std::string name) : name_(std::move(name)) {
    constexpr auto npos = std::string::npos;
    auto first = name_.find('!');
    // The test is needed because npos + 1 wraps to 0 and would search from the beginning again.
    auto second = first == npos ? npos : name_.find('!', first + 1);
    if (second == npos) throw std::runtime_error("not enough exclamation marks in dmarc attachment name");
    auto third = name_.find('!', second + 1);
    std::size_t dot;
    char const* text = name_.c_str();
    // Three or four marks mean that the receiver comes first:
    // "mx.example!example.org!1000!2000!7.xml.gz" has domain "example.org", times 1000 and 2000,
    // and unique id "7". With two marks, as in "example.org!1000!2000.zip", the name begins with
    // the domain.
    if (third != npos) {
        auto fourth = name_.find('!', third + 1);
        // The search starts behind the last mark used, which skips the dots in the host names. It
        // takes the first dot there, so "xml.gz" stays whole, and an id containing a dot would end
        // up in the extension and be refused.
        dot = name_.find('.', (fourth != npos ? fourth : third) + 1);
        if (dot == npos) throw std::runtime_error("filename extension missing in dmarc attachment name");
        receiver_ = name_.substr(0, first);
        domain_ = name_.substr(first + 1, second - first - 1);
        // strtol stops at the next mark or dot, so the number needs no cutting out.
        begin_ = std::strtol(text + second + 1, nullptr, 10);
        end_ = std::strtol(text + third + 1, nullptr, 10);
        if (fourth != npos) uniqueId_ = name_.substr(fourth + 1, dot - fourth - 1);
    } else {
        dot = name_.find('.', second + 1);
        if (dot == npos) throw std::runtime_error("filename extension missing in dmarc attachment name");
        domain_ = name_.substr(0, first);
        begin_ = std::strtol(text + first + 1, nullptr, 10);
        end_ = std::strtol(text + second + 1, nullptr, 10);
    }
    // This points into name_ and lasts just as long as that string stays in place and unchanged.
    extension_ = text + dot + 1;
    static char const* const extensions[] = {"xml", "zip", "xml.gz", "xml.gzip", "gzip", "gz"};
    bool known = std::any_of(std::begin(extensions), std::end(extensions),
                             [&](char const* known) { return strcasecmp(extension_, known) == 0; });
    if (!known) throw std::runtime_error("invalid extension");
}

namespace {

// The nodes the parser can make of the text, at most: every element, comment and
// processing instruction opens with "<", every attribute has "=", every entity reference
// starts with "&" (text nodes lie between those, so they add at most as many again).
std::size_t markup(std::string const& text) {
    std::size_t count = 0;
    // Each comparison adds 0 or 1: the text <a b="1">x</a> counts 3. Characters inside comments or
    // CDATA count as well, which can only make the estimate higher.
    for (char c : text) count += c == '<' || c == '=' || c == '&';
    return count;
}

std::runtime_error tooLarge(std::uint64_t limit) {
    // readSingleEntry recognizes this error by the beginning of its message, so both texts must
    // change together.
    return std::runtime_error("dmarc report larger than " + std::to_string(limit) + " bytes");
}

bool extensionIs(Filename const& name, std::initializer_list<char const*> extensions) {
    for (char const* extension : extensions)
        if (strcasecmp(name.extension(), extension) == 0) return true;
    return false;
}

// The only entry of an archive, read whole under the cap. Returns false (content
// untouched) when the archive cannot be opened, holds another number of entries or
// cannot be read; throws the cap's error when the entry holds more. With a name, the
// entry's name must be a report name, which is kept there.
bool readSingleEntry(std::string const& data, std::uint64_t limit, std::string& content,
                     std::unique_ptr<Filename>* name) {
    try {
        Zip::ZipFile archive(data.data(), data.size());
        if (archive.size() != 1) return false;
        Zip::File entry = archive.file(0);
        // The entry's name is checked before its data is unpacked. A name that is no report name
        // throws, and the handler below turns that into false.
        if (name) *name = std::make_unique<Filename>(entry.name());
        std::string text;
        Filter::String sink(&text);
        try {
            entry.read(sink, limit);
        } catch (std::runtime_error const& error) {
            // The cap is told from other read errors by the exact message text, which has to match
            // what the zip reader throws.
            if (std::string(error.what()) ==
                "Zip entry " + entry.name() + " holds more than " + std::to_string(limit) + " bytes")
                throw tooLarge(limit);
            throw;
        }
        // The entry is read into a separate string and swapped in at the end, so a failed read
        // leaves no partial text in content.
        content.swap(text);
        return true;
    } catch (std::runtime_error const& error) {
        // A result of 0 means that the message begins with this text. The size error goes on to
        // the caller, while other runtime errors just mean that this is no usable archive.
        if (std::string(error.what()).rfind("dmarc report larger than ", 0) == 0) throw;
        return false;
    } catch (std::exception const&) {
        // a missing libzip binding (bad_function_call) and the like
        return false;
    }
}

} // namespace

MIMEReport::MIMEReport(Mime::Object const* part, std::uint64_t limit) : part_(part) {
    auto const& header = part->header();

    // the disposition, when there is one that parses
    std::unique_ptr<Mime::ContentDisposition> disposition;
    // A failure here is no reason to refuse the part; it is then treated as one without a
    // disposition, and the name comes from the content type.
    try {
        Mime::Value const& value = header.get("content-disposition");
        disposition = std::make_unique<Mime::ContentDisposition>(value.data(), value.size());
    } catch (std::exception const&) {
    }
    if (disposition) {
        auto const& setting = disposition->setting();
        // The length is compared first because strncasecmp looks at ten characters only and would
        // accept "attachments" too.
        bool attachment = setting.length() == 10 && strncasecmp(setting.data(), "attachment", 10) == 0;
        bool inlined = setting.length() == 6 && strncasecmp(setting.data(), "inline", 6) == 0;
        if (!attachment && !inlined) throw std::runtime_error("invalid disposition");
        attachmentName_ = disposition->params().get("filename");
    }

    Mime::Value const& typeText = header.get("content-type");
    if (attachmentName_.empty()) {
        Mime::ContentType type(typeText.data(), typeText.size(), true);
        attachmentName_ = type.params().get("name");
        if (attachmentName_.empty()) throw std::runtime_error("no filename provided");
    }
    contentType_ = std::make_unique<Mime::ContentType>(typeText.data(), typeText.size(), true);

    std::string data;
    {
        Filter::String sink(&data);
        part->body().decode(&sink);
    }
    std::string content;

    try {
        filename_ = std::make_unique<Filename>(attachmentName_);
    } catch (std::exception const&) {
        // a zip archive under another name may hold one correctly named report
        bool zipName = attachmentName_.size() > 4 &&
                       attachmentName_.compare(attachmentName_.size() - 4, 4, ".zip") == 0;
        // The archive is tried when either the type or the name says zip. The size test wants at
        // least one character before ".zip".
        if (!contentType_->applicationZip() && !zipName) throw std::runtime_error("invalid filename");
        if (!readSingleEntry(data, limit, content, &filename_)) throw std::runtime_error("invalid filename");
    }

    // Content is already filled when the fallback above read the archive, and filename_ is then
    // the name of the entry; nothing must be unpacked a second time.
    if (content.empty()) {
        auto const& type = contentType_->type();
        // The branches are tried in order, so a declared gzip type wins over an extension that
        // says xml or zip.
        if (type.equals("application/gzip") || extensionIs(*filename_, {"xml.gz", "xml.gzip", "gzip", "gz"})) {
            Filter::String sink(&content);
            {
                // one byte over the cap tells that the report is larger
                Filter::Gunzip gunzip(false, &sink, limit + 1);
                gunzip.process(data.data(), data.size(), false);
            }
            if (content.size() > limit) throw tooLarge(limit);
        } else if (type.equals("text/xml") || extensionIs(*filename_, {"xml"})) {
            content.swap(data);
        } else if (contentType_->applicationZip() || extensionIs(*filename_, {"zip"})) {
            // The return value is not needed: an archive that cannot be read leaves content empty,
            // which ends in the error for missing XML below.
            readSingleEntry(data, limit, content, nullptr);
        }
    }
    // Plain XML has not met the limit before this point. The second bound protects the cast to int
    // in the parser call.
    if (content.size() > limit || content.size() > std::size_t(INT_MAX)) throw tooLarge(limit);
    // a parsed node costs the parser a hundred bytes and more: a text of tiny elements
    // would build a tree many times its size, so the markup is capped by the size cap
    std::uint64_t const nodes = std::max<std::uint64_t>(limit / nodeBytes, 4096);
    // This has to come before the parser runs, because the memory is spent while the tree is
    // built.
    if (markup(content) > nodes)
        throw std::runtime_error("dmarc report has more than " + std::to_string(nodes) + " XML nodes");

    // no error output, no warnings, no network: entities are not substituted and no
    // DTD is loaded, so a report cannot make the parser read files
    constexpr int options = XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET;
    // The three flags are 32, 64 and 2048, which add up to 2144; a libxml2 header with other
    // values, or a changed set of flags, stops the build here.
    static_assert(options == 2144);
    xmlDocPtr document = XML::readMemory(content.data(), int(content.size()), nullptr, nullptr, options);
    if (!document) throw std::runtime_error("Invalid dmarc report (no valid XML data)");
    parseXml(XML::Document(document));
    // Well-formed XML is not enough: one of the three parts missing means it is no report. Past
    // this check metadata() and policy() are not null and there is at least one record.
    if (!metadata() || !policy() || records().empty())
        throw std::runtime_error("Invalid dmarc report (no valid XML data)");
}

MIMEReport::~MIMEReport() = default;

} // namespace Tavolen::Mail::DMARC
