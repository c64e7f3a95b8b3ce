// Reading a 20 KB multipart/report delivery status notification with three recipients:
// parse, extract the delivery-status part and read every field, next to GMime parsing
// the same message and walking to the same part.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <string>
#include "mail/deliverystatus.h"
#include "mime/fields.h"

namespace {

// Builds the message on the first call and returns the same text from then on, so both benchmarks
// read identical bytes and building them is not measured. The reference stays valid until the
// program ends.
std::string const& dsn() {
    static std::string const text = [] {
        std::string t =
            "From: Mail Delivery System <MAILER-DAEMON@mx.example.org>\r\nTo: bounces@example.org\r\n"
            "Subject: Undelivered Mail Returned to Sender\r\nDate: Thu, 01 Jan 2026 10:00:00 +0000\r\n"
            "Message-ID: <dsn-1@mx.example.org>\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/report; report-type=delivery-status; boundary=\"=_r\"\r\n\r\n"
            "--=_r\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n";
        while (t.size() < 12000) t += "This is the mail system at host mx.example.org. The message was not delivered.\r\n";
        // By now the text part has grown past 12000 bytes, so a parser has to scan that much
        // before it meets the boundary of the status part. The empty line at the end closes the
        // per-message fields.
        t += "--=_r\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx.example.org\r\n"
             "Original-Envelope-Id: env-1\r\nArrival-Date: Thu, 01 Jan 2026 09:59:00 +0000\r\n\r\n";
        // Adds one group of fields per recipient, each closed by an empty line, which is what
        // separates recipients. Diagnostic-Code continues on a second line that starts with a
        // space, so reading it includes unfolding.
        for (char const* who : {"one", "two", "three"})
            t += std::string("Final-Recipient: rfc822; ") + who + "@example.net\r\nOriginal-Recipient: rfc822;" + who +
                 "@example.net\r\nAction: failed\r\nStatus: 5.1.1\r\nRemote-MTA: dns; mx.example.net\r\n"
                 "Diagnostic-Code: smtp; 550 5.1.1 <" + who + "@example.net>: Recipient address rejected:\r\n"
                 " User unknown in virtual mailbox table\r\n\r\n";
        // The third part holds the returned message, filled up until the whole text reaches 20400
        // bytes.
        t += "--=_r\r\nContent-Type: message/rfc822\r\n\r\nFrom: Sender <bounces@example.org>\r\n"
             "To: one@example.net\r\nSubject: Hello\r\n\r\n";
        while (t.size() < 20400) t += "The original body of the message, line after line of it.\r\n";
        t += "--=_r--\r\n";
        return t;
    }();
    return text;
}

using Tavolen::Mail::DeliveryRecipient;
using Tavolen::Mail::DeliveryStatus;

void Ours(benchmark::State& state) {
    auto const& text = dsn();
    for (auto _ : state) {
        // Created inside the loop, so every iteration pays for a complete parse instead of reusing
        // parsed parts.
        Tavolen::Mime::Object message(text.data(), text.size());
        std::size_t total = 0;
        for (auto const& part : message.body().list()) {
            // The type is parsed from the header value and compared as a whole; the text part and
            // the returned message are passed over.
            auto const& value = part->header().get("content-type");
            if (!Tavolen::Mime::ContentType(value.data(), value.size(), true).type().equals("message/delivery-status"))
                continue;
            Tavolen::Mail::NormalDeliveryStatus status(part.get());
            DeliveryStatus const& s = status;
            // Adding up the sizes forces every field to be read. The text has no DSN-Gateway or
            // Received-From-MTA, so looking up absent fields is timed as well.
            total += s.originalEnvelopeID().size() + s.reportingMta().size() + s.dsnGateway().size() +
                     s.receivedFromMta().size() + s.arrivalDate().size();
            for (std::size_t i = 0; i < s.recipients(); ++i) {
                DeliveryRecipient const& r = s.recipient(i);
                total += r.originalRecipient().size() + r.finalRecipient().size() + r.action().size() +
                         r.status().size() + r.remoteMta().size() + r.diagnosticCode().size() +
                         r.lastAttemptDate().size() + r.finalLogID().size() + r.willRetryUntil().size();
            }
        }
        // Makes the sum count as used; otherwise the compiler could drop reads whose result goes
        // nowhere.
        benchmark::DoNotOptimize(total);
    }
    // Counts the whole message, not just the status part, because all of it is parsed.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(Ours);

// Stops once the status part is found and does not read its fields, so it does less work per
// iteration than Ours.
void GMime(benchmark::State& state) {
    // The library may call this function several times while it settles on an iteration count; the
    // static makes the initialisation run once.
    static bool initialised = (g_mime_init(), true);
    (void)initialised;
    auto const& text = dsn();
    for (auto _ : state) {
        GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
        std::size_t found = 0;
        // Borrowed from the message, like the parts fetched below, so neither is released here;
        // they go away with parsed.
        GMimeObject* body = g_mime_message_get_mime_part(parsed);
        // Checked first because the multipart calls below are valid only on a multipart object.
        if (GMIME_IS_MULTIPART(body)) {
            int count = g_mime_multipart_get_count(GMIME_MULTIPART(body));
            for (int i = 0; i < count; ++i) {
                GMimeObject* part = g_mime_multipart_get_part(GMIME_MULTIPART(body), i);
                GMimeContentType* type = g_mime_object_get_content_type(part);
                if (g_mime_content_type_is_type(type, "message", "delivery-status")) ++found;
            }
        }
        benchmark::DoNotOptimize(found);
        // All three objects are created in each iteration and must be released in it, or memory
        // would grow with the iteration count.
        g_object_unref(parsed);
        g_object_unref(parser);
        g_object_unref(stream);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dsn().size()));
}
BENCHMARK(GMime);

} // namespace

BENCHMARK_MAIN();
