// The loader: which files of the directory load and in which order, the refusals with
// their texts, clean-up of what loaded before a failure, and the per-worker contexts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include "daemon.h"
#include "plugin/list.h"
#include "settings.h"
#include "support.h"
#include "threads/context.h"
#include "threads/pool.h"
#include "../smtp/clients.h"

using namespace ClientTest;

using PluginTest::Directory;
using PluginTest::Lines;

namespace {

// the error text of loading the directory, empty when it loads
std::string refusal(std::string const& directory) {
    try {
        Plugin::List list(directory);
    } catch (std::runtime_error const& error) {
        return error.what();
    }
    return "";
}

class PluginPool : public Clients {};

} // namespace

TEST(PluginLoader, LoadsTheSoFilesOfTheDirectoryInByteOrder) {
    Directory dir;
    for (char const* name : {"b.so", "a.so", ".c.so", "d.so.1", "B.so"}) dir.add("probe", name);
    std::ofstream(dir.path() + "/e.txt") << "text";
    std::ofstream(dir.path() + "/mail.so.so") << "not a library";
    ::mkdir((dir.path() + "/f.so").c_str(), 0755);
    dir.add("probe", "../x-target");
    ASSERT_EQ(::symlink("../x-target", (dir.path() + "/x.so").c_str()), 0);
    ASSERT_EQ(::symlink("missing", (dir.path() + "/dangling.so").c_str()), 0);
    {
        Plugin::List list(dir.path());
        ASSERT_EQ(list.size(), 4u);
        EXPECT_EQ(list.at(0).path(), dir.path() + "/B.so");
        EXPECT_EQ(list.at(1).path(), dir.path() + "/a.so");
        EXPECT_EQ(list.at(2).path(), dir.path() + "/b.so");
        EXPECT_EQ(list.at(3).path(), dir.path() + "/x.so");
        // the probe exports every hook
        for (int hook = 0; hook < int(Plugin::Hook::count); ++hook) EXPECT_EQ(list.count(Plugin::Hook(hook)), 4u);
    }
    EXPECT_EQ(dir.trace(), (Lines{"initialize B.so", "initialize a.so", "initialize b.so", "initialize x.so",
                                  "cleanup B.so", "cleanup a.so", "cleanup b.so", "cleanup x.so"}));
}

TEST(PluginLoader, NothingToLoad) {
    Plugin::List none("");
    EXPECT_TRUE(none.empty());
    for (int hook = 0; hook < int(Plugin::Hook::count); ++hook) EXPECT_EQ(none.count(Plugin::Hook(hook)), 0u);
    // a library with pv_version alone loads and counts for no hook
    Directory dir;
    dir.add("version8", "only.so");
    Plugin::List list(dir.path() + "/");
    ASSERT_EQ(list.size(), 1u);
    // the "/" is added even after one
    EXPECT_EQ(list.at(0).path(), dir.path() + "//only.so");
    EXPECT_EQ(list.count(Plugin::Hook::inConnect), 1u);
    EXPECT_EQ(list.count(Plugin::Hook::inMailFrom), 0u);
}

TEST(PluginLoader, RefusalsStopTheStartWithTheirTexts) {
    Directory dir;
    std::string const path = dir.path() + "/a.so";
    struct Case {
        char const* plugin;
        std::string expected;
    } cases[] = {
        {"version7", "Incorrect API version for plugin " + path},
        {"version9", "Incorrect API version for plugin " + path},
        {"noversion", "Failed to locate function pv_version in plugin " + path},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.plugin);
        std::filesystem::remove(path);
        dir.add(c.plugin, "a.so");
        EXPECT_EQ(refusal(dir.path()), c.expected);
    }
    // neither initialisation nor clean-up ran for a refused library
    EXPECT_EQ(dir.trace(), Lines{});

    std::filesystem::remove(path);
    std::ofstream(path) << "not a shared object";
    std::string text = refusal(dir.path());
    EXPECT_EQ(text.rfind("Failed to open plugin " + path + "(", 0), 0u) << text;
    EXPECT_EQ(text.back(), ')');
    EXPECT_GT(text.size(), ("Failed to open plugin " + path + "()").size());

    EXPECT_EQ(refusal(dir.path() + "/missing"), "Error reading plugin directory (" + dir.path() +
                                                     "/missing). The following error occurred: " +
                                                     std::strerror(ENOENT));
}

TEST(PluginLoader, WarnsOfFilesEveryUserMayChange) {
    PluginTest::LogLines log;
    Directory dir;
    dir.add("probe", "a.so");
    dir.add("probe", "b.so");
    ::chmod(dir.path().c_str(), 0777);
    ::chmod((dir.path() + "/b.so").c_str(), 0666);
    { Plugin::List list(dir.path()); }
    EXPECT_EQ(log.matching("is writable by every user"),
              (Lines{"warning Plugin directory " + dir.path() + " is writable by every user",
                     "warning Plugin " + dir.path() + "/b.so is writable by every user"}));
}

TEST(PluginLoader, AFailureCleansUpWhatLoadedBefore) {
    Directory dir;
    dir.add("probe", "a.so");
    dir.add("version7", "b.so");
    dir.add("probe", "c.so");
    EXPECT_EQ(refusal(dir.path()), "Incorrect API version for plugin " + dir.path() + "/b.so");
    // c.so was never opened
    EXPECT_EQ(dir.trace(), (Lines{"initialize a.so", "cleanup a.so"}));
}

TEST(PluginLoader, ExceptionsOfTheLifeCycleCalls) {
    PluginTest::LogLines log;
    {
        // a pv_cleanup that throws: logged, the next library is still cleaned up
        Directory dir;
        dir.add("throwcleanup", "a.so");
        dir.add("probe", "b.so");
        { Plugin::List list(dir.path()); }
        EXPECT_EQ(dir.trace(), (Lines{"initialize a.so", "initialize b.so", "cleanup a.so", "cleanup b.so"}));
        EXPECT_EQ(log.matching("cleanup failed").size(), 1u);
        EXPECT_EQ(log.matching("cleanup failed").at(0).rfind("critical [plugin] exception in pv_cleanup", 0), 0u);
    }
    {
        // a pv_initialize that throws stops the start with its text
        Directory dir;
        dir.add("probe", "a.so");
        dir.add("throwinit", "b.so");
        EXPECT_EQ(refusal(dir.path()), "Failed to initialize plugin " + dir.path() + "/b.so: no licence file");
        EXPECT_EQ(dir.trace(), (Lines{"initialize a.so", "initialize b.so", "cleanup a.so"}));
        EXPECT_EQ(log.matching("no licence file").size(), 1u);
    }
}

// Two workers: each calls pv_context_initialize with a context of its own before its
// loop runs and pv_context_cleanup after; the pool unloads the plug-ins after its workers.
TEST_F(PluginPool, ContextsPerWorker) {
    pool.reset();
    Directory dir;
    dir.add("probe", "a.so");
    dir.add("version8", "b.so");
    std::vector<std::string> args{"--smtp-ip=127.0.0.1", "--smtp-port=" + std::to_string(Daemon::freePort()),
                                  "--smtp-threads=2", "--plugin-directory=" + dir.path()};
    config = settings.read(args);
    pool = std::make_unique<Threads::Pool>(&loop, &connections, nullptr, *config, emptySnapshot());
    ASSERT_NE(pool->plugins(), nullptr);
    ASSERT_EQ(pool->plugins()->size(), 2u);
    // each worker's contexts: its own loop, the positions, no data
    std::vector<PV_Context*> seen;
    for (std::size_t w = 0; w < pool->size(); ++w) {
        auto& plugins = pool->context(w)->plugins();
        ASSERT_EQ(plugins.size(), 2u);
        for (std::size_t i = 0; i < plugins.size(); ++i) {
            PV_Context* context = plugins.contexts() + i;
            EXPECT_EQ(context->id, i);
            EXPECT_EQ(context->loop, pool->context(w)->loop());
            EXPECT_EQ(context->data, nullptr);
            seen.push_back(context);
        }
    }
    EXPECT_NE(seen[0], seen[2]);
    pool.reset();
    Lines trace = dir.trace();
    ASSERT_EQ(trace.size(), 8u);
    // the workers run side by side: each initialises before it cleans up
    std::sort(trace.begin() + 2, trace.begin() + 6);
    EXPECT_EQ(trace, (Lines{"initialize a.so", "initialize b.so", "context_cleanup a.so", "context_cleanup a.so",
                            "context_initialize a.so", "context_initialize a.so", "cleanup a.so", "cleanup b.so"}));
}

TEST_F(PluginPool, AFailingPluginStopsIt) {
    pool.reset();
    Directory dir;
    dir.add("version9", "a.so");
    std::vector<std::string> args{"--smtp-ip=127.0.0.1", "--smtp-port=" + std::to_string(Daemon::freePort()),
                                  "--plugin-directory=" + dir.path()};
    config = settings.read(args);
    try {
        Threads::Pool failing(&loop, &connections, nullptr, *config, emptySnapshot());
        FAIL() << "the pool started";
    } catch (std::runtime_error const& error) {
        EXPECT_EQ(std::string(error.what()), "Incorrect API version for plugin " + dir.path() + "/a.so");
    }
}
