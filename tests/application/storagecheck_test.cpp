// The start-up probes of the key-value stores: a directory store in a temporary
// directory (also with a run-as user, who then owns what the probe created), and a test
// engine on a worker-thread connection that fails each step or never answers.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include "application/process/storagecheck.h"
#include "application/process/user.h"
#include "fixture.h"
#include "nosql/connection.h"
#include "nosql/engine.h"
#include "nosql/threadconnection.h"

namespace {

using Storage::Check;
using Tavolen::NoSql::Engine;

// What the silent engine waits for and whether the last engine is gone.
struct Control {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int alive = 0;
    void release() {
        std::lock_guard<std::mutex> guard(mutex);
        released = true;
        changed.notify_all();
    }
    bool gone() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [this] { return alive == 0; });
    }
} control;

// "probe://[user:password@]MODE": ok, broken (fails to open), set-refused, get-empty,
// other-value (answers a get with something else), remove-refused, silent (holds the
// set until released, then refuses it)
class ProbeEngine : public Engine {
public:
    ProbeEngine(Owner* owner, std::string const& address) {
        auto at = address.rfind('@');
        mode_ = address.substr(at == std::string::npos ? address.find("://") + 3 : at + 1);
        if (mode_ == "broken") throw std::runtime_error("cannot open the store");
        std::lock_guard<std::mutex> guard(control.mutex);
        ++control.alive;
        owner->onReady();
    }
    ~ProbeEngine() {
        std::lock_guard<std::mutex> guard(control.mutex);
        --control.alive;
        control.changed.notify_all();
    }
    void get(std::string const& key, Handler* handler) override {
        if (mode_ == "get-empty") return handler->onNotFound();
        if (mode_ == "other-value") return handler->onFound(Tavolen::NoSql::Encoding(), "something else");
        auto found = values_.find(key);
        if (found == values_.end()) return handler->onNotFound();
        handler->onFound(Tavolen::NoSql::Encoding(), std::string(found->second));
    }
    void set(std::string const& key, Tavolen::NoSql::Encoding const&, char const* data, std::uint64_t size,
             std::int64_t, Handler* handler) override {
        if (mode_ == "silent") {
            std::unique_lock<std::mutex> lock(control.mutex);
            control.changed.wait(lock, [] { return control.released; });
            return handler->onNotStored();
        }
        if (mode_ == "set-refused") return handler->onNotStored();
        values_[key].assign(data, size);
        handler->onStored();
    }
    void remove(std::string const& key, Handler* handler) override {
        if (mode_ == "remove-refused" || !values_.erase(key)) return handler->onNotRemoved();
        handler->onRemoved();
    }

private:
    std::string mode_;
    std::map<std::string, std::string> values_;
};

std::unique_ptr<Tavolen::NoSql::Connection> openProbe(Tavolen::Event::Loop* loop, char const* address, User const*,
                                                      Tavolen::NoSql::Monitor* monitor) {
    return std::make_unique<Tavolen::NoSql::Connection>(
        loop, monitor, Tavolen::NoSql::ThreadConnection<ProbeEngine>::factory(address));
}

std::string failure(char const* name, char const* address, double seconds = Check::limit) {
    try {
        Check check(name, address, nullptr, &openProbe, seconds);
    } catch (std::runtime_error const& error) {
        return error.what();
    }
    return "";
}

TEST(StoreProbe, EachFailingStepNamesTheSettingAndTheMaskedAddress) {
    std::string const prefix = "Error with \"storage-address\" value \"probe://user:***@";
    struct {
        char const* mode;
        std::string text;  // empty: the probe passes
    } const cases[] = {
        {"ok", ""},
        {"other-value", ""},  // only the presence of a value counts
        {"broken", "cannot open the store"},
        {"set-refused", "storage is inconsistent: failed to store a test resource"},
        {"get-empty", "storage is inconsistent: failed to retrieve a test resource that was just stored"},
        {"remove-refused",
         "storage is inconsistent: failed to remove a test resource that was just stored and retrieved"},
    };
    for (auto const& c : cases) {
        std::string address = std::string("probe://user:secret@") + c.mode;
        EXPECT_EQ(failure("storage-address", address.c_str()), c.text.empty() ? "" : prefix + c.mode + "\": " + c.text)
            << c.mode;
    }
}

TEST(StoreProbe, NothingConfiguredNothingProbed) {
    int opened = 0;
    auto counting = [&](Tavolen::Event::Loop* loop, char const* address, User const* user,
                        Tavolen::NoSql::Monitor* monitor) {
        ++opened;
        return openProbe(loop, address, user, monitor);
    };
    Check none("storage-address", nullptr, nullptr, counting);
    Check empty("download-cache", "", nullptr, counting);
    EXPECT_EQ(opened, 0);
    // an address no kind of store takes: the store layer's own message
    try {
        Check bad("storage-address", "bogus://user:secret@host/", nullptr);
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& error) {
        EXPECT_EQ(std::string(error.what()), "invalid nosql address: bogus://user:***@host/");
    }
    // an object store whose address names no service domain is refused before any request
    try {
        Check noDomain("storage-address", "s3://key:secret@eu-1/bucket?compression=gzip", nullptr);
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& error) {
        EXPECT_EQ(std::string(error.what()),
                  "invalid AWS S3 address: the service domain is missing (add the option domain=DOMAIN after the "
                  "bucket: s3://KEYID:SECRET@REGION/BUCKET?domain=DOMAIN)");
    }
}

TEST(StoreProbe, SilentStoreFailsInTime) {
    {
        std::lock_guard<std::mutex> guard(control.mutex);
        control.released = false;
    }
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure("download-cache", "probe://silent", 0.5),
              "Error with \"download-cache\" value \"probe://silent\": storage did not answer within 0.5 seconds");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    // the store answers at last: its connection is torn down elsewhere, without the probe
    control.release();
    EXPECT_TRUE(control.gone());
}

TEST(StoreProbe, DirectoryStoresAndTheRunAsUser) {
    Testing::TempDir dir;
    std::string bodies = dir.file("bodies");
    // the store works with the run-as user's file-system ids from here down
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(mkdir(bodies.c_str(), 0777), 0);
    ASSERT_EQ(chmod(bodies.c_str(), 0777), 0);
    std::string first = "dir://" + bodies, second = "probe://get-empty";

    User nobody("nobody");
    {
        Check body("storage-address", first.c_str(), &nobody);
        // the second store fails while the first probe still exists
        try {
            Check download("download-cache", second.c_str(), &nobody, &openProbe);
            ADD_FAILURE() << "no exception";
        } catch (std::runtime_error const& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Error with \"download-cache\" value \"probe://get-empty\": storage is inconsistent: failed "
                      "to retrieve a test resource that was just stored");
        }
    }

    // the value is gone again; the levels the store made belong to the run-as user
    int entries = 0;
    std::function<void(std::string const&)> walk = [&](std::string const& path) {
        DIR* handle = opendir(path.c_str());
        ASSERT_TRUE(handle) << path;
        while (dirent* entry = readdir(handle)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            std::string full = path + "/" + name;
            struct stat info {};
            ASSERT_EQ(lstat(full.c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode)) << full << " is left over";
            EXPECT_EQ(info.st_uid, 65534u) << full;
            EXPECT_EQ(info.st_gid, 65534u) << full;
            ++entries;
            walk(full);
        }
        closedir(handle);
    };
    walk(bodies);
    EXPECT_GT(entries, 0);
}

} // namespace
