// Report recognition over whole received messages: a plain 20 KB message, a 20 KB
// delivery status notification and a message with a zipped DMARC aggregate report
// (packed by Python's zipfile at start-up), next to GMime parsing the same messages.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <cstdio>
#include <string>
#include "mail/report.h"

namespace {

// The negative case, at index 0 of message(): an ordinary text message for which Ours expects
// process() to return false.
std::string plain() {
    std::string t = "From: Sender <sender@example.org>\r\nTo: someone@example.net\r\nSubject: news\r\n"
                    "Date: Thu, 01 Jan 2026 10:00:00 +0000\r\nMessage-ID: <plain@example.org>\r\n"
                    "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n";
    while (t.size() < 20480) t += "Plain words of an ordinary message, nothing to recognise in them at all.\r\n";
    return t;
}

// The message at index 1. It is a multipart/report with an explanation, a status part and the
// returned message, padded to similar proportions as a real bounce with a long text.
std::string dsn() {
    std::string t = "From: Mail Delivery System <MAILER-DAEMON@mx.example.org>\r\nTo: bounces@example.org\r\n"
                    "Subject: Undelivered Mail Returned to Sender\r\nMessage-ID: <dsn@mx.example.org>\r\n"
                    "Received: from mx.example.org by in.example.org with ESMTP\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/report; report-type=delivery-status; boundary=\"=_r\"\r\n\r\n"
                    "--=_r\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n";
    while (t.size() < 12000) t += "This is the mail system at host mx.example.org. The message was not delivered.\r\n";
    t += "--=_r\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx.example.org\r\n\r\n";
    // One group per recipient, each ending in the empty line that separates it from the next.
    for (char const* who : {"one", "two", "three"})
        t += std::string("Final-Recipient: rfc822; ") + who + "@example.net\r\nAction: failed\r\nStatus: 5.1.1\r\n"
             "Diagnostic-Code: smtp; 550 5.1.1 user unknown\r\n\r\n";
    t += "--=_r\r\nContent-Type: message/rfc822\r\n\r\nFrom: Sender <bounces@example.org>\r\nSubject: Hello\r\n\r\n";
    while (t.size() < 20400) t += "The original body of the message, line after line of it.\r\n";
    return t + "--=_r--\r\n";
}

// Builds the report as XML, stores it in a temporary file and lets a Python script turn it into a
// complete message, which is read from the script's output. The result is empty if the temporary
// file cannot be created or the command cannot be started.
std::string zippedDmarc() {
    std::string xml = "<feedback><report_metadata><org_name>r</org_name><date_range><begin>1</begin><end>2</end>"
                      "</date_range></report_metadata><policy_published><domain>example.org</domain><p>none</p>"
                      "</policy_published>";
    for (int i = 0; i < 20; ++i)
        xml += "<record><row><source_ip>192.0.2." + std::to_string(i) +
               "</source_ip><count>3</count><policy_evaluated><disposition>none</disposition><dkim>pass</dkim>"
               "<spf>fail</spf></policy_evaluated></row><identifiers><header_from>example.org</header_from>"
               "</identifiers><auth_results><dkim><domain>example.org</domain><result>pass</result></dkim>"
               "<spf><domain>example.org</domain><result>fail</result></spf></auth_results></record>";
    xml += "</feedback>";
    // mkstemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/reportbenchXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    // The stream takes over the descriptor, so fclose closes both. It also flushes the data, which
    // must be on file before the command below reads it.
    if (FILE* file = fdopen(fd, "w")) {
        fwrite(xml.data(), 1, xml.size(), file);
        fclose(file);
    }
    std::string command = std::string("/usr/bin/python3 ") + POSTVANE_SOURCE_DIR +
                          "/tests/mail/dmarc_attach.py zip 'r.example!example.org!1!2.zip' application/zip "
                          "--entry='r.example!example.org!1!2.xml' < " + path;
    std::string out;
    // Appends by the count that fread returns, so zero bytes in the output would not cut the
    // message short. pclose waits for the script to end.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    // The script has this file as its standard input, so it is removed only after the command is
    // done.
    std::remove(path);
    return out;
}

// All three messages are built together on the first call, so Python runs even if just the plain
// case is selected. The index must be 0, 1 or 2.
std::string const& message(int which) {
    static std::string const messages[] = {plain(), dsn(), zippedDmarc()};
    return messages[which];
}

void Ours(benchmark::State& state) {
    auto const& text = message(int(state.range(0)));
    // Index 0 is the plain message and must not be recognised; indexes 1 and 2 must be.
    bool expected = state.range(0) != 0;
    for (auto _ : state) {
        // Object and report are made anew each time, so parsing is timed together with
        // recognition. The report is given a pointer to the object and is therefore declared after
        // it, which destroys it first.
        Tavolen::Mime::Object object(text.data(), text.size());
        Tavolen::Mail::Report report(&object);
        // A wrong answer fails the benchmark instead of giving a speed for work that was not done
        // properly.
        if (report.process() != expected) state.SkipWithError("unexpected answer");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(Ours)->Arg(0)->Arg(1)->Arg(2)->ArgName("plain/dsn/dmarc");

// Parses the same three messages without any recognition, so it shows the cost of parsing alone as
// a reference for Ours.
void GMime(benchmark::State& state) {
    // Initialises the library once, although the function is called for three arguments and
    // possibly several times for each.
    static bool initialised = (g_mime_init(), true);
    (void)initialised;
    auto const& text = message(int(state.range(0)));
    for (auto _ : state) {
        GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
        // Fetching the top part uses the parse result, so that the work is kept. The part belongs
        // to the message and is not released separately.
        benchmark::DoNotOptimize(g_mime_message_get_mime_part(parsed));
        g_object_unref(parsed);
        g_object_unref(parser);
        g_object_unref(stream);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(GMime)->Arg(0)->Arg(1)->Arg(2)->ArgName("plain/dsn/dmarc");

} // namespace

BENCHMARK_MAIN();
