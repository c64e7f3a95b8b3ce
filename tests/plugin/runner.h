#pragma once
// A runner over a plug-in directory of probes and a test connection that records its
// pauses and what plug-ins write through it.
#include <memory>
#include <string>
#include <vector>
#include "base/event/loop.h"
#include "plugin/runner.h"
#include "support.h"
#include "threads/plugins.h"

namespace PluginTest {

class TestConnection : public Smtp::Connection {
public:
    Smtp::Plugins* runner = nullptr;
    Lines events;
    std::string written;
    bool signedIn = false;

    int fd() const override { return 42; }
    bool secure() const override { return false; }
    bool authenticated() const override { return signedIn; }
    void setAuthenticated(bool value) override { signedIn = value; }
    std::size_t send(char const* data, std::size_t size) override {
        std::size_t passed = runner->reply().take(data, size);
        written.append(data, passed);
        return passed;
    }
    void onBusy(Smtp::Plugins const*) override { events.push_back("busy"); }
    void onReady(Smtp::Plugins const*) override { events.push_back("ready"); }
};

class TestAddress : public PV_Address {
public:
    explicit TestAddress(char const* text) : text_(text ? text : "") , null_(text == nullptr) {}
    char const* email() const override { return null_ ? nullptr : text_.c_str(); }
    bool local() const override { return local_; }
    void setLocal(bool local) override { local_ = local; }

private:
    std::string text_;
    bool null_;
    bool local_ = false;
};

// The plug-ins given (built name, file name), loaded in a directory of their own.
class Stage {
public:
    using Plugins = std::vector<std::pair<std::string, std::string>>;
    explicit Stage(Plugins const& plugins) {
        for (auto const& [plugin, name] : plugins) dir.add(plugin, name);
        list = std::make_unique<Plugin::List>(dir.path());
        contexts = std::make_unique<Threads::Plugins>(list.get(), &loop);
        probes = std::make_unique<Probes>(*list);
        runner = std::make_unique<Smtp::Plugins>(list.get(), contexts->contexts(), &connection);
        connection.runner = runner.get();
    }
    // n probes named p0.so, p1.so, ...
    explicit Stage(int probes) : Stage(named(probes)) {}
    ~Stage() {
        runner.reset();
        probes.reset();
    }

    // a completion that notes its name
    Smtp::Plugins::Completion note(std::string name) {
        return [this, name] { done.push_back(name); };
    }
    PV_Connection* handle(std::size_t plugin) const {
        for (auto const& call : probes->details)
            if (call.plugin == plugin && call.connection) return call.connection;
        return nullptr;
    }

    Tavolen::Event::ThreadLoop loop;
    Directory dir;
    std::unique_ptr<Plugin::List> list;
    std::unique_ptr<Threads::Plugins> contexts;
    std::unique_ptr<Probes> probes;
    TestConnection connection;
    std::unique_ptr<Smtp::Plugins> runner;
    Lines done;

private:
    static std::vector<std::pair<std::string, std::string>> named(int count) {
        std::vector<std::pair<std::string, std::string>> plugins;
        for (int i = 0; i < count; ++i) plugins.emplace_back("probe", "p" + std::to_string(i) + ".so");
        return plugins;
    }
};

} // namespace PluginTest
