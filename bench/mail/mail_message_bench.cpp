// Composing and writing a message with a text part, 50 KB of HTML, two attachments and
// three embedded images: the editable message next to GMime building the same tree.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <string>
#include "mail/message.h"
#include "mime/capabilities.h"
#include "mime/filter/sinks.h"

using namespace Tavolen;

namespace {

// Each benchmark builds its whole message anew in every iteration and serializes it to memory, so
// both composing and encoding are timed. The input comes from a single fixture that is created on
// first use, before either timed loop starts, and is only read afterwards. Throughput is computed
// from the encoded size of the last iteration, not from the size of the input.
struct Content {
    std::string text;
    std::string html;
    std::string attachments[2];
    std::string images[3];
    Content() {
        text = "Hello,\r\nthis is the plain version of the newsletter.\r\n";
        html = "<html><head><title>News</title></head><body>";
        for (int i = 0; i < 3; ++i) html += "<img src=\"image" + std::to_string(i) + ".png\">";
        // The size is tested before a paragraph is added, so the HTML ends slightly above 51200
        // bytes. The literal is split after \x9f because a hex escape takes all hex digits that
        // follow, and the "e" would become part of it.
        while (html.size() < 50 * 1024)
            html += "<p class=\"item\">Gr\xc3\xbc\xc3\x9f" "e and a paragraph of newsletter text, "
                    "<a href=\"https://example.org/x\">a link</a>.</p>\n";
        html += "</body></html>";
        for (int i = 0; i < 2; ++i) attachments[i] = std::string(20 * 1024, char('a' + i));
        for (int i = 0; i < 3; ++i) {
            // The length is given explicitly, so exactly the eight bytes of the PNG signature are
            // taken. What follows is filler, not image data.
            images[i] = std::string("\x89PNG\r\n\x1a\n", 8);
            // 31 is odd, so the pattern runs through all 256 byte values before it repeats, 16
            // times in 4096 bytes. The index shifts the start: image 1 begins with 1, 32, 63, so
            // the three images differ.
            for (int j = 0; j < 4096; ++j) images[i] += char((j * 31 + i) & 0xff);
        }
    }
};

Content const& content() {
    static Content c;
    return c;
}

void Ours(benchmark::State& state) {
    auto const& c = content();
    // Declared outside the loop because its size is needed after the last iteration.
    std::string out;
    for (auto _ : state) {
        Mail::Message message;
        message.text(c.text.data(), c.text.size(), false);
        message.html(c.html.data(), c.html.size(), false);
        message.attach("one.pdf", c.attachments[0].data(), c.attachments[0].size(), "application/pdf");
        message.attach("two.pdf", c.attachments[1].data(), c.attachments[1].size(), "application/pdf");
        for (int i = 0; i < 3; ++i) {
            // The name equals the src written by the fixture, image0.png to image2.png, while the
            // content ids run from 1 to 3.
            std::string name = "image" + std::to_string(i) + ".png";
            message.embed(Mime::ContentID(std::uint64_t(i + 1)), name.c_str(), c.images[i].data(),
                          c.images[i].size(), "image/png");
        }
        // Called for its effect, the result is dropped. It has to come before encode(), which
        // works on the tree that mime() returns.
        message.html(); // writes the changed tree back
        out.clear();
        Filter::String sink(&out);
        message.mime()->encode(&sink, Mime::Capabilities::standard(), true);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

// Returns a part whose reference belongs to the caller. The memory stream copies the data, and
// wrapper and part each take their own reference to what they are given, so the local ones can be
// dropped here. DEFAULT on the wrapper says that the bytes are not encoded yet; BASE64 on the part
// makes GMime encode them when the message is written.
GMimePart* gmimePart(char const* type, char const* subtype, std::string const& data) {
    GMimePart* part = g_mime_part_new_with_type(type, subtype);
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(data.data(), data.size());
    GMimeDataWrapper* wrapper = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
    g_mime_part_set_content(part, wrapper);
    g_object_unref(wrapper);
    g_object_unref(stream);
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    return part;
}

void Gmime(benchmark::State& state) {
    // g_mime_init() returns nothing, so the comma operator supplies the value. As a static
    // initializer it runs once, although the library may call this function several times to find
    // the iteration count.
    static bool initialised = (g_mime_init(), true);
    (void)initialised;
    auto const& c = content();
    std::size_t written = 0;
    for (auto _ : state) {
        GMimeMessage* message = g_mime_message_new(TRUE);
        GMimeTextPart* text = g_mime_text_part_new_with_subtype("plain");
        g_mime_text_part_set_text(text, c.text.c_str());
        GMimeTextPart* html = g_mime_text_part_new_with_subtype("html");
        g_mime_text_part_set_text(html, c.html.c_str());
        GMimeMultipart* alternative = g_mime_multipart_new_with_subtype("alternative");
        g_mime_multipart_add(alternative, GMIME_OBJECT(text));
        g_mime_multipart_add(alternative, GMIME_OBJECT(html));
        // The related part has the text alternatives first, as its root, and the images after
        // them. The mixed part built below wraps all of this and adds the attachments.
        GMimeMultipart* related = g_mime_multipart_new_with_subtype("related");
        g_mime_multipart_add(related, GMIME_OBJECT(alternative));
        for (int i = 0; i < 3; ++i) {
            GMimePart* image = gmimePart("image", "png", c.images[i]);
            std::string name = "image" + std::to_string(i) + ".png";
            g_mime_part_set_filename(image, name.c_str());
            g_mime_object_set_disposition(GMIME_OBJECT(image), "inline");
            g_mime_object_set_content_id(GMIME_OBJECT(image), ("id" + std::to_string(i) + "@example").c_str());
            g_mime_multipart_add(related, GMIME_OBJECT(image));
            // g_mime_multipart_add() took its own reference, so the image lives on in the tree.
            g_object_unref(image);
        }
        GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
        g_mime_multipart_add(mixed, GMIME_OBJECT(related));
        for (int i = 0; i < 2; ++i) {
            GMimePart* attachment = gmimePart("application", "pdf", c.attachments[i]);
            g_mime_part_set_filename(attachment, i == 0 ? "one.pdf" : "two.pdf");
            g_mime_multipart_add(mixed, GMIME_OBJECT(attachment));
            g_object_unref(attachment);
        }
        g_mime_message_set_mime_part(message, GMIME_OBJECT(mixed));
        GMimeStream* sink = g_mime_stream_mem_new();
        written = std::size_t(g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, sink));
        benchmark::DoNotOptimize(written);
        // Drops the references held by this function. The containers hold their own on their
        // children, so the tree goes away with the last of them; a missing line here would leak a
        // message in each iteration.
        g_object_unref(sink);
        g_object_unref(mixed);
        g_object_unref(related);
        g_object_unref(alternative);
        g_object_unref(text);
        g_object_unref(html);
        g_object_unref(message);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(written));
}

} // namespace

BENCHMARK(Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(Gmime)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
