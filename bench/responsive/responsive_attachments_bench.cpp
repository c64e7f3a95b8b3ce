// A responsive message with ten 1 MB attachments per recipient: personalise, build the
// message (the bytes copied once into it) and encode it as Base64, next to Python's email
// package building and serialising a message with the same files in the same run. The
// documents decode their Base64 once, when read; that is measured on its own.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include <unistd.h>
#include "base/json/value.h"
#include "openssl/crypto/base64.h"
#include "responsive/document/document.h"
#include "responsive/output/mime.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

constexpr int files = 10;
// 1048576 bytes, so the ten files hold 10 MiB before encoding.
constexpr std::size_t fileSize = 1u << 20;

// nothing to fetch: every answer comes at once
class Local : public Resources {
public:
    // Calls back before returning, so no event loop is needed and a MIME object gets its answers
    // while it is still asking.
    void get(char const*, ResourceCallback const& callback) override { callback(nullptr); }
};

// Produces the attachment bytes once. The fixed seed gives the same bytes in every run, and both
// the documents and the files for Python are made from them.
std::vector<std::string> const& contents() {
    static std::vector<std::string> const list = [] {
        std::vector<std::string> result;
        std::mt19937 random(7);
        for (int i = 0; i < files; ++i) {
            std::string bytes(fileSize, '\0');
            // Keeps the low 8 bits of each number, so all byte values can occur, including zero;
            // code that handles the contents must go by length.
            for (auto& c : bytes) c = char(random());
            result.push_back(std::move(bytes));
        }
        return result;
    }();
    return list;
}

// Builds the document that both benchmarks of this library read. The placeholders in subject,
// recipient, text and content are filled from data().
JSON::Value source() {
    JSON::Value document = JSON::Parsed(R"({"version":28,"subject":"Files for {$first}","from":"shop@example.com",)"
                                        R"("to":"{$email}","text":"Dear {$first}, your files.",)"
                                        R"("content":{"blocks":[{"type":"text","content":"Your files, {$first}"}]}})")
                                .value();
    JSON::Value attachments(fjson_type_array);
    for (int i = 0; i < files; ++i) {
        JSON::Value entry(fjson_type_object);
        std::string const& bytes = contents()[std::size_t(i)];
        // Base64 turns 3 bytes into 4 characters, so each entry carries about 1.4 million
        // characters that have to be decoded when the document is read.
        entry.set("data", JSON::Value(OpenSSL::Base64::encode(bytes)));
        // The name holds a placeholder as well, so it differs per reader; the Python script forms
        // its names the same way, such as file-0-Reader0.bin.
        entry.set("name", JSON::Value("file-" + std::to_string(i) + "-{$first}.bin"));
        entry.set("type", JSON::Value("application/octet-stream"));
        attachments.append(entry);
    }
    document.set("attachments", attachments);
    return document;
}

std::string data(int i) {
    return R"({"first":"Reader)" + std::to_string(i) + R"(","email":"r)" + std::to_string(i) + R"(@example.org"})";
}

void BM_ReadDocumentDecodingAttachments(benchmark::State& state) {
    // Built outside the loop, so encoding the attachments is not part of the measured time.
    JSON::Value json = source();
    for (auto _ : state) {
        Document document(json);
        benchmark::DoNotOptimize(document.count());
    }
    // Counts the decoded bytes, 10 MiB per iteration, not the longer Base64 text.
    state.SetBytesProcessed(int64_t(state.iterations()) * files * int64_t(fileSize));
}
BENCHMARK(BM_ReadDocumentDecodingAttachments)->Unit(benchmark::kMillisecond);

void BM_MessageWithTenAttachments(benchmark::State& state) {
    // The document is read once here, so decoding the attachments is left out of the time per
    // message.
    Document document(source());
    Local resources;
    std::size_t bytes = 0;
    int i = 0;
    for (auto _ : state) {
        // A new number each time makes every message a different reader's, so no result can be
        // reused from the previous one.
        auto personal = document.personalize(JSON::Parsed(data(i++).c_str()).value());
        // The completion callback is empty because the result is taken right below. That works
        // because Local answers every request immediately.
        MIME mime(&resources, *personal, 0, [](MIME*, Errors const&) {});
        // Sums the size of the finished messages. The reported bytes per second are therefore
        // encoded output, not attachment bytes as in the reading benchmark.
        bytes += mime.object()->str(false).size();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_MessageWithTenAttachments)->Unit(benchmark::kMillisecond);

// the same message in Python's email package, timed inside one interpreter run
void BM_PythonEmailPackage(benchmark::State& state) {
    char dir[] = "/tmp/pvbenchXXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    std::vector<std::string> names;
    for (int i = 0; i < files; ++i) {
        names.push_back(std::string(dir) + "/file-" + std::to_string(i) + ".bin");
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before Python opens it.
        std::ofstream(names.back(), std::ios::binary) << contents()[std::size_t(i)];
    }
    // The files are read before the clock starts, and the time is averaged over 5 messages, so
    // neither interpreter start-up nor file reading is included. The script prints the seconds per
    // message.
    std::string script =
        "import sys,time\n"
        "from email.message import EmailMessage\n"
        "from email.policy import SMTP\n"
        "files=[open(n,'rb').read() for n in sys.argv[1:]]\n"
        "n=5; start=time.perf_counter()\n"
        "for i in range(n):\n"
        "    m=EmailMessage(policy=SMTP)\n"
        "    m['Subject']='Files for Reader%d'%i; m['From']='shop@example.com'; m['To']='r%d@example.org'%i\n"
        "    m.set_content('Dear Reader%d, your files.'%i)\n"
        "    m.add_alternative('<p>Your files, Reader%d</p>'%i, subtype='html')\n"
        "    for k,b in enumerate(files):\n"
        "        m.add_attachment(b, maintype='application', subtype='octet-stream',\n"
        "                         filename='file-%d-Reader%d.bin'%(k,i))\n"
        "    m.as_bytes()\n"
        "print((time.perf_counter()-start)/n)\n";
    std::string file = std::string(dir) + "/bench.py";
    std::ofstream(file) << script;
    std::string command = "/usr/bin/python3 " + file;
    for (auto const& name : names) command += " " + name;
    double seconds = 0;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        // Without a readable number the time is set to 0, which leads to the error below.
        if (fscanf(pipe, "%lf", &seconds) != 1) seconds = 0;
        pclose(pipe);
    }
    // Cleaning up comes before the check, so nothing is left behind when Python fails. The files
    // go first because rmdir needs an empty directory.
    for (auto const& name : names) std::remove(name.c_str());
    std::remove(file.c_str());
    rmdir(dir);
    if (seconds <= 0) {
        state.SkipWithError("python3 did not run");
        return;
    }
    // The script has run once, and each iteration reports the average it measured.
    for (auto _ : state) state.SetIterationTime(seconds);
    state.SetItemsProcessed(state.iterations());
}
// The fixed count keeps the library from calling the function repeatedly to find one, since each
// call would write the files and start Python again.
BENCHMARK(BM_PythonEmailPackage)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
