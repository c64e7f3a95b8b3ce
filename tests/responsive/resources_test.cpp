// Downloads for rendering against the Python resource server on 127.0.0.1: the blocking
// resources, the counting wrappers and the shared "responsive" thread with its workers.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "base/toolbox/options.h"
#include "config/sections/log.h"
#include "config/values/proxy.h"
#include "config/sections/sections.h"
#include "daemon.h"
#include "fixture.h"
#include "http/client/url.h"
#include "log/delivery/files.h"
#include "responsive/downloads/downloader.h"
#include "responsive/elements/modifier.h"
#include "responsive/downloads/swayform.h"
#include "resource_server.h"

using namespace Tavolen::Responsive;

namespace {

class ResourcesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.ready()); }
    Server& server = Server::instance();
};

class Picture : public ImageImpl {
public:
    explicit Picture(std::string src) : src_(std::move(src)) {}
    char const* attribute(char const* name) const override {
        return std::strcmp(name, "src") == 0 ? src_.c_str() : nullptr;
    }
    void attribute(char const*, char const*) override {}
    void removeAttribute(char const*) override {}

private:
    std::string src_;
};

struct Fetched {
    bool answered = false;
    std::shared_ptr<Resource const> resource;
};

Fetched fetch(DefaultResources& resources, std::string const& url) {
    Fetched result;
    resources.get(url.c_str(), [&](std::shared_ptr<Resource const> const& resource) {
        result.answered = true;
        result.resource = resource;
    });
    resources.run();
    return result;
}

std::string text(Resource const& resource) { return std::string(resource.data(), resource.size()); }

} // namespace

TEST_F(ResourcesTest, TypesRedirectsAndFailures) {
    DefaultResources resources{Restrictions()};
    struct Case {
        std::string path;
        char const* type; // null: no resource
    };
    std::vector<Case> cases = {
        {"/text", "text/plain"},
        {"/charset", "text/html"},          // parameters removed
        {"/style.css", "text/css"},         // no type announced: by name
        {"/blob", "application/octet-stream"}, // no type, unknown content
        {"/png", "image/png"},
        {"/json", "application/json"},
        {"/rss", "application/rss+xml"},
        {"/redirect/10", "text/plain"},     // ten redirects are followed
        {"/redirect/11", nullptr},          // the eleventh is not
        {"/missing", nullptr},
    };
    for (auto const& c : cases) {
        Fetched result = fetch(resources, server.url(c.path));
        EXPECT_TRUE(result.answered) << c.path;
        if (!c.type) {
            EXPECT_FALSE(result.resource) << c.path;
            continue;
        }
        ASSERT_TRUE(result.resource) << c.path;
        EXPECT_STREQ(result.resource->type(), c.type) << c.path;
        EXPECT_EQ(resources.outstanding(), 0u);
    }
    EXPECT_EQ(text(*fetch(resources, server.url("/redirect/10")).resource), "arrived");
    EXPECT_STREQ(fetch(resources, server.url("/style.css")).resource->name(), "style.css");
}

// an address the HTTP client cannot read is answered before get returns
TEST_F(ResourcesTest, UnreadableAddressAnsweredAtOnce) {
    DefaultResources resources{Restrictions()};
    bool answered = false;
    resources.get("no address at all", [&](std::shared_ptr<Resource const> const& resource) {
        answered = true;
        EXPECT_FALSE(resource);
    });
    EXPECT_TRUE(answered);
    EXPECT_EQ(resources.outstanding(), 0u);
    resources.run();
}

TEST_F(ResourcesTest, Restrictions) {
    std::string other = "127.0.0.1:" + std::to_string(server.port == 65535 ? 1 : server.port + 1);
    struct Case {
        std::string ranges;
        bool refused;
    };
    for (auto const& c : std::vector<Case>{{"127.0.0.0/8", true},
                                           {"127.0.0.1:" + std::to_string(server.port), true},
                                           {other, false},
                                           {"10.0.0.0/8", false}}) {
        DefaultResources resources{Restrictions(c.ranges.data(), c.ranges.size())};
        EXPECT_EQ(!fetch(resources, server.url("/text")).resource, c.refused) << c.ranges;
    }
}

TEST_F(ResourcesTest, PictureSizes) {
    DefaultResources resources{Restrictions()};
    struct Case {
        char const* path;
        std::size_t width, height;
    };
    for (auto const& c : std::vector<Case>{
             {"/png", 7, 5}, {"/gif", 11, 3}, {"/jpeg", 13, 9}, {"/text", 0, 0}, {"/missing", 0, 0}}) {
        Picture picture(server.url(c.path));
        Image image(&picture);
        Dimension size(99, 99);
        resources.dimension(image, [&](Dimension const& measured) { size = measured; });
        resources.run();
        EXPECT_EQ(size.width, c.width) << c.path;
        EXPECT_EQ(size.height, c.height) << c.path;
    }
}

namespace {

// answers every question from a list, at once or when told
class Scripted : public Resources {
public:
    void get(char const* url, ResourceCallback const& callback) override {
        if (immediate) return callback(nullptr);
        waiting.push_back({url, callback});
    }
    void answer() {
        auto all = std::move(waiting);
        waiting.clear();
        for (auto& [url, callback] : all) callback(nullptr);
    }
    bool immediate = false;
    std::vector<std::pair<std::string, ResourceCallback>> waiting;
};

} // namespace

TEST(Wrappers, CompleteAfterRunAndLastAnswerCollectingErrors) {
    Scripted scripted;
    std::list<std::string> errors;
    bool done = false;
    auto* counted = new CountedResources(&scripted, [&](std::list<std::string>&& list) {
        done = true;
        errors = std::move(list);
    });
    counted->get("a", [](auto const&) { throw std::runtime_error("first"); });
    counted->get("b", [](auto const&) {});
    counted->get("c", [&](auto const&) {
        // an operation started inside a callback keeps the wrapper alive
        counted->get("d", [](auto const&) { throw std::runtime_error("second"); });
    });
    counted->run();
    EXPECT_FALSE(done);
    scripted.answer();
    EXPECT_FALSE(done);
    scripted.answer();
    EXPECT_TRUE(done);
    EXPECT_EQ(errors, (std::list<std::string>{"first", "second"}));

    // answered at once: completes inside run()
    scripted.immediate = true;
    Errors collected;
    done = false;
    auto* wrapped = new WrappedResources(&scripted, [&](Errors const& list) {
        done = true;
        collected = list;
    });
    wrapped->raw("http://x/", [](auto const&) { throw std::runtime_error("raw"); });
    EXPECT_FALSE(done);
    wrapped->run();
    EXPECT_TRUE(done);
    EXPECT_EQ(collected, (Errors{std::list<std::string>{"raw"}}));
}

// --- the shared thread

namespace {

// download settings and the download log in a temporary directory
class Settings {
public:
    explicit Settings(std::map<std::string, std::string> given = {}) {
        static char const* values[] = {"download-cache", "download-ttl", "download-user-agent", "download-blacklist",
                                       "download-whitelist", "download-proxy", "proxy-server", "download-log", "download-maxsize",
                                       "download-bin-log", "download-log-format", "user", nullptr};
        static char const* flags[] = {nullptr};
        given.emplace("download-log", dir.path() + "/download.log");
        given.emplace("download-bin-log", dir.path() + "/download.bin");
        given.emplace("download-whitelist", "127.0.0.0/8");
        options_ = std::make_unique<Tavolen::Toolbox::Options>(values, flags);
        std::vector<std::string> arguments{"postvane"};
        for (auto const& [name, value] : given) arguments.push_back("--" + name + "=" + value);
        std::vector<char const*> argv;
        for (auto const& argument : arguments) argv.push_back(argument.c_str());
        argv.push_back(nullptr);
        options_->parse(int(arguments.size()), argv.data());
        proxy_ = std::make_unique<Config::Proxy>(options_.get());
        Config::Log::release();
        download = std::make_unique<Config::Download>(*proxy_);
        log = std::make_unique<Config::Log>(*proxy_, "download", Config::downloadLogFormat);
    }
    std::vector<std::string> lines() {
        std::ifstream in(dir.path() + "/download.log");
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

    Testing::TempDir dir;
    std::unique_ptr<Config::Download> download;
    std::unique_ptr<Config::Log> log;

private:
    std::unique_ptr<Tavolen::Toolbox::Options> options_;
    std::unique_ptr<Config::Proxy> proxy_;
};

// an SMTP-like thread with its own loop and worker; asks through the worker and runs
// its loop until every answer is in (or 20 s are up)
class Asker : public Tavolen::Event::TimerHandler {
public:
    explicit Asker(Swayform::Thread* thread) : worker(std::make_unique<Swayform::Worker>(&loop, thread)) {}
    void onExpired() override { loop.stop(); }

    struct Answer {
        std::shared_ptr<Resource const> resource;
        Dimension size;
        std::thread::id thread;
    };

    // runs the questions on a thread of its own
    std::thread start(std::vector<std::string> urls, bool sizes = false) {
        return std::thread([this, urls, sizes] {
            Tavolen::Event::TimerWatcher guard(&loop, this, 20.0);
            std::size_t left = urls.size();
            auto done = [&] {
                if (--left == 0) loop.stop();
            };
            for (auto const& url : urls) {
                if (sizes) {
                    pictures.push_back(std::make_unique<Picture>(url));
                    Image image(pictures.back().get());
                    worker->dimension(image, [&, this](Dimension const& size) {
                        answers.push_back({nullptr, size, std::this_thread::get_id()});
                        done();
                    });
                } else {
                    auto inside = std::make_shared<bool>(true);
                    worker->get(url.c_str(), [&, inside, this](std::shared_ptr<Resource const> const& resource) {
                        EXPECT_FALSE(*inside);
                        answers.push_back({resource, {}, std::this_thread::get_id()});
                        done();
                    });
                    *inside = false;
                }
            }
            loop.run();
        });
    }
    void ask(std::vector<std::string> urls, bool sizes = false) { start(std::move(urls), sizes).join(); }

    Tavolen::Event::ThreadLoop loop;
    std::unique_ptr<Swayform::Worker> worker;
    std::vector<std::unique_ptr<Picture>> pictures;
    std::vector<Answer> answers;
};

} // namespace

TEST_F(ResourcesTest, SharedThreadMergesDownloadsOfOneAddress) {
    Settings settings;
    Log::Files files;
    std::vector<std::string> lines;
    {
        Swayform::Thread thread(nullptr, files, *settings.download, *settings.log);
        Asker first(&thread), second(&thread);
        std::string url = server.url("/slow/1.5");
        auto one = first.start({url});
        auto two = second.start({url});
        one.join();
        two.join();
        ASSERT_EQ(first.answers.size(), 1u);
        ASSERT_EQ(second.answers.size(), 1u);
        ASSERT_TRUE(first.answers[0].resource);
        EXPECT_EQ(first.answers[0].resource, second.answers[0].resource);
        EXPECT_NE(first.answers[0].thread, second.answers[0].thread);
        EXPECT_EQ(server.hits("/slow/1.5"), 1);
        // asked again after the answer: a new download
        first.ask({url});
        EXPECT_EQ(server.hits("/slow/1.5"), 2);
        // two addresses at once keep their own answers
        first.ask({server.url("/text"), server.url("/json")});
        ASSERT_EQ(first.answers.size(), 4u);
        std::set<std::string> types{first.answers[2].resource->type(), first.answers[3].resource->type()};
        EXPECT_EQ(types, (std::set<std::string>{"text/plain", "application/json"}));
    }
    lines = settings.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("/slow/1.5"), std::string::npos) << lines[0];
}

TEST_F(ResourcesTest, SizesAreKeptAndPurged) {
    Settings settings;
    Log::Files files;
    Swayform::Thread thread(nullptr, files, *settings.download, *settings.log, nullptr, 1.0);
    Asker asker(&thread);
    int gif = server.hits("/gif"), txt = server.hits("/text");
    asker.ask({server.url("/gif")}, true);
    asker.ask({server.url("/text")}, true);
    ASSERT_EQ(asker.answers.size(), 2u);
    EXPECT_EQ(asker.answers[0].size.width, 11u);
    EXPECT_EQ(asker.answers[0].size.height, 3u);
    EXPECT_EQ(asker.answers[1].size.width, 0u);
    // the picture's size from the cache; a text is asked for again
    asker.ask({server.url("/gif")}, true);
    asker.ask({server.url("/text")}, true);
    EXPECT_EQ(asker.answers[2].size.width, 11u);
    EXPECT_EQ(server.hits("/gif"), gif + 1);
    EXPECT_EQ(server.hits("/text"), txt + 2);
    // unused for longer than the purge interval: measured again
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    asker.ask({server.url("/gif")}, true);
    EXPECT_EQ(asker.answers[4].size.height, 3u);
    EXPECT_EQ(server.hits("/gif"), gif + 2);
}

// a queued document may not point the server at its own loopback or link-local addresses
TEST_F(ResourcesTest, SharedThreadRefusesLocalTargetsByDefault) {
    Settings settings(std::map<std::string, std::string>{{"download-whitelist", ""}});
    Log::Files files;
    Swayform::Thread thread(nullptr, files, *settings.download, *settings.log);
    Asker asker(&thread);
    int before = server.hits("/text");
    asker.ask({server.url("/text"), "http://169.254.169.254/latest", "http://[::1]:1/"});
    ASSERT_EQ(asker.answers.size(), 3u);
    for (auto const& answer : asker.answers) EXPECT_FALSE(answer.resource);
    EXPECT_EQ(server.hits("/text"), before);
}

// tearing down with downloads in flight calls no callback afterwards, with and without
// a download cache
TEST_F(ResourcesTest, TeardownWithDownloadsInFlight) {
    Testing::TempDir store;
    for (std::string cache : {std::string(), "dir://" + store.path()}) {
        Settings settings(std::map<std::string, std::string>{{"download-cache", cache}});
        Log::Files files;
        std::atomic<int> called{0};
        {
            auto thread = std::make_unique<Swayform::Thread>(nullptr, files, *settings.download, *settings.log);
            Tavolen::Event::ThreadLoop loop;
            auto worker = std::make_unique<Swayform::Worker>(&loop, thread.get());
            // a redirect that arrives after the client has gone starts nothing
            worker->get(server.url("/slowredirect/1").c_str(), [&](auto const&) { ++called; });
            for (int i = 0; i < 5; ++i) {
                // more than the client runs at once: some wait in its queue
                worker->get(server.url("/slow/1?" + std::to_string(i)).c_str(), [&](auto const&) { ++called; });
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            worker.reset();
            thread.reset();
            loop.run();
        }
        EXPECT_EQ(called.load(), 0) << cache;
    }
}

// Responses kept in a directory store: a fresh copy is served without asking the server,
// under a fixed-length key, and never kept longer than download-ttl.
TEST_F(ResourcesTest, DownloadCacheOnDirectoryStore) {
    Testing::TempDir store;
    Settings settings(std::map<std::string, std::string>{{"download-cache", "dir://" + store.path()},
                                                         {"download-ttl", "100"}});
    Log::Files files;
    // a path of its own per run: the server's counter is shared by the whole file
    std::string cached = "/cached/600", plain = "/text";
    int before = server.hits(cached), plainBefore = server.hits(plain);
    {
        Swayform::Thread thread(nullptr, files, *settings.download, *settings.log);
        Asker asker(&thread);
        asker.ask({server.url(cached), server.url(plain)});
        asker.ask({server.url(cached)});
        ASSERT_EQ(asker.answers.size(), 3u);
        for (auto const& answer : asker.answers) ASSERT_TRUE(answer.resource);
        EXPECT_EQ(std::string(asker.answers[2].resource->data(), asker.answers[2].resource->size()), "kept");
        EXPECT_STREQ(asker.answers[2].resource->type(), "text/plain");
        EXPECT_EQ(server.hits(cached), before + 1);
        EXPECT_EQ(server.hits(plain), plainBefore + 1);
    }
    // every request that was not merged is logged, also one the cache answered
    EXPECT_EQ(settings.lines().size(), 3u);
    long now = long(std::time(nullptr));
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(store.path())) {
        if (!entry.is_regular_file()) continue;
        names.push_back(entry.path().filename());
        EXPECT_EQ(entry.path().filename().string().size(), 64u) << entry.path();
        EXPECT_EQ(entry.path().filename().string().find_first_not_of("0123456789abcdef"), std::string::npos);
        std::ifstream in(entry.path());
        long expiry = 0;
        in >> expiry;
        // max-age 600 and "no lifetime" alike end within download-ttl, and neither has expired
        EXPECT_GT(expiry, now + 60) << entry.path();
        EXPECT_LE(expiry, now + 100) << entry.path();
    }
    EXPECT_EQ(names.size(), 2u);
}

TEST(SwayformCache, LifetimeIsBoundedByTheSetting) {
    struct Case {
        long given, bound, stored;
    } cases[] = {{-1, 3600, 3600}, {60, 3600, 60}, {86400, 3600, 3600}, {31536000, 100, 100}, {0, 3600, 0}};
    for (auto const& c : cases) EXPECT_EQ(Swayform::Cache::lifetime(c.given, c.bound), c.stored) << c.given;
    // one length for any address, also for one no file system would take as a name
    std::string longest(5000, 'a');
    for (std::string url : {std::string("http://a/"), longest, std::string("http://x/../../etc/passwd")}) {
        EXPECT_EQ(Swayform::Cache::key(url).size(), 64u);
    }
    EXPECT_NE(Swayform::Cache::key("http://a/1"), Swayform::Cache::key("http://a/2"));
}

// a document may name an endless or huge body: the download fails beyond download-maxsize
TEST_F(ResourcesTest, BodiesBeyondTheLimitFail) {
    Settings settings(std::map<std::string, std::string>{{"download-maxsize", "4000"}});
    Log::Files files;
    Swayform::Thread thread(nullptr, files, *settings.download, *settings.log);
    Asker asker(&thread);
    asker.ask({server.url("/big/4000"), server.url("/big/4001"), server.url("/bigchunked/3000"),
               server.url("/bigchunked/200000")});
    ASSERT_EQ(asker.answers.size(), 4u);
    // answers come in completion order: the two within the limit arrive whole
    std::multiset<std::size_t> sizes;
    for (auto const& answer : asker.answers) {
        if (answer.resource) sizes.insert(answer.resource->size());
    }
    EXPECT_EQ(sizes, (std::multiset<std::size_t>{3000, 4000}));
}

// A host name resolved through the system's files: in a private mount namespace whose
// hosts file and resolv.conf are the test's own (needs root; skipped otherwise).
TEST_F(ResourcesTest, HostNameFromPrivateResolverFiles) {
    if (getuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the child starts threads after a fork, which ThreadSanitizer does not support";
#endif
    Testing::TempDir dir;
    std::string hosts = dir.path() + "/hosts", resolv = dir.path() + "/resolv.conf", results = dir.path() + "/results";
    std::ofstream(hosts) << "127.0.0.1 resources.test\n";
    // no name server answers here: the name comes from the hosts file alone
    std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    Settings settings;
    Log::Files files;
    std::string url = "http://resources.test:" + std::to_string(server.port) + "/text";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
            mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            _exit(3);
        std::ofstream out(results);
        {
            Swayform::Thread thread(nullptr, files, *settings.download, *settings.log);
            Asker asker(&thread);
            asker.ask({url});
            if (asker.answers.size() == 1 && asker.answers[0].resource) {
                auto const& resource = *asker.answers[0].resource;
                out << resource.type() << " " << std::string(resource.data(), resource.size());
            } else {
                out << "no answer";
            }
        }
        out.close();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no private mount namespace here";
    std::ifstream in(results);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "text/plain plain text\n");
}

// Store errors reach the parent on the main loop (here a store that fails through its
// monitor).
TEST_F(ResourcesTest, DownloadCacheErrorsReachTheParent) {
    class Recorder : public Swayform::Parent, public Tavolen::Event::TimerHandler {
    public:
        explicit Recorder(Tavolen::Event::Loop* loop) : loop_(loop) {}
        void onError(Swayform::Cache* cache, char const* message) override {
            messages.push_back(message);
            this->cache = cache;
            loop_->stop();
        }
        void onExpired() override { loop_->stop(); }
        std::vector<std::string> messages;
        Swayform::Cache* cache = nullptr;

    private:
        Tavolen::Event::Loop* loop_;
    };
    Tavolen::Event::ThreadLoop main;
    Recorder recorder(&main);
    Settings settings(std::map<std::string, std::string>{{"download-cache", "mongodb://127.0.0.1:1/cache"}});
    Log::Files files;
    Swayform::Thread thread(&main, files, *settings.download, *settings.log, &recorder);
    Tavolen::Event::TimerWatcher guard(&main, &recorder, 20.0);
    main.run();
    ASSERT_EQ(recorder.messages.size(), 1u);
    EXPECT_NE(recorder.messages[0].find("mongodb"), std::string::npos) << recorder.messages[0];
    EXPECT_NE(recorder.cache, nullptr);
}
