// A responsive message per recipient: personalise, render, build the message and encode
// it, for 10, 50 and 200 text blocks; next to Python's email package building and
// serialising a message with the same two parts (same HTML and text) in the same run.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include "base/json/value.h"
#include "responsive/document/document.h"
#include "responsive/output/mime.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

// nothing to fetch: every answer comes at once
class Local : public Resources {
public:
    // Answers before get() returns, with a null resource, so a message that asks for a picture
    // never waits on a loop or a thread.
    void get(char const*, ResourceCallback const& callback) override { callback(nullptr); }
};

// Builds the source as JSON text. The comma goes in front of every block but the first, so 0
// blocks still give a valid empty list. In the raw literals \n stays a backslash and an n, which
// the JSON parser turns into a line break. The {$first}, {$email} and {$id} fields are left for
// personalize().
Document document(int blocks) {
    std::string list;
    for (int i = 0; i < blocks; ++i) {
        if (!list.empty()) list += ",";
        list += R"({"type":"text","padding":10,"content":"Paragraph )" + std::to_string(i) +
                R"( for {$first}\nand a second line","background":{"color":"#dbe9f6"}})";
    }
    std::string source = R"({"version":28,"subject":"Hello {$first}","from":"shop@example.com","to":"{$email}",)"
                         R"("text":"Dear {$first}, your offers are waiting.","headers":{"X-Campaign":"{$id}"},)"
                         R"("content":{"blocks":[)" + list + "]}}";
    return Document(JSON::Parsed(source.c_str()).value());
}

std::string data(int i) {
    return R"({"first":"Reader )" + std::to_string(i) + R"(","email":"r)" + std::to_string(i) +
           R"(@example.org","id":"c-)" + std::to_string(i) + "\"}";
}

// The completion callback is empty because both callers read the MIME as soon as this returns.
// That relies on a Resources that answers inside get(), as Local does.
std::unique_ptr<MIME> message(Document const& doc, int i, Resources* resources) {
    auto personal = doc.personalize(JSON::Parsed(data(i).c_str()).value());
    return std::make_unique<MIME>(resources, *personal, 0, [](MIME*, Errors const&) {});
}

void BM_PersonaliseRenderMime(benchmark::State& state) {
    // Parsed once before the loop, so the timing covers the work per recipient and not the reading
    // of the source.
    Document doc = document(int(state.range(0)));
    Local resources;
    std::size_t bytes = 0;
    int i = 0;
    for (auto _ : state) {
        // A new number per iteration gives each message its own recipient. The MIME is also
        // destroyed inside the loop, so its release is part of the time.
        auto mime = message(doc, i++, &resources);
        bytes += mime->object()->str(false).size();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_PersonaliseRenderMime)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

// Python's email package with the parts of one rendered message: the time per message
// measured inside one interpreter run (start-up excluded)
void BM_PythonEmailPackage(benchmark::State& state) {
    Local resources;
    auto mime = message(document(int(state.range(0))), 0, &resources);
    // mkdtemp() writes the final name over the six X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char dir[] = "/tmp/pvbenchXXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    std::string html = std::string(dir) + "/page.html", text = std::string(dir) + "/text.txt";
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before Python opens it.
    std::ofstream(html, std::ios::binary) << mime->html();
    std::ofstream(text, std::ios::binary) << mime->text();
    // The clock starts after the imports and both file reads. The script prints one number, the
    // mean seconds per message over 300 messages.
    std::string script =
        "import sys,time\n"
        "from email.message import EmailMessage\n"
        "from email.policy import SMTP\n"
        "html=open(sys.argv[1],encoding='utf-8').read(); text=open(sys.argv[2],encoding='utf-8').read()\n"
        "n=300; start=time.perf_counter()\n"
        "for i in range(n):\n"
        "    m=EmailMessage(policy=SMTP)\n"
        "    m['Subject']='Hello Reader %d'%i; m['From']='shop@example.com'; m['To']='r%d@example.org'%i\n"
        "    m['X-Campaign']='c-%d'%i\n"
        "    m.set_content(text, cte='quoted-printable')\n"
        "    m.add_alternative(html, subtype='html', cte='quoted-printable')\n"
        "    m.as_bytes()\n"
        "print((time.perf_counter()-start)/n)\n";
    std::string file = std::string(dir) + "/bench.py";
    std::ofstream(file) << script;
    std::string command = "/usr/bin/python3 " + file + " " + html + " " + text;
    double seconds = 0;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        // Output that is not a number leaves 0, the same value as a failed popen(), so one test
        // further down covers both.
        if (fscanf(pipe, "%lf", &seconds) != 1) seconds = 0;
        pclose(pipe);
    }
    // rmdir() removes only an empty directory, so the three files go first. All of this comes
    // before the test of seconds, so the skipped case cleans up too.
    std::remove(html.c_str());
    std::remove(text.c_str());
    std::remove(file.c_str());
    rmdir(dir);
    if (seconds <= 0) {
        state.SkipWithError("python3 did not run");
        return;
    }
    // The loop does no work: each iteration reports the mean that Python measured, in seconds as
    // SetIterationTime() expects.
    for (auto _ : state) state.SetIterationTime(seconds);
    state.SetItemsProcessed(state.iterations());
}
// The count is fixed at 10 because every iteration reports the same figure, and more of them would
// add no precision.
BENCHMARK(BM_PythonEmailPackage)->Arg(10)->Arg(50)->Arg(200)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);

} // namespace
BENCHMARK_MAIN();
