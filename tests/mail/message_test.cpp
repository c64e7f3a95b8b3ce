// The editable message: analysis of parsed messages, the structure built by the
// setters, attachments and embedded parts. Python's email package reads every message
// written here back into its tree and decoded bodies.
#include "mail/message.h"
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>
#include "responsive/html/dom.h"

using namespace Tavolen;
using Mail::Message;

namespace {

std::string runPython(std::string const& program, std::string const& input) {
    char dir[] = "/tmp/mailmsgXXXXXX";
    if (!mkdtemp(dir)) return "mkdtemp failed";
    std::string base(dir);
    std::ofstream(base + "/in.eml", std::ios::binary) << input;
    std::ofstream(base + "/prog.py") << program;
    std::string command = "python3 " + base + "/prog.py < " + base + "/in.eml 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        pclose(pipe);
    }
    std::system(("rm -rf " + base).c_str());
    return output;
}

// Python's view of a message: one line per entity, indented by depth: the content
// type, and for a leaf its decoded payload (repr), filename and Content-ID.
std::string pythonTree(std::string const& message) {
    static std::string const program = R"(
import sys, email
from email import policy
msg = email.message_from_binary_file(sys.stdin.buffer, policy=policy.default)
def show(part, depth):
    line = '  ' * depth + part.get_content_type()
    if part.is_multipart():
        print(line)
        for sub in part.iter_parts() if hasattr(part, 'iter_parts') else part.get_payload():
            show(sub, depth + 1)
        return
    payload = part.get_payload(decode=True)
    line += ' ' + repr(payload)
    if part.get_filename(): line += ' file=' + part.get_filename()
    if part['content-id']: line += ' id=' + str(part['content-id'])
    print(line)
show(msg, 0)
if msg.defects: print('defects', msg.defects)
)";
    return runPython(program, message);
}

std::string written(Message const& message) { return message.mime()->str(false); }

// the position of a part in the tree: "" for the message, "0.1" for the second part of
// its first part; "-" for null
std::string path(Mime::Object const* root, Mime::Object const* wanted, std::string prefix = "") {
    if (!wanted) return "-";
    if (root == wanted) return prefix;
    int index = 0;
    for (auto const& part : root->body().list()) {
        std::string position = prefix.empty() ? std::to_string(index) : prefix + "." + std::to_string(index);
        std::string found = path(part.get(), wanted, position);
        if (found != "?") return found;
        ++index;
    }
    return "?";
}

std::string crlf(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += "\r\n";
        else out += c;
    }
    return out;
}

unsigned char const png[] = {0x89, 'P',  'N',  'G',  0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 'I',
                             'H',  'D',  'R',  0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06,
                             0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0a, 'I',  'D',
                             'A',  'T',  0x78, 0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0d,
                             0x0a, 0x2d, 0xb4, 0x00, 0x00, 0x00, 0x00, 'I',  'E',  'N',  'D',  0xae, 0x42,
                             0x60, 0x82};
char const* pngData() { return reinterpret_cast<char const*>(png); }

char const* absentMagic[] = {"libpostvane-no-such-magic.so", nullptr};

} // namespace

TEST(MailBase, NewMessageHasStandardHeaderInOrder) {
    Mail::Base base;
    auto const& lines = base.mime()->header().lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].key() == "message-id");
    EXPECT_TRUE(lines[1].key() == "mime-version");
    EXPECT_TRUE(lines[2].key() == "date");
    std::string id = base.mime()->header().get("message-id").str();
    EXPECT_TRUE(id.size() == 38 || id.size() == 34) << id;
    EXPECT_TRUE(std::regex_match(id, std::regex("<[0-9a-f-]{18}@[0-9a-f-]+>"))) << id;
    EXPECT_EQ(base.mime()->header().get("mime-version").str(), "1.0");
    EXPECT_TRUE(std::regex_match(base.mime()->header().get("date").str(),
                                 std::regex("(Sun|Mon|Tue|Wed|Thu|Fri|Sat), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|"
                                            "Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d \\+0000")));
    EXPECT_TRUE(base.subject().empty());
    EXPECT_EQ(base.sender(), nullptr);
    EXPECT_NE(Mail::Base::messageId(), Mail::Base::messageId());
}

TEST(MailBase, WrapReadsSubjectSenderAndAddsMissingMessageId) {
    std::string text = crlf(
        "From: \"Ann Example\" <ann@example.org>\n"
        "Subject: =?utf-8?q?caf=C3=A9?= =?utf-8?q?_bar?=\n"
        "  plain  =?iso-8859-1?q?f=FCr?=\n"
        "Cc: bob@example.org, carol@example.org\n"
        "Cc: this is <<not an address\n"
        "\n"
        "body\n");
    Mime::Object object(text.c_str());
    Mail::Base base(&object);
    EXPECT_EQ(base.subject(), "caf\xc3\xa9 bar plain f\xc3\xbcr");
    ASSERT_NE(base.sender(), nullptr);
    EXPECT_EQ(base.sender()->address().full(), "ann@example.org");
    // wrapping a message without Message-ID changes it
    EXPECT_TRUE(object.header().contains("message-id"));
    auto cc = base.targets("cc");
    ASSERT_EQ(cc.targets().size(), 2u);
    EXPECT_EQ(base.targets("to").targets().size(), 0u);

    std::string bad = crlf("From: not a mailbox at all <\nMessage-ID: <x@y>\n\nbody\n");
    Mime::Object other(bad.c_str());
    Mail::Base wrapped(&other);
    EXPECT_EQ(wrapped.sender(), nullptr);
    EXPECT_EQ(other.header().all("message-id").size(), 1u);
}

// Each parsed message and where the analysis puts text, HTML and the containers.
TEST(MailMessage, AnalysisFindsContentModel) {
    struct Case {
        char const* name;
        char const* text;
        char const* textPath;
        char const* htmlPath;
        char const* mixed;
        char const* related;
        char const* alternative;
        std::size_t attachments;
        std::size_t embedded;
    };
    std::vector<Case> cases = {
        {"no content type", "Subject: x\n\nhello\n", "", "-", "-", "-", "-", 0, 0},
        {"mixed without boundary", "Content-Type: multipart/mixed\n\nhello\n", "", "-", "-", "-", "-", 0, 0},
        {"report", "Content-Type: multipart/report; boundary=b\n\n--b\nContent-Type: text/plain\n\nx\n--b--\n",
         "-", "-", "-", "-", "-", 0, 0},
        {"html only", "Content-Type: text/html\n\n<p>x</p>\n", "-", "", "-", "-", "-", 0, 0},
        {"mixed with inline named part and unnamed attachment",
         "Content-Type: multipart/mixed; boundary=b\n\n"
         "--b\nContent-Type: text/plain\nContent-Disposition: attachment\n\nnot attached\n"
         "--b\nContent-Type: image/png\nContent-Disposition: inline; filename=a.png\n\npng\n--b--\n",
         "0", "-", "", "-", "-", 1, 0},
        {"dispositions that only look right",
         "Content-Type: multipart/mixed; boundary=b\n\n"
         "--b\nContent-Type: application/pdf; name=a.pdf\nContent-Disposition: attachments\n\nx\n"
         "--b\nContent-Type: application/pdf; name=b.pdf\nContent-Disposition: attachment ; x=y\n\nx\n"
         "--b\nContent-Type: application/pdf; name=c.pdf\nContent-Disposition: ATTACHMENT\n\nx\n--b--\n",
         "-", "-", "", "-", "-", 1, 0},
        {"mixed inside mixed is not entered",
         "Content-Type: multipart/mixed; boundary=b\n\n"
         "--b\nContent-Type: multipart/mixed; boundary=c\n\n--c\nContent-Type: text/plain\n\ninner\n--c--\n"
         "--b--\n",
         "-", "-", "", "-", "-", 0, 0},
        {"later text part wins in alternative",
         "Content-Type: multipart/alternative; boundary=b\n\n"
         "--b\nContent-Type: text/plain\n\none\n--b\nContent-Type: text/plain\n\ntwo\n"
         "--b\nContent-Type: text/html\n\n<p>h</p>\n--b--\n",
         "1", "2", "-", "-", "", 0, 0},
        {"unparsable sub-part only when no text is known",
         "Content-Type: multipart/alternative; boundary=b\n\n"
         "--b\nContent-Type: bad type\n\none\n--b\nContent-Type: also/bad/type\n\ntwo\n--b--\n",
         "0", "-", "-", "-", "", 0, 0},
        {"related: embedded needs inline disposition and bracketed id",
         "Content-Type: multipart/related; boundary=b\n\n"
         "--b\nContent-Type: text/html\n\n<img src=\"cid:a\">\n"
         "--b\nContent-Type: image/png\nContent-ID: <a>\n\nno disposition\n"
         "--b\nContent-Type: image/png\nContent-ID: <b>\nContent-Disposition: INLINE\n\nyes\n"
         "--b\nContent-Type: image/png\nContent-ID: c\nContent-Disposition: inline\n\nno brackets\n--b--\n",
         "-", "0", "-", "", "-", 0, 1},
        {"full nesting",
         "Content-Type: multipart/mixed; boundary=m\n\n"
         "--m\nContent-Type: multipart/related; boundary=r\n\n"
         "--r\nContent-Type: multipart/alternative; boundary=a\n\n"
         "--a\nContent-Type: text/plain\n\nt\n--a\nContent-Type: text/html\n\n<p>h</p>\n--a--\n"
         "--r\nContent-Type: image/gif\nContent-ID: <i@x>\nContent-Disposition: inline\n\ngif\n--r--\n"
         "--m\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=f.pdf\n\npdf\n--m--\n",
         "0.0.0", "0.0.1", "", "0", "0.0", 1, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = crlf(c.text);
        Mime::Object object(text.c_str());
        Message message(&object);
        EXPECT_EQ(path(&object, message.textPart()), c.textPath);
        EXPECT_EQ(path(&object, message.htmlPart()), c.htmlPath);
        EXPECT_EQ(path(&object, message.mixedPart()), c.mixed);
        EXPECT_EQ(path(&object, message.relatedPart()), c.related);
        EXPECT_EQ(path(&object, message.alternativePart()), c.alternative);
        EXPECT_EQ(message.attachments().size(), c.attachments);
        EXPECT_EQ(message.embedded().size(), c.embedded);
        EXPECT_EQ(message.signing(), 0);
    }
}

TEST(MailMessage, ViewsThrowWithTheirTexts) {
    struct Case {
        char const* header;
        char const* attachment; // expected error, "" when the view builds
        char const* embedded;
    };
    Case cases[] = {
        {"Content-Type: image/png; name=a.png\nContent-Disposition: attachment\n", "",
         "Invalid content-id: "},
        {"Content-Type: image/png\nContent-Disposition: attachment\n", "Attachment without a filename",
         "Invalid content-id: "},
        {"Content-Type: image/png\nContent-Disposition: attached; filename=a\n", "This is not an attachment",
         "Invalid content-id: "},
        {"Content-Type: image/png\nContent-ID: <x@y>\nContent-Disposition: inline\n",
         "Attachment without a filename", ""},
        {"Content-Type: image/png\nContent-ID: <x@y>\nContent-Disposition: attachment; filename=a\n", "",
         "This is not an embedded object"},
        {"Content-Type: image/png\nContent-ID: <x@y>\n", "no content-disposition value",
         "no content-disposition value"},
        {"Content-ID: <x@y>\nContent-Disposition: inline\n", "no maintype in content-type",
         "no maintype in content-type"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.header);
        std::string text = crlf(std::string(c.header) + "\nbody\n");
        Mime::Object part(text.c_str());
        auto message = [](auto build) -> std::string {
            try {
                build();
                return "";
            } catch (std::runtime_error const& e) {
                return e.what();
            }
        };
        EXPECT_EQ(message([&] { Mail::Attachment view(&part); }), c.attachment);
        EXPECT_EQ(message([&] { Mail::Embedded view(&part); }), c.embedded);
        EXPECT_EQ(Mail::checkAttachment(part, true), *c.attachment == 0);
        EXPECT_EQ(Mail::checkEmbedded(part, false), *c.embedded != 0);
    }
}

// The structure each sequence of calls builds on a new message, as Python reads it.
TEST(MailMessage, SequencesOnNewMessage) {
    std::string const pdf = "%PDF-1.4 attachment bytes";
    std::string const html = "<html><body><p>Gr\xc3\xbc\xc3\x9f" "e</p><img src=\"logo.png\"></body></html>";
    struct Case {
        std::vector<char const*> calls;
        char const* tree;
    };
    std::string const t = "text/plain b'Caf\\xc3\\xa9 = line two";
    std::string const h = "text/html b'<html><body><p>Gr\\xc3\\xbc\\xc3\\x9fe</p><img src=\"logo.png\"></body></html>'";
    // the tree's serialisation writes entities for non-ASCII characters
    std::string const hc = "text/html b'<html><body><p>Gr&uuml;&szlig;e</p><img src=\"cid:logo@x\"></body></html>\\n'";
    std::string const a = "application/pdf b'%PDF-1.4 attachment bytes' file=a.pdf";
    std::string const e = "image/png b'\\x89PNG";
    struct Row {
        std::vector<std::string> calls;
        std::vector<std::string> lines;
    };
    std::vector<Row> rows = {
        {{"text"}, {t}},
        {{"text", "html"}, {"multipart/alternative", "  " + t, "  " + h}},
        {{"html", "text"}, {"multipart/alternative", "  " + t, "  " + h}},
        {{"html", "attach"}, {"multipart/mixed", "  " + h, "  " + a}},
        {{"text", "html", "attach"}, {"multipart/mixed", "  multipart/alternative", "    " + t, "    " + h, "  " + a}},
        {{"html", "embed"}, {"multipart/related", "  " + hc, "  " + e}},
        {{"html", "embed", "attach"}, {"multipart/mixed", "  multipart/related", "    " + hc, "    " + e, "  " + a}},
        {{"html", "attach", "embed"}, {"multipart/mixed", "  " + a, "  multipart/related", "    " + hc, "    " + e}},
    };
    for (auto const& row : rows) {
        std::string name;
        for (auto const& call : row.calls) name += call + " ";
        SCOPED_TRACE(name);
        Message message;
        for (auto const& call : row.calls) {
            // a changed tree is written back when the HTML is read
            if (call == "attach" || call == "embed") message.html();
            if (call == "text") message.text(std::string("Caf\xc3\xa9 = line two"));
            if (call == "html") message.html(html.data(), html.size(), false);
            if (call == "attach") message.attach("a.pdf", pdf.data(), pdf.size(), "application/pdf");
            if (call == "embed") {
                EXPECT_TRUE(message.embed(Mime::ContentID("<logo@x>", 8), "logo.png", pngData(), sizeof png, "image/png"));
            }
        }
        message.html();
        EXPECT_EQ(message.signing(), 1);
        std::string out = written(message);
        // the message keeps its own header lines whatever moved
        EXPECT_NE(out.find("Message-ID: <"), std::string::npos);
        EXPECT_NE(out.find("Mime-Version: 1.0"), std::string::npos);
        std::string tree = pythonTree(out);
        std::vector<std::string> lines;
        std::size_t from = 0;
        for (std::size_t end; (end = tree.find('\n', from)) != std::string::npos; from = end + 1)
            lines.push_back(tree.substr(from, end - from));
        ASSERT_EQ(lines.size(), row.lines.size()) << tree << "\n" << out;
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(0, row.lines[i].size()), row.lines[i]) << tree;
        if (message.textPart()) {
            EXPECT_STREQ(message.text(), "Caf\xc3\xa9 = line two");
        }
    }
}

TEST(MailMessage, NewTextPartDeclaresUtf8QuotedPrintable) {
    Message message;
    message.text("x", 1, true);
    EXPECT_EQ(message.mime()->header().get("content-type").str(), "text/plain; charset=\"utf-8\"");
    EXPECT_EQ(message.mime()->header().get("content-transfer-encoding").str(), "quoted-printable");
    message.html("<p>y</p>", 8, true);
    auto const& top = *message.mime();
    EXPECT_EQ(top.body().preamble().str(), "This is a multi-part MIME message\r\n\r\n");
    EXPECT_FALSE(top.header().contains("content-transfer-encoding"));
    EXPECT_EQ(message.htmlPart()->header().get("content-type").str(), "text/html; charset=\"utf-8\"");
}

TEST(MailMessage, SettingHtmlOnSinglePartMovesItsFields) {
    std::string text = crlf(
        "Subject: s\nDate: Mon, 01 Jan 2024 00:00:00 +0000\nMessage-ID: <a@b>\n"
        "Content-Type: text/plain; charset=ISO-8859-1\nContent-Transfer-Encoding: base64\n\nR3L8Lg==\n");
    Mime::Object object(text.c_str());
    Message message(&object);
    EXPECT_STREQ(message.text(), "Gr\xfc.");
    message.html("<p>h</p>", 8, true);
    EXPECT_TRUE(message.textPart() != &object);
    EXPECT_EQ(message.textPart()->header().get("content-type").str(), "text/plain; charset=ISO-8859-1");
    EXPECT_EQ(message.textPart()->header().get("content-transfer-encoding").str(), "base64");
    std::string type = object.header().get("content-type").str();
    EXPECT_TRUE(type.rfind("multipart/alternative;", 0) == 0 && type.find("boundary=") != std::string::npos) << type;
    EXPECT_FALSE(object.header().contains("content-transfer-encoding"));
    EXPECT_EQ(object.header().get("subject").str(), "s");
    EXPECT_TRUE(object.header().contains("date"));
    EXPECT_EQ(pythonTree(object.str(false)),
              "multipart/alternative\n  text/plain b'Gr\\xfc.'\n  text/html b'<p>h</p>'\n");
}

TEST(MailMessage, TextJoinsExistingContainers) {
    std::string html = "<p>h</p>";
    {
        Message message;
        message.html(html.data(), html.size(), false).attach("a.txt", "aaa", 3, "text/plain");
        message.text("t", 1, true);
        EXPECT_EQ(path(message.mime(), message.alternativePart()), "0");
        EXPECT_EQ(path(message.mime(), message.textPart()), "0.0");
        EXPECT_EQ(path(message.mime(), message.htmlPart()), "0.1");
        EXPECT_EQ(path(message.mime(), message.attachments()[0]), "1");
    }
    {
        Message message;
        message.attach("a.txt", "aaa", 3, "text/plain");
        message.text("t", 1, true);
        EXPECT_EQ(message.alternativePart(), nullptr);
        EXPECT_EQ(path(message.mime(), message.textPart()), "0");
        EXPECT_EQ(pythonTree(written(message)),
                  "multipart/mixed\n  text/plain b't'\n  text/plain b'aaa' file=a.txt\n");
    }
}

TEST(MailMessage, GettersDecodeOnceAndFollowSetters) {
    Message message;
    EXPECT_EQ(message.text(), nullptr);
    EXPECT_EQ(message.html(), nullptr);
    message.text("", 0, true);
    ASSERT_NE(message.text(), nullptr);
    EXPECT_STREQ(message.text(), "");
    // an embedded part and HTML without any src: the caller's text comes back
    std::string html = "<div>caller's own text</div>";
    message.embed(Mime::ContentID(7), "x.png", pngData(), sizeof png, "image/png");
    message.html(html.data(), html.size(), false);
    EXPECT_STREQ(message.html(), html.c_str());
    std::string moved = "second";
    message.text(std::move(moved));
    EXPECT_STREQ(message.text(), "second");
    EXPECT_EQ(moved, "");
}

TEST(MailMessage, RemoveMultipartCollapses) {
    struct Probe : Message {
        using Message::locateMultipartMixed;
        using Message::makeMultipart;
        using Message::removeMultipart;
    };
    {
        // an empty body: the message itself becomes multipart, nothing nested
        Probe message;
        EXPECT_EQ(message.makeMultipart("mixed"), message.mime());
        EXPECT_EQ(message.mime()->body().list().size(), 0u);
        EXPECT_TRUE(message.removeMultipart(message.mime()));
    }
    {
        Probe message;
        message.attach("a", "1", 1, "text/plain").attach("b", "2", 1, "text/plain");
        EXPECT_FALSE(message.removeMultipart(message.mime()));
        EXPECT_EQ(message.mime()->body().list().size(), 2u);
    }
    {
        // mixed around one alternative: the message becomes the alternative
        Probe message;
        message.text("t", 1, true).html("<p>h</p>", 8, true);
        message.attach("a.bin", "zz", 2, "application/octet-stream");
        std::string innerType = message.alternativePart()->header().get("content-type").str();
        message.detach("a.bin");
        EXPECT_EQ(message.mixedPart(), nullptr);
        EXPECT_EQ(message.alternativePart(), message.mime());
        EXPECT_EQ(message.mime()->header().get("content-type").str(), innerType);
        EXPECT_EQ(message.mime()->body().preamble().str(), "This is a multi-part MIME message\r\n\r\n");
        EXPECT_EQ(message.signing(), 1);
        EXPECT_EQ(pythonTree(written(message)), "multipart/alternative\n  text/plain b't'\n  text/html b'<p>h</p>'\n");
    }
    {
        // mixed around one HTML part: the message becomes that part, no preamble
        Probe message;
        message.html("<p>h</p>", 8, true).attach("a.bin", "zz", 2, "application/octet-stream");
        message.detach();
        EXPECT_EQ(message.htmlPart(), message.mime());
        EXPECT_FALSE(message.mime()->body().hasPreamble());
        EXPECT_FALSE(message.mime()->body().hasEpilogue());
        EXPECT_EQ(message.mime()->header().get("content-type").str(), "text/html; charset=\"utf-8\"");
        EXPECT_EQ(pythonTree(written(message)), "text/html b'<p>h</p>\\n'\n");
        EXPECT_STREQ(message.html(), "<p>h</p>");
    }
}

TEST(MailMessage, DetachAndEjectSelectByName) {
    std::string text = crlf(
        "Message-ID: <m@x>\nContent-Type: multipart/mixed; boundary=b\n\n"
        "--b\nContent-Type: text/plain\n\nt\n"
        "--b\nContent-Type: application/pdf; name=one.pdf\nContent-Disposition: attachment\n\n1\n"
        "--b\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=two.pdf\n\n2\n--b--\n");
    Mime::Object object(text.c_str());
    Message message(&object);
    ASSERT_EQ(message.attachments().size(), 2u);
    message.detach("two.pdf");
    EXPECT_EQ(message.attachments().size(), 1u);
    EXPECT_EQ(message.mixedPart(), &object);
    EXPECT_EQ(message.signing(), 0);
    EXPECT_EQ(object.body().list().size(), 2u);
    message.detach("missing");
    EXPECT_EQ(message.attachments().size(), 1u);

    Message plain;
    plain.detach("x");
    plain.eject();
    EXPECT_EQ(plain.signing(), 0);
}

TEST(MailMessage, AttachDetectsTypeWithAndWithoutLibrary) {
    Message message;
    message.attach("pixel.png", pngData(), sizeof png);
    Mail::Attachment view(message.attachments().at(0));
    EXPECT_EQ(view.name(), "pixel.png");
    EXPECT_EQ(view.part()->header().get("content-transfer-encoding").str(), "base64");
    if (Magic::library().valid()) {
        EXPECT_TRUE(view.type().type().equals("image/png"));
        EXPECT_EQ(view.type().params().get("charset"), "binary");
    }
    EXPECT_EQ(view.type().params().get("name"), "pixel.png");

    Magic::LibMagic absent(absentMagic);
    Message without(&absent);
    without.attach("pixel.png", pngData(), sizeof png);
    Mail::Attachment other(without.attachments().at(0));
    EXPECT_TRUE(other.type().type().equals("application/octet-stream"));
    EXPECT_EQ(other.type().params().get("name"), "pixel.png");
    std::string tree = pythonTree(written(without));
    EXPECT_NE(tree.find("  application/octet-stream b'\\x89PNG\\r\\n\\x1a\\n"), std::string::npos) << tree;

    // a bad type adds nothing
    Message failing;
    EXPECT_THROW(failing.attach("x", "1", 1, "no slash"), std::runtime_error);
    EXPECT_THROW(failing.embed(Mime::ContentID(1), "x", "1", 1, "a/b/c"), std::runtime_error);
    EXPECT_EQ(failing.mixedPart(), nullptr);
    EXPECT_EQ(failing.relatedPart(), nullptr);
    EXPECT_EQ(failing.signing(), 0);
}

TEST(MailMessage, EmbedPointsMatchingSourcesAtThePart) {
    Message message;
    std::string html = "<p><img src=\"logo.png\"><img src=\"LOGO.png\"><img src=\"logo.png\"></p>";
    message.html(html.data(), html.size(), true);
    Mime::ContentID id("<logo@example>", 14);
    EXPECT_TRUE(message.embed(id, "logo.png", pngData(), sizeof png, "image/png"));
    EXPECT_FALSE(message.htmlCurrent());
    std::string out = message.html();
    EXPECT_EQ(out.find("\"logo.png\""), std::string::npos) << out;
    std::size_t first = out.find("src=\"cid:logo@example\"");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find("src=\"cid:logo@example\"", first + 1), std::string::npos);
    EXPECT_NE(out.find("src=\"LOGO.png\""), std::string::npos);
    EXPECT_TRUE(message.htmlCurrent());
    EXPECT_FALSE(message.embed(Mime::ContentID(3), nullptr, "x", 1, "text/plain"));

    // ejected by an identifier with the same text in brackets
    message.eject(Mime::ContentID(" <logo@example>", 15));
    ASSERT_EQ(message.embedded().size(), 1u);
    message.eject();
    EXPECT_TRUE(message.embedded().empty());
    EXPECT_EQ(message.relatedPart(), nullptr);
}

TEST(MailMessage, HtmlSetterReembedsLaterParts) {
    Message message;
    EXPECT_FALSE(message.embed(Mime::ContentID("<one@x>", 7), "pic.png", pngData(), sizeof png, "image/png"));
    EXPECT_FALSE(message.embed(Mime::ContentID("<two@x>", 7), "pic.png", pngData(), sizeof png, "image/png"));
    EXPECT_FALSE(message.embed(Mime::ContentID("<empty@x>", 9), nullptr, pngData(), sizeof png, "image/png"));
    std::string html = "<img src=\"pic.png\"><img src=\"\"><img src=\"other.png\">";
    message.html(html.data(), html.size(), false);
    std::string out = message.html();
    EXPECT_NE(out.find("src=\"cid:two@x\""), std::string::npos) << out;
    EXPECT_EQ(out.find("cid:one@x"), std::string::npos);
    EXPECT_NE(out.find("src=\"cid:empty@x\""), std::string::npos) << out;
    EXPECT_NE(out.find("src=\"other.png\""), std::string::npos);
    std::string tree = pythonTree(written(message));
    EXPECT_EQ(tree.substr(0, tree.find('\n')), "multipart/related");
    EXPECT_NE(tree.find("  text/html b'<html><body><img src=\"cid:two@x\">"), std::string::npos) << tree;

    // a part that no longer reads as embedded makes the setter throw after setting
    const_cast<Mime::Object*>(message.embedded()[0])->header().set("Content-Disposition", "attachment");
    std::string next = "<p>next</p>";
    EXPECT_THROW(message.html(next.data(), next.size(), true), std::runtime_error);
    EXPECT_NE(std::string(message.html()).find("<p>next</p>"), std::string::npos);
}

TEST(MailMessage, CreateDomChoosesCharset) {
    struct Case {
        char const* type;
        char const* body;
        bool expected;
    };
    // Latin-1 bytes: with the declared charset or the fallback they read as "ü"
    Case cases[] = {
        {"text/html; charset=iso-8859-1", "<p>\xfc</p>", true},
        {"text/html", "<p>plain</p>", true},
    };
    for (auto const& c : cases) {
        std::string text = crlf(std::string("Content-Type: ") + c.type + "\n\n") + c.body;
        Mime::Object object(text.c_str());
        Message message(&object);
        ASSERT_NE(message.htmlPart(), nullptr) << c.type;
        EXPECT_EQ(message.createDom(), c.expected);
        std::string content = message.dom()->html(false);
        if (std::string(c.body).find('\xfc') != std::string::npos) {
            EXPECT_TRUE(content.find("\xc3\xbc") != std::string::npos || content.find("&uuml;") != std::string::npos)
                << content;
        }
    }
    {
        // a content type that no longer parses: Latin-1 is assumed
        Message message;
        message.html(std::string("<p>\xfc</p>"));
        message.htmlPart()->header().set("Content-Type", "text html");
        ASSERT_TRUE(message.createDom());
        std::string content = message.dom()->html(false);
        EXPECT_TRUE(content.find("\xc3\xbc") != std::string::npos || content.find("&uuml;") != std::string::npos)
            << content;
    }
    std::string broken = crlf("Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/html\n"
                              "Content-Transfer-Encoding: base64\n\nPHA+aGk8L3A+\n--b--\n");
    Mime::Object object(broken.c_str());
    Message message(&object);
    EXPECT_TRUE(message.createDom("no-such-charset"));
    EXPECT_NE(message.dom()->html(false).find("<p>hi</p>"), std::string::npos);
    Message none;
    EXPECT_FALSE(none.createDom());
}
