// The final object of a 50 KB HTML newsletter: the editable message composing text and
// HTML, inlining the CSS of its style element, signing with one 2048-bit DKIM key in
// object() and writing the result for a 7-bit hop, next to GMime building and writing
// the same two-part message plus one plain RSA signature over the written bytes. The
// run without inlining shows what the CSS work costs.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <string>
#include "mail/message.h"
#include "mime/capabilities.h"
#include "mime/filter/sinks.h"
#include "mime/header.h"
#include "openssl/crypto/signature.h"

using namespace Tavolen;

namespace {

// Measures the way from plain text and HTML to a signed message in memory, with a second run that
// builds the message with GMime and signs the written bytes separately. The content and the RSA
// key are created on first use and shared by both runs, so key generation stays out of the timed
// loops. Every iteration starts with an empty message and throughput counts the encoded output.
// The style rules in the content match its repeated paragraphs and links, which gives the inlining
// step work in proportion to the size.
struct Content {
    std::string text;
    std::string html;
    Content() {
        text = "Hello,\r\nthis is the plain version of the newsletter.\r\n";
        html = "<html><head><title>News</title><style>p.item { color: #333; margin: 0 0 8px 0 }"
               " a { color: #06c; text-decoration: none } .lead { font-size: 18px }</style></head><body>"
               "<p class=\"lead\">This month</p>";
        // Each round adds one element for the p.item rule and one for the a rule; .lead matches
        // only the first paragraph.
        while (html.size() < 50 * 1024)
            html += "<p class=\"item\">Gr\xc3\xbc\xc3\x9f" "e and a paragraph of newsletter text, "
                    "<a href=\"https://example.org/x\">a link</a>.</p>\n";
        html += "</body></html>";
    }
};

Content const& content() {
    static Content c;
    return c;
}

// Generated on the first call and never deleted, so the reference stays valid until the process
// ends, whatever the order of static destruction.
OpenSSL::PrivateKey const& rsa() {
    static OpenSSL::PrivateKey const* key = new OpenSSL::PrivateKey(2048);
    return *key;
}

void OursObject(benchmark::State& state) {
    auto const& c = content();
    // reading and checking a key costs more than a signature: done once, copies share it
    Mime::DkimKey const key(Dns::Hostname("example.test", false), "bench", rsa().pem().c_str(), nullptr, false);
    std::string out;
    for (auto _ : state) {
        Mail::Message message;
        // The fields are set before object() signs: DKIM requires From to be among the signed
        // fields.
        message.mime()->header().set("From", "News <news@example.test>");
        message.mime()->header().set("To", "reader@example.test");
        message.mime()->header().set("Subject", "Newsletter");
        message.text(c.text.data(), c.text.size(), false);
        message.html(c.html.data(), c.html.size(), false);
        // With argument 0 the condition stops at its first half and inlinize() is not called. With
        // 1 a failure marks the run as failed.
        if (state.range(0) && !message.inlinize()) state.SkipWithError("inlinize");
        // The message is new in each iteration and needs the key again, so it gets a copy and the
        // original stays usable.
        message.addDkimKey(Mail::ExtDkimKey(Mime::DkimKey(key), {}, 0, 0, false, Mime::Canonicalization()));
        message.fix(Mime::Capabilities::standard());
        Mime::Object* object = message.object();
        // Keeps a run from reporting the speed of a message that went out unsigned.
        if (!object->header().contains("dkim-signature")) state.SkipWithError("not signed");
        out.clear();
        Filter::String sink(&out);
        object->encode(&sink, Mime::Capabilities::standard(), true);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

void GmimeAndRsa(benchmark::State& state) {
    static bool initialised = (g_mime_init(), true);
    (void)initialised;
    auto const& c = content();
    std::size_t written = 0;
    for (auto _ : state) {
        GMimeMessage* message = g_mime_message_new(TRUE);
        g_mime_message_add_mailbox(message, GMIME_ADDRESS_TYPE_FROM, "News", "news@example.test");
        // Without a display name only the bare address is written.
        g_mime_message_add_mailbox(message, GMIME_ADDRESS_TYPE_TO, nullptr, "reader@example.test");
        // With no charset given, GMime chooses one for the subject itself.
        g_mime_message_set_subject(message, "Newsletter", nullptr);
        GMimeTextPart* text = g_mime_text_part_new_with_subtype("plain");
        g_mime_text_part_set_text(text, c.text.c_str());
        GMimeTextPart* html = g_mime_text_part_new_with_subtype("html");
        g_mime_text_part_set_text(html, c.html.c_str());
        GMimeMultipart* alternative = g_mime_multipart_new_with_subtype("alternative");
        g_mime_multipart_add(alternative, GMIME_OBJECT(text));
        g_mime_multipart_add(alternative, GMIME_OBJECT(html));
        g_mime_message_set_mime_part(message, GMIME_OBJECT(alternative));
        GMimeStream* sink = g_mime_stream_mem_new();
        written = std::size_t(g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, sink));
        // The array still belongs to the stream, so the signature has to be made before sink is
        // released.
        GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink));
        OpenSSL::Signature signature(rsa(), bytes->data, bytes->len, "sha256");
        benchmark::DoNotOptimize(signature.signature().data());
        g_object_unref(sink);
        // The message holds its own reference to the alternative part, and that part to its two
        // children; these calls give up only the local ones.
        g_object_unref(alternative);
        g_object_unref(text);
        g_object_unref(html);
        g_object_unref(message);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(written));
}

} // namespace

// Argument 1 runs with inlining and 0 without; their difference is the cost of that step.
BENCHMARK(OursObject)->ArgNames({"inlinize"})->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(GmimeAndRsa)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
