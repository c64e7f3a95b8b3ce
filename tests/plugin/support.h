#pragma once
// Plug-in directories of a test's own, filled with copies of the test plug-ins, the
// life-cycle trace they write, the process log's lines, and probes: copies of the probe
// plug-in whose hooks ask the test whether to hold.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "fixture.h"
#include "plugin/list.h"

namespace PluginTest {

using Lines = std::vector<std::string>;

// a test plug-in as built (pvtest_<name>.so)
inline std::string built(std::string const& name) { return std::string(PVTEST_PLUGINS) + "/pvtest_" + name + ".so"; }

// A temporary plug-in directory; the plug-ins note their life cycle in its trace.
class Directory {
public:
    Directory() : path_(dir_.path() + "/plugins") {
        std::filesystem::create_directory(path_);
        ::setenv("PVTEST_TRACE", dir_.file("trace").c_str(), 1);
    }
    ~Directory() { ::unsetenv("PVTEST_TRACE"); }

    std::string const& path() const { return path_; }
    // a copy of the built plug-in under the name
    void add(std::string const& plugin, std::string const& as) {
        std::filesystem::copy_file(built(plugin), path_ + "/" + as);
    }
    // the "<event> <file>" lines written so far
    Lines trace() const {
        Lines lines;
        std::istringstream in(Testing::readFile(dir_.file("trace")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    Testing::TempDir dir_;
    std::string path_;
};

// The process log's lines from now on, as "<priority> <text>".
class LogLines : public Tavolen::Logging::Listener {
public:
    LogLines() : Listener(Global::log) { add(); }
    ~LogLines() override { remove(); }
    Lines lines() {
        Global::log.flush();
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    // lines that contain the text
    Lines matching(std::string const& text) {
        Lines found;
        for (auto const& line : lines())
            if (line.find(text) != std::string::npos) found.push_back(line);
        return found;
    }

protected:
    void write(Tavolen::Logging::priority const& prio, std::string const& text) override {
        static char const* const names[] = {"info", "warning", "critical"};
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(std::string(names[int(prio)]) + " " + text);
    }

private:
    std::mutex lock_;
    Lines lines_;
};

// hook numbers of the probe (the counters' order)
enum ProbeHook {
    contextInitialize, contextCleanup, outData, outSent, inConnect, inSecure, inAuthenticate, inMailFrom,
    inRcptTo, inData, inMessage, inClose
};

// One call of a probe's hook.
struct Call {
    std::size_t plugin;
    int hook;
    PV_Context* context;
    PV_Connection* connection;
    void const* argument;
    std::size_t size;
};

// The probes of a list: every call of a per-connection hook is recorded as
// "p<position>" and answered by the rule (default: let the step pass). The per-thread
// hooks, which worker threads run on their own, are let alone.
class Probes {
public:
    using Rule = std::function<bool(Call const&)>;

    // With worker threads already running, give the rule here (it is then in place before
    // any worker can reach the probes) and a settle function that returns once no worker
    // calls them any more (run first when the probes go).
    explicit Probes(Plugin::List const& list, Rule answers = nullptr, std::function<void()> settle = nullptr)
        : rule(std::move(answers)), tokens_(list.size()), settle_(std::move(settle)) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            tokens_[i] = Token{this, i};
            auto setup = reinterpret_cast<Setup>(list.at(i).library().symbol("probe_setup"));
            if (setup) setup(&Probes::decide, &tokens_[i]);
            setups_.push_back(setup);
        }
    }
    // the list must still be loaded
    ~Probes() {
        if (settle_) settle_();
        for (auto setup : setups_)
            if (setup) setup(nullptr, nullptr);
    }

    Rule rule;
    Lines calls;
    std::vector<Call> details;

private:
    struct Token {
        Probes* probes;
        std::size_t plugin;
    };
    static bool decide(void* token, int hook, PV_Context* context, PV_Connection* connection, void const* argument,
                       std::size_t size) {
        if (hook == contextInitialize || hook == contextCleanup) return false;
        auto* t = static_cast<Token*>(token);
        Call call{t->plugin, hook, context, connection, argument, size};
        t->probes->calls.push_back("p" + std::to_string(t->plugin));
        t->probes->details.push_back(call);
        return t->probes->rule ? t->probes->rule(call) : false;
    }

    using Setup = void (*)(bool (*)(void*, int, PV_Context*, PV_Connection*, void const*, std::size_t), void*);
    std::vector<Token> tokens_;
    std::vector<Setup> setups_;
    std::function<void()> settle_;
};

} // namespace PluginTest
