#pragma once
// Helpers of the outcome and notification tests: a named sending address, a connection
// slot for failures and successes, a source that runs notification jobs at once, the
// process log kept while a test runs, and Python's reading of a notification.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>
#include "base/logging/global.h"
#include "capacity/flags.h"
#include "dns/resolver/error.h"
#include "result/slot.h"
#include "emailsettings.h"
#include "status/core/mtainfo.h"
#include "threads/worker.h"

namespace NotifyTest {

// A sending address with a host name.
class Sender : public Status::MtaInfo {
public:
    Sender(char const* ip, char const* name)
        : MtaInfo(list(ip), Tavolen::Dns::Hostname(name, false), Tavolen::Dns::Error(0), true) {}

private:
    static Tavolen::JSON::Value list(char const* ip) {
        Tavolen::JSON::Value names(fjson_type_array);
        names.append(Tavolen::JSON::Value(ip));
        return names;
    }
};

struct Slot : Result::Slot {
    double now() const override { return when; }
    Tavolen::JSON::Value authentication() const override { return {}; }
    uint64_t messages() const override { return 1; }
    uint64_t bytes() const override { return 100; }
    uint64_t dataBytes() const override { return 0; }
    Tavolen::JSON::Value cipher() const override { return {}; }
    Tavolen::JSON::Value certificate() const override { return {}; }
    Tavolen::Dns::IpAddress const& from() const override { return local; }
    Tavolen::Dns::IpAddress const& to() const override { return remote; }
    Capacity::Flags flags() const override {
        // intro_error "respect": failures are not moved on to the next server
        Capacity::Flags flags;
        flags.set(Capacity::Flags::INTRO_ERROR, 0);
        return flags;
    }

    double when = 1700000100.25;
    Tavolen::Dns::IpAddress local{"192.0.2.1"};
    Tavolen::Dns::IpAddress remote{"198.51.100.7"};
};

// Runs a notification job on the calling thread (no worker, so nothing is loaded), or
// drops it when told to.
class Source : public EmailTest::RecordingHandler {
public:
    void onJob(Threads::Worker* worker) override {
        calls.push_back("job");
        if (drop) delete worker;
        else worker->process(nullptr);
    }
    bool drop = false;
};

// The process log's messages while it lives.
class LogKeeper : public Tavolen::Logging::Listener {
public:
    LogKeeper() : Listener(Global::log) { add(); }
    ~LogKeeper() override { remove(); }
    std::vector<std::string> lines() {
        Global::log.flush();
        return messages_;
    }

protected:
    void write(Tavolen::Logging::priority const& prio, std::string const& text) override {
        messages_.push_back((prio == Tavolen::Logging::warning ? "warning: " : "") + text);
    }

private:
    std::vector<std::string> messages_;
};

// The random parts of a notification made fixed: the boundary and the message id.
inline std::string normalised(std::string text) {
    std::smatch match;
    if (std::regex_search(text, match, std::regex("boundary=\"?([0-9A-Za-z]{48})"))) {
        std::string boundary = match[1];
        for (std::size_t at; (at = text.find(boundary)) != std::string::npos;) text.replace(at, boundary.size(), "BOUNDARY");
    }
    return std::regex_replace(text, std::regex("message-id: <[^>]*>"), "message-id: <ID>");
}

// Python's email package on a notification: the structure, the delivery-status fields
// per block and the returned part's type and subject.
inline std::string python(std::string const& mime) {
    static char const program[] = R"(
import sys, email
from email import policy
msg = email.message_from_bytes(sys.stdin.buffer.read(), policy=policy.default)
print(msg.get_content_type(), msg.get_param('report-type'), len(msg.get_payload()))
print('to', msg['to'])
for part in msg.iter_parts():
    print('part', part.get_content_type())
    blocks = []
    if part.get_content_type() == 'message/delivery-status':
        blocks = part.get_payload()
    elif part.get_content_type() == 'message/global-delivery-status':
        # read as an enclosed message: the first block is its header, the others its body
        first = part.get_payload()[0]
        rest = first.get_payload().replace('\r\n', '\n').split('\n\n')
        blocks = [first] + [email.message_from_string(b, policy=policy.default) for b in rest if b.strip()]
    if blocks:
        for block in blocks:
            print('block', sorted(block.keys()))
            for key in ('Action', 'Status', 'Diagnostic-Code', 'Final-Recipient'):
                if block[key] is not None: print(' ', key, '=', block[key])
    elif part.get_content_type() in ('message/rfc822', 'message/global'):
        print('  subject', part.get_payload()[0]['subject'])
    else:
        print('  text', repr(part.get_content()[:40]))
print('defects', len(msg.defects))
)";
    char dir[] = "/tmp/notifyXXXXXX";
    if (!mkdtemp(dir)) return "mkdtemp failed";
    std::string base(dir);
    std::ofstream(base + "/in.eml", std::ios::binary) << mime;
    std::ofstream(base + "/read.py") << program;
    std::string command = "/usr/bin/python3 " + base + "/read.py < " + base + "/in.eml 2>&1";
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

} // namespace NotifyTest
