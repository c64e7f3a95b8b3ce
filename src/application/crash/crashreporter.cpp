/*
 * Catches three fatal signals, logs what can be learned about the process, posts it if asked to,
 * and lets the signal take its former course. The constructor stores the settings and then
 * installs the handler, keeping the actions it replaces. On a crash the handler puts those back,
 * sets an alarm as a time limit, gathers a CrashInfo, reports it and sends the signal again. If
 * the alarm fires first, expire() ends the process instead.
 */
#include "application/crash/crashreporter.h"
#include <cxxabi.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <typeinfo>
#include "application/crash/crashinfo.h"
#include "application/crash/crashposter.h"
#include "base/logging/global.h"
#include "dynamic/filecontents.h"

#ifndef POSTVANE_CRASH_COLLECTOR
#define POSTVANE_CRASH_COLLECTOR ""
#endif

namespace Crash {

namespace {

int const fatal[3] = {SIGSEGV, SIGABRT, SIGILL};

// shared with the handler for the life of the process
bool post = false;
// previous[i] is the action that fatal[i] had before, so both arrays must keep the same order and
// length.
struct sigaction previous[3];
// never destroyed, so that a crash during exit still finds them
Collector* collector = nullptr;
// Written by bound() and read by expire() in another signal's handler, hence the type.
volatile sig_atomic_t crashing = 0;

std::string withoutNewline(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

void restore() {
    for (int i = 0; i < 3; ++i) sigaction(fatal[i], &previous[i], nullptr);
}

// The bound ran out: the crash signal is sent again from here, under the previous
// action, or the default one when that lets the process live on. Only
// async-signal-safe calls.
void expire(int) {
    int signal = crashing;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    // The alarm interrupts the crash handler, during which the crash signal is blocked; without
    // this, raise would only leave it pending.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    raise(signal);
    // Reached only if the process outlives both raises. The status follows the shell's convention:
    // SIGSEGV, 11 on Linux, gives 139.
    _exit(128 + signal);
}

void bound(int signal, unsigned seconds) {
    // Set before the alarm is armed, since expire() needs the signal's number.
    crashing = signal;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = expire;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // A process has a single alarm, so this replaces one that is pending. With 0 seconds none is
    // armed and the report has no limit.
    alarm(seconds);
}

void report(CrashInfo const& info) {
    Tavolen::Logging::Proxy log(Global::log, Tavolen::Logging::critical);
    log << "Postvane was killed by signal " << info.signal << " in '" << info.threadname.text() << "' thread."
        << std::endl;
    log << "Exception: " << info.exception.text() << std::endl;
    log << "Backtrace: " << std::endl;
    log << info.stack() << std::endl;
    log << "Threads: " << std::endl;
    log << info.threads.text() << std::endl;
    log << "Libraries: " << std::endl;
    log << info.libraries.text() << std::endl;
    log << std::endl;
}

void handler(int signal) {
    // Comes first, so that a fault during the report does not start this handler over again.
    restore();
    bound(signal, collector ? collector->bound : 60);
    {
        CrashInfo info(signal);
        report(info);
        if (post) {
            if (!collector || collector->url.empty()) {
                Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::info)
                    << "Automatic crash report not posted: no collector configured";
            } else {
                // Whatever goes wrong with the post, the flush and the second sending of the
                // signal must still happen.
                try {
                    CrashPoster::post(info, collector->url, collector->caFile);
                } catch (...) {
                }
            }
        }
        Global::log.flush();
        // The report is done, so the limit must not cut short the previous action that runs next.
        alarm(0);
        // Returning alone would let the process live on after a signal that was merely sent to it.
        // This thread has the signal blocked until the handler returns, but another thread may
        // take it earlier.
        kill(getpid(), signal);
    }
}

} // namespace

// --- the facts

ActiveException::ActiveException() {
    if (!initialize()) return;
    try {
        // Rethrows the exception being handled to reach its text. With none, this would call
        // std::terminate, hence the check above. A std::runtime_error saying "full" gives
        // "std::runtime_error:full".
        throw;
    } catch (std::exception const& error) {
        text_ += error.what();
    } catch (...) {
        text_ += "other";
    }
}

bool ActiveException::initialize() {
    std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return false;
    char const* mangled = type->name();
    // The star is a marker that may precede a type name, not a part of the mangled form that the
    // demangler accepts.
    if (*mangled == '*') ++mangled;
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    text_ = status == 0 && demangled ? demangled : mangled;
    // The demangler allocates its result with malloc. After a failure the pointer is null, which
    // free accepts.
    std::free(demangled);
    text_ += ':';
    return true;
}

Libraries::Libraries() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        size_t blank = line.find(' ');
        // The permissions follow the first blank, as in "00400000-00452000 r-xp": the blank is at
        // 17 and the 'x' at 17 + 3 = 20. Lines too short to have that position are skipped.
        if (blank == std::string::npos || blank + 3 >= line.size() || line[blank + 3] != 'x') continue;
        text_ += line;
        text_ += '\n';
    }
}

OS::OS() {
    struct utsname name;
    if (uname(&name) != 0) return;
    text_ = std::string(name.sysname) + "; " + name.nodename + "; " + name.release + "; " + name.version + "; " +
            name.machine;
}

Hostname::Hostname() {
    // A name that is too long may be cut without a terminating zero, so the last byte is kept back
    // and set below.
    if (gethostname(buffer_, sizeof buffer_ - 1) != 0) buffer_[0] = '\0';
    buffer_[sizeof buffer_ - 1] = '\0';
}

Threadname::Threadname() {
    pid_t thread = static_cast<pid_t>(syscall(SYS_gettid));
    std::string path =
        thread == getpid() ? std::string("/proc/self/comm") : "/proc/self/task/" + std::to_string(thread) + "/comm";
    text_ = withoutNewline(Tavolen::Toolbox::FileContents(path.c_str()).str());
}

ThreadNames::ThreadNames() {
    DIR* directory = opendir("/proc/self/task/");
    if (!directory) return;
    while (struct dirent* entry = readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
        // Threads with the same name share an entry: three called "worker" end up as "worker:3" in
        // text().
        ++counts_[withoutNewline(Tavolen::Toolbox::FileContents(path.c_str()).str())];
    }
    closedir(directory);
}

std::string ThreadNames::text() const {
    std::string result;
    for (auto const& [name, count] : counts_) result += name + ":" + std::to_string(count) + "\n";
    return result;
}

std::string CrashInfo::stack() const {
    std::string result;
    for (auto const& item : backtrace) result += item.name() + " (" + item.module() + ") [" + item.line() + "]\n";
    return result;
}

// --- the reporter

Collector Collector::built() {
    Collector result;
    result.url = POSTVANE_CRASH_COLLECTOR;
    return result;
}

CrashReporter::CrashReporter(bool enabled, bool post) : CrashReporter(enabled, post, Collector::built()) {}

CrashReporter::CrashReporter(bool enabled, bool postReports, Collector const& settings) : enabled_(enabled) {
    if (!enabled_) return;
    // The settings are in place before the first sigaction, because a crash may call the handler
    // right after it.
    post = postReports;
    if (!collector) collector = new Collector(settings);
    else *collector = settings;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Without SA_NODEFER the signal stays blocked while its handler runs.
    action.sa_flags = 0;
    for (int i = 0; i < 3; ++i) sigaction(fatal[i], &action, &previous[i]);
}

CrashReporter::~CrashReporter() {
    // A disabled reporter installed nothing and so has nothing to put back.
    if (enabled_) restore();
}

} // namespace Crash
