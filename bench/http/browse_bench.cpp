// 20 KB downloads per second from nginx on loopback with keep-alive, plain and TLS:
// our client (one loop, eight connections to the host) next to libcurl's multi
// interface (eight transfers at a time, its connection cache) fetching the same URLs in
// the same run. Needs nginx and the openssl command; a missing one skips.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include "../../tests/network/daemon.h"
#include "base/event/loop.h"
#include "dns/core/context.h"
#include "dns/core/loop.h"
#include "http/client/connection.h"
#include "http/client/context.h"
#include "http/client/handler.h"
#include "http/client/url.h"

using namespace Tavolen;

namespace {

// Downloads one small file 2000 times per iteration from a single nginx, once with our client and
// once with libcurl, over http or https as the argument says. The first call of server() writes
// the files and the configuration and starts nginx, which both benchmarks then share. Our side
// issues all its connects up front and runs the loop until Counter has seen an outcome for each.
// The libcurl side keeps eight handles busy and adds each one again as it finishes. Failed
// downloads count towards the 2000 too, so a run ends, and the error is reported after the timed
// loop.
constexpr int parallel = 8;
constexpr int downloads = 2000;
// Has to equal the 20480 bytes that Server writes to its file, because BM_Ours checks the received
// bytes against it.
constexpr size_t fileSize = 20 * 1024;

// nginx with one worker serving /20k plainly and with TLS for localhost
class Server {
public:
    Server() {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char directory[] = "/tmp/browse-bench-XXXXXX";
        if (!mkdtemp(directory)) throw std::runtime_error("no temporary directory");
        dir = directory;
        std::string certs = dir + "/certs";
        std::string script = std::string(POSTVANE_SOURCE_DIR) + "/tests/fixtures/tlscerts.sh";
        if (std::system(("bash '" + script + "' start '" + certs + "' >/dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("no certificates");
        std::system(("mkdir -p '" + dir + "/html' && head -c 20480 /dev/zero | tr '\\0' x >'" + dir + "/html/20k'")
                        .c_str());
        plain = Daemon::freePort();
        tls = Daemon::freePort();
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before nginx reads it. As root, nginx would give its worker another user, who
        // cannot enter a directory made by mkdtemp, hence "user root". The high keepalive_requests
        // stops nginx from closing connections during a run.
        std::ofstream(dir + "/nginx.conf")
            << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\npid " << dir
            << "/nginx.pid;\nerror_log " << dir << "/error.log;\nevents { worker_connections 1024; }\n"
            << "http {\n  access_log off;\n  keepalive_requests 1000000;\n"
            << "  server {\n    listen 127.0.0.1:" << plain << ";\n    root " << dir << "/html;\n  }\n"
            << "  server {\n    listen 127.0.0.1:" << tls << " ssl;\n    ssl_certificate " << certs
            << "/server-chain.crt;\n    ssl_certificate_key " << certs << "/server.key;\n    root " << dir
            << "/html;\n  }\n}\n";
        ca = certs + "/ca.crt";
        std::ofstream(dir + "/hosts") << "127.0.0.1 localhost\n";
        // "daemon off" keeps nginx in the foreground, so the process started here is the server
        // itself and not a parent that exits at once.
        process = std::make_unique<Daemon::Process>(std::vector<std::string>{
            "nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log", "-g", "daemon off;"});
        if (!process->waitPort(plain) || !process->waitPort(tls)) throw std::runtime_error("nginx did not start");
    }
    ~Server() {
        // The process is let go before the directory with its configuration and logs is removed.
        process.reset();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string url(bool secure) const {
        return std::string(secure ? "https" : "http") + "://localhost:" + std::to_string(secure ? tls : plain) +
               "/20k";
    }

    std::string dir, ca;
    uint16_t plain = 0, tls = 0;
    std::unique_ptr<Daemon::Process> process;
};

// Built on the first call and destroyed at program exit. Callers check that nginx is installed
// before they come here.
Server& server() {
    static Server instance;
    return instance;
}

// counts the downloads of one run and ends the loop after the last
class Counter : public Browse::Handler {
public:
    Counter(Event::Loop& loop, int expected) : loop_(loop), left_(expected) {}
    void onFailed(char const*) override { done(false); }
    void onExpired(Browse::Connection*) override { done(false); }
    // The request is written only once a connection is ready; the empty line ends its header.
    void onAvailable(Browse::Connection* connection) override {
        connection->request("GET", "/20k", 4);
        connection->emptyline();
    }
    void onHeader(Browse::Connection*, Browse::Header const&) override {}
    void onReceived(Browse::Connection*, char const*, size_t size) override { bytes += size; }
    void onCompleted(Browse::Connection*) override { done(true); }
    void onLost(Browse::Connection*) override { done(false); }

    size_t bytes = 0;
    int failures = 0;

private:
    // Every outcome lowers left_, failures included; otherwise one lost connection would leave the
    // loop running for ever. With 1999 completed and one lost, failures is 1 and the loop stops.
    void done(bool success) {
        if (!success) ++failures;
        if (--left_ == 0) loop_.stop();
    }
    Event::Loop& loop_;
    int left_;
};

void BM_Ours(benchmark::State& state) {
    bool secure = state.range(0) != 0;
    if (std::system("command -v nginx >/dev/null") != 0) return state.SkipWithError("nginx is not installed");
    Server& nginx = server();
    Event::ThreadLoop loop;
    DNS::LibEv libev(loop.loop(), false);
    // The resolver gets the hosts file written by Server, which maps localhost to 127.0.0.1.
    DNS::Context resolver(&libev, nullptr, (nginx.dir + "/hosts").c_str());
    Browse::Context context(&loop, DNS::Ip("0.0.0.0"), resolver, nullptr, nginx.ca.c_str());
    context.hostLimit = parallel;
    context.timeout = 60;
    Browse::Url url(nginx.url(secure));
    size_t bytes = 0;
    int failures = 0;
    for (auto _ : state) {
        // The counter is new for each iteration, while the context stays outside the loop and can
        // keep its connections.
        Counter counter(loop, downloads);
        for (int i = 0; i < downloads; ++i) context.connect(url, &counter);
        loop.run();
        bytes += counter.bytes;
        failures += counter.failures;
    }
    if (failures) state.SkipWithError("downloads failed");
    // The sum must match exactly: three iterations make 3 * 2000 * 20480 = 122880000 bytes.
    if (bytes != size_t(state.iterations()) * downloads * fileSize) state.SkipWithError("short downloads");
    state.SetItemsProcessed(state.iterations() * downloads);
    state.SetBytesProcessed(int64_t(bytes));
}

size_t sink(char*, size_t size, size_t count, void* user) {
    *static_cast<size_t*>(user) += size * count;
    // libcurl aborts the transfer if the callback returns anything but the full size.
    return size * count;
}

void BM_Curl(benchmark::State& state) {
    bool secure = state.range(0) != 0;
    if (std::system("command -v nginx >/dev/null") != 0) return state.SkipWithError("nginx is not installed");
    Server& nginx = server();
    std::string url = nginx.url(secure);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, long(parallel));
    CURL* handles[parallel];
    size_t bytes = 0;
    for (auto& handle : handles) {
        handle = curl_easy_init();
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_CAINFO, nginx.ca.c_str());
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, sink);
        // All handles add to the same sum without a lock, as they run on this one thread.
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &bytes);
    }
    int failures = 0;
    for (auto _ : state) {
        int started = 0, finished = 0;
        for (auto& handle : handles) {
            curl_multi_add_handle(multi, handle);
            ++started;
        }
        while (finished < downloads) {
            int running = 0;
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg != CURLMSG_DONE) continue;
                if (message->data.result != CURLE_OK) ++failures;
                ++finished;
                // Taken before the removal, because the message is no longer valid once its handle
                // has left the multi handle.
                CURL* handle = message->easy_handle;
                curl_multi_remove_handle(multi, handle);
                // After 2000 starts a finished handle stays out. All eight are therefore out when
                // the iteration ends, and the next one can add them again.
                if (started < downloads) {
                    curl_multi_add_handle(multi, handle);
                    ++started;
                }
            }
            // Sleeps until a socket is active, for at most 100 ms, and is left out after the last
            // download so that no idle wait is timed.
            if (finished < downloads) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
    }
    for (auto& handle : handles) curl_easy_cleanup(handle);
    curl_multi_cleanup(multi);
    if (failures) state.SkipWithError("downloads failed");
    state.SetItemsProcessed(state.iterations() * downloads);
    state.SetBytesProcessed(int64_t(bytes));
}

} // namespace

// Real time, because nginx works in another process and its share would not show in this one's CPU
// time.
BENCHMARK(BM_Ours)->Arg(0)->Arg(1)->ArgName("tls")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Curl)->Arg(0)->Arg(1)->ArgName("tls")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
