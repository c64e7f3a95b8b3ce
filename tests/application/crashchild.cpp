// A process that crashes for real under the crash reporter, for the crash tests:
//   pv-crash-child SCENARIO LOGFILE POST [URL CAFILE BOUND]
// The log goes to LOGFILE through the file writer. Scenarios: segv (a thread named
// "consumer" faults while two "smtp" threads wait), runtime (an uncaught
// std::runtime_error on the main thread), int (an uncaught int), second (a thread named
// "second" aborts while the report of the main thread's fault is collected: it waits
// for the file named by CRASH_MARKER), disabled (no reporter), destroyed (the reporter
// is gone before the fault).
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include "application/crash/crashreporter.h"
#include "base/logging/global.h"
#include "base/logging/listeners.h"
#include "base/logging/options.h"
#include "base/toolbox/threadproperties.h"

namespace {

// a store to a page that allows no access: a real SIGSEGV that no sanitizer check stops
void fault() {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<int volatile*>(page) = 1;
}

void sleepForever() {
    for (;;) pause();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    std::string scenario = argv[1];
    Tavolen::Logging::Listeners listeners(Global::log, Tavolen::Logging::Options(argv[2]), nullptr);
    bool post = std::strcmp(argv[3], "1") == 0;
    Crash::Collector collector;
    if (argc > 4) collector.url = argv[4];
    if (argc > 5) collector.caFile = argv[5];
    if (argc > 6) collector.bound = static_cast<unsigned>(std::atoi(argv[6]));
    Tavolen::Toolbox::ThreadProperties().setName("main");

    std::unique_ptr<Crash::CrashReporter> reporter;
    if (scenario != "destroyed") reporter = std::make_unique<Crash::CrashReporter>(scenario != "disabled", post, collector);
    if (scenario == "destroyed") {
        Crash::CrashReporter gone(true, post, collector);
    }
    if (scenario == "segv") {
        for (int i = 0; i < 2; ++i) {
            std::thread worker(sleepForever);
            Tavolen::Toolbox::ThreadProperties(worker).setName("smtp");
            worker.detach();
        }
        std::thread consumer([] {
            Tavolen::Toolbox::ThreadProperties().setName("consumer");
            // the names of the others are set before this thread faults
            usleep(200000);
            fault();
        });
        consumer.join();
    } else if (scenario == "runtime") {
        throw std::runtime_error("message");
    } else if (scenario == "int") {
        throw 42;
    } else if (scenario == "second") {
        std::thread second([] {
            Tavolen::Toolbox::ThreadProperties().setName("second");
            char const* marker = std::getenv("CRASH_MARKER");
            struct stat info;
            while (!marker || ::stat(marker, &info) != 0) usleep(10000);
            std::abort();
        });
        second.detach();
        fault();
    } else {
        fault();
    }
    return 3;
}
