// Whole downloads over the HTTP client: redirects, the download cache (a small cache over
// a directory store), form posts, file names and the blocking download. nginx (the
// nginxdownloads fixture) answers redirects and caching headers and counts hits in its
// access log; a scripted loopback peer forges Date headers.
#include <gtest/gtest.h>
#include <algorithm>
#include <thread>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "fixture.h"
#include "http/client/download.h"
#include "http/client/file.h"
#include "http/client/url.h"
#include "nosql/connection.h"
#include "nosql/reference.h"
#include "openssl/library/functions.h"
#include "peer.h"
#include "world.h"

namespace {

namespace Browse = Tavolen::Browse;
namespace NoSql = Tavolen::NoSql;
using Testing::World;

// Keeps entries in a directory store under the SHA-256 hex of the URL; "no lifetime
// given" (-1) becomes the longest lifetime.
class StoreCache : public Browse::Cache {
public:
    // Only a negative ttl is replaced by this value. A lifetime that was given goes to the store
    // as it is, even a longer one, such as the year of the /tagged/ case.
    static constexpr long longest = 3600;

    // reference_ keeps a pointer to connection_, so connection_ has to stay declared first:
    // members are built in that order and destroyed in reverse.
    StoreCache(Tavolen::Event::Loop* loop, std::string const& dir)
        : connection_(("dir://" + dir).c_str()), reference_(&connection_, loop) {}

    void load(std::string const& key, Fetcher* fetcher) override {
        ++loads;
        // The handler is allocated here and owned by nobody. It deletes itself in whichever of its
        // two callbacks arrives, so it must be on the heap and get exactly one of them.
        reference_.get(hash(key), new Load(key, fetcher));
    }
    void store(std::string const& key, char const* data, size_t size, long ttl, Storer* storer) override {
        // The ttl is noted before -1 is replaced, so that a test can tell "no lifetime given" from
        // a real lifetime of 3600.
        stores.emplace_back(key, ttl);
        // A plain copy of the latest bytes per URL lets tests look at an entry without reading the
        // directory store back. A second store under the same key overwrites it.
        entries[key] = std::string(data, size);
        reference_.set(hash(key), data, size, ttl < 0 ? longest : ttl, new Store(key, storer));
    }

    int loads = 0;
    std::vector<std::pair<std::string, long>> stores;
    std::map<std::string, std::string> entries;

private:
    struct Load : NoSql::Handler {
        Load(std::string key, Fetcher* fetcher) : key(std::move(key)), fetcher(fetcher) {}
        void onFound(NoSql::Reference*, std::string const&, std::string&& value) override {
            // The fetcher gets pointers into value and a reference to this object's key. Both live
            // until the call returns, which is why the delete comes after it.
            fetcher->onFound(key, value.data(), value.size());
            delete this;
        }
        void onNotFound(NoSql::Reference*, std::string const&) override {
            fetcher->onNotFound(key);
            delete this;
        }
        std::string key;
        Fetcher* fetcher;
    };
    // Success and failure of the write both end in done(), so the storer hears onStored either way
    // and a failed write does not show up as an error.
    struct Store : NoSql::Handler {
        Store(std::string key, Storer* storer) : key(std::move(key)), storer(storer) {}
        void onStored(NoSql::Reference*, std::string const&) override { done(); }
        void onNotStored(NoSql::Reference*, std::string const&) override { done(); }
        void done() {
            storer->onStored(key);
            delete this;
        }
        std::string key;
        Storer* storer;
    };

    // Gives 64 characters out of 0-9a-f whatever the URL contains, so slashes, question marks and
    // long URLs never reach the store's key. Each byte becomes two digits, high half first: 0xa7
    // turns into "a7".
    static std::string hash(std::string const& key) {
        unsigned char digest[32];
        Tavolen::OpenSSL::SHA256(reinterpret_cast<unsigned char const*>(key.data()), key.size(), digest);
        static char const hex[] = "0123456789abcdef";
        std::string text;
        for (unsigned char byte : digest) {
            text += hex[byte >> 4];
            text += hex[byte & 15];
        }
        return text;
    }

    NoSql::Connection connection_;
    NoSql::Reference reference_;
};

// Records the one report of a download.
class Fetch : public Browse::Downloader {
public:
    // Each Fetch raises the world's count of outstanding work when it is built and calls
    // finished() once, at its first report. A Fetch that never starts a download would leave the
    // count raised.
    explicit Fetch(World& world) : world_(world) { ++world.outstanding; }
    void onDownloaded(Browse::File const& file) override {
        this->file = file;
        report("downloaded;");
    }
    void onFailed(int code, char const* message) override {
        this->code = code;
        this->message = message;
        report("failed;");
    }
    // An empty file is answered without touching its body pointer, so a failed download compares
    // equal to "".
    std::string body() const { return file.empty() ? "" : std::string(file.body(), file.size()); }

    std::string events;
    // Stays -1 unless onFailed runs, which is what the success cases expect. A failure sets an
    // HTTP status, or 0 when no HTTP answer was the cause.
    int code = -1;
    std::string message;
    Browse::File file;

private:
    // Every report is appended, but only the first one ends the wait: the lengths are equal just
    // when events was empty before. A second report would leave something like
    // "downloaded;failed;", which the comparisons in the tests reject, instead of counting the
    // world down twice.
    void report(char const* event) {
        events += event;
        if (events.size() == std::string(event).size()) world_.finished();
    }
    World& world_;
};

// A world whose context has a cache over a directory store.
struct CachedWorld {
    // The cache uses the world's loop and directory, so world must be declared before cache. The
    // context is then replaced, because only a context built with the cache pointer will use it.
    CachedWorld() : cache(&world.loop, world.dir.file("cache")) {
        world.context =
            std::make_unique<Browse::Context>(&world.loop, DNS::Ip("0.0.0.0"), *world.resolver, &cache, nullptr);
    }
    // Members are destroyed in reverse order, so the cache would go before the world and its
    // context. Dropping the context first keeps it from holding a pointer to a dead cache.
    ~CachedWorld() { world.context.reset(); }

    // one GET (or a post) to its end
    std::unique_ptr<Fetch> get(std::string const& url, unsigned redirects = 10) {
        // The download keeps a raw pointer to the Fetch. Holding it by unique_ptr keeps that
        // address valid when the result is handed to the caller.
        auto fetch = std::make_unique<Fetch>(world);
        world.context->download(Browse::Url(url), fetch.get(), redirects);
        EXPECT_TRUE(world.run(15)) << url;
        return fetch;
    }
    std::unique_ptr<Fetch> post(std::string const& url, Browse::PostData data) {
        auto fetch = std::make_unique<Fetch>(world);
        world.context->download(Browse::Url(url), std::move(data), fetch.get(), 10);
        EXPECT_TRUE(world.run(15)) << url;
        return fetch;
    }

    World world;
    StoreCache cache;
};

// Finds the running fixture and reads back what it logged. The log outlives a single test, so
// callers take the count of hits first and look only at the lines after it.
struct Nginx {
    Nginx() {
        present = !Testing::fixtureDir("nginxdownloads").empty();
        // The port stays empty when the fixture is absent, so tests must assert present before
        // they build a URL.
        if (present) port = Testing::fixtureValue("nginxdownloads", "port");
        while (!port.empty() && port.back() == '\n') port.pop_back();
    }
    std::string url(std::string const& path, char const* host = "localhost") const {
        return std::string("http://") + host + ":" + port + path;
    }
    // "METHOD URI STATUS" lines of the access log naming the URI
    std::vector<std::string> hits(std::string const& uri) const {
        std::string log = Testing::fixtureValue("nginxdownloads", "log");
        while (!log.empty() && log.back() == '\n') log.pop_back();
        std::vector<std::string> found;
        std::string text = Testing::readFile(log);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            // A last line without its line end still counts. Setting end to the size also finishes
            // the loop, since start then moves one past it.
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            size_t blank = line.find(' ');
            // The URI is compared together with the blank after it, so a longer URI with the same
            // start does not match. For "/form", the line "GET /form 200" matches from position 4,
            // while "POST /form-redirect 302" offers "/form-" where "/form " is wanted.
            if (blank != std::string::npos && line.compare(blank + 1, uri.size() + 1, uri + " ") == 0)
                found.push_back(line);
            start = end + 1;
        }
        return found;
    }
    // the lines logged after the first `before` ones: nginx may write a line a moment
    // after the answer went out, so wait (up to 5 s) for `count` of them, then a little
    // longer so that an unexpected further hit still shows
    std::vector<std::string> hitsAfter(std::string const& uri, size_t before, size_t count) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Running out of time is not an error here. The lines found so far are returned, and the
        // caller's comparison then shows what was missing.
        while (hits(uri).size() < before + count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto all = hits(uri);
        // The minimum keeps the start iterator within the vector if the log now has fewer matching
        // lines than were counted before.
        return std::vector<std::string>(all.begin() + long(std::min(before, all.size())), all.end());
    }
    bool present;
    std::string port;
};

TEST(BrowseDownloads, RedirectsAndFailures) {
    Nginx nginx;
    ASSERT_TRUE(nginx.present) << "the nginxdownloads fixture is not running";
    struct Case {
        char const* path;
        // How many redirects may be followed. One met with none left fails with its own status:
        // from /chain/1 a budget of 3 reaches the file, 2 stops at the third answer with 307, and
        // 0 stops at the first with 301.
        unsigned redirects;
        char const* events;
        int code;
        char const* body;
    };
    std::vector<Case> cases = {
        // absolute 301, relative "3" joined to /chain/2, then 307 to /small.txt
        {"/chain/1", 3, "downloaded;", -1, "hello"},
        {"/chain/1", 2, "failed;", 307, ""},
        {"/chain/1", 0, "failed;", 301, ""},
        {"/x/y.html", 1, "downloaded;", -1, "png"},
        {"/missing", 10, "failed;", 404, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " with " + std::to_string(c.redirects));
        World world;
        auto fetch = std::make_unique<Fetch>(world);
        world.context->download(Browse::Url(nginx.url(c.path)), fetch.get(), c.redirects);
        ASSERT_TRUE(world.run(15));
        EXPECT_EQ(fetch->events, c.events);
        EXPECT_EQ(fetch->code, c.code);
        EXPECT_EQ(fetch->body(), c.body);
        // Only a positive code is an HTTP status, and those share one message. Successful cases
        // still hold -1 and an empty message, so they are skipped.
        if (fetch->code > 0) {
            EXPECT_EQ(fetch->message, "download failed");
        }
    }
    // below HTTP: nobody listens
    World world;
    Fetch fetch(world);
    world.context->download(Browse::Url(std::string("http://127.0.0.1:1/")), &fetch, 10);
    ASSERT_TRUE(world.run(15));
    EXPECT_EQ(fetch.events, "failed;");
    // With no connection there is no status to report, so the code is 0 and not the initial -1.
    EXPECT_EQ(fetch.code, 0);
}

// Every hop is a download of its own: the address lists judge it again, and locations
// of any bytes end the chain cleanly.
TEST(BrowseDownloads, RedirectHopsAreCheckedAgain) {
    struct Case {
        std::string location;
        int code;
        char const* message;
    };
    // The first two locations are usable URLs, so the next hop starts and is refused with code 0
    // and a message of its own. The last two, an unclosed bracket and raw control bytes, give no
    // next hop, and the 302 itself is reported as the failure.
    std::vector<Case> cases = {
        {"http://127.0.0.2:1/x", 0, "IP blacklisted"},
        {"ftp://127.0.0.1/x", 0, "Protocol not supported"},
        {"http://[::1/x", 302, "download failed"},
        {std::string("\x01\xff://\x7f"), 302, "download failed"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.location);
        Testing::Peer peer([&c](Testing::Peer& peer, int fd) {
            // The loop keeps answering on the same connection until no further header arrives.
            // Each answer is the same redirect.
            while (peer.readHeader(fd))
                peer.send(fd, "HTTP/1.1 302 Found\r\nLocation: " + c.location + "\r\nContent-Length: 0\r\n\r\n");
        });
        World world;
        std::string blocked = "127.0.0.2";
        world.context->blocked = Browse::IpAddresses(blocked.data(), blocked.size());
        Fetch fetch(world);
        // Five redirects are allowed, so none of the failures below comes from a used-up budget.
        world.context->download(Browse::Url("http://127.0.0.1:" + std::to_string(peer.port()) + "/"), &fetch, 5);
        ASSERT_TRUE(world.run(15));
        EXPECT_EQ(fetch.events, "failed;");
        EXPECT_EQ(fetch.code, c.code);
        EXPECT_EQ(fetch.message, c.message);
    }
}

// Each path is downloaded twice through a fresh cache, and the server's log tells what the second
// download did: no second line means it was served from the cache, a 304 means the entry was
// revalidated, and another 200 means it was fetched in full.
TEST(BrowseDownloads, CachingRulesCountedByServerHits) {
    Nginx nginx;
    ASSERT_TRUE(nginx.present);
    struct Case {
        char const* path;
        bool stored;
        // The lifetime passed to the cache, in seconds, with -1 for none given. It has no meaning
        // when stored is false.
        long ttl;
        // the statuses the server logs for two downloads in a row
        std::vector<std::string> hits;
    };
    std::vector<Case> cases = {
        // an entity tag alone: a year, and every later use revalidates
        {"/tagged/f.txt", true, 31536000, {"GET /tagged/f.txt 200", "GET /tagged/f.txt 304"}},
        {"/maxage/f.txt", true, 60, {"GET /maxage/f.txt 200"}},
        {"/expires/f.txt", true, 3600, {"GET /expires/f.txt 200"}},
        {"/nostore/f.txt", false, 0, {"GET /nostore/f.txt 200", "GET /nostore/f.txt 200"}},
        {"/private/f.txt", false, 0, {"GET /private/f.txt 200", "GET /private/f.txt 200"}},
        {"/zero/f.txt", false, 0, {"GET /zero/f.txt 200", "GET /zero/f.txt 200"}},
        {"/expired/f.txt", false, 0, {"GET /expired/f.txt 200", "GET /expired/f.txt 200"}},
        // no lifetime given: kept, but never fresh
        {"/plain/f.txt", true, -1, {"GET /plain/f.txt 200", "GET /plain/f.txt 200"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        // The expected body follows from the first path segment: in "/tagged/f.txt" the second
        // slash is at 7, so substr(1, 6) gives "tagged" and the body is "tagged body".
        std::string kind = std::string(c.path).substr(1, std::string(c.path).find('/', 1) - 1);
        std::string expected = kind + " body";
        size_t before = nginx.hits(c.path).size();
        CachedWorld world;
        std::string url = nginx.url(c.path);
        // The first download carries a fragment and the second does not. Both have to meet the
        // same entry, or the cached cases would log a second 200.
        auto first = world.get(url + "#fragment");
        EXPECT_EQ(first->events, "downloaded;");
        EXPECT_EQ(first->body(), expected);
        auto second = world.get(url);
        EXPECT_EQ(second->events, "downloaded;");
        // Holds for the 304 case too, where the server sends no body and the bytes have to come
        // from the stored entry.
        EXPECT_EQ(second->body(), expected);
        EXPECT_EQ(second->file.type(), "text/plain");
        EXPECT_EQ(second->file.name(), "f.txt");

        EXPECT_EQ(nginx.hitsAfter(c.path, before, c.hits.size()), c.hits);
        if (!c.stored) {
            EXPECT_TRUE(world.cache.stores.empty());
            continue;
        }
        // the key is the URL without its fragment
        ASSERT_FALSE(world.cache.stores.empty());
        EXPECT_EQ(world.cache.stores.front().first, url);
        long ttl = world.cache.stores.front().second;
        // The Expires lifetime depends on the clock at the time of the answer, so it may fall
        // slightly short of 3600. The other lifetimes are fixed and compared exactly.
        if (c.ttl == 3600) {
            // Expires minus now and max-age=3600: the smaller, a second lost at most
            EXPECT_GE(ttl, 3598);
            EXPECT_LE(ttl, 3600);
        } else {
            EXPECT_EQ(ttl, c.ttl);
        }
        // the entry: the header as received (names, colons, line ends), then the body
        std::string const& entry = world.cache.entries[url];
        EXPECT_EQ(entry.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << entry;
        EXPECT_NE(entry.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << entry;
        // The entry has to be readable as a header again, so no delimiter in it may have been
        // overwritten with a zero byte.
        EXPECT_EQ(entry.find('\0'), std::string::npos);
        EXPECT_EQ(entry.substr(entry.size() - expected.size()), expected);
        // The first blank line must be followed by the body and nothing more. For "tagged body"
        // the position of that blank line plus 4 plus 11 has to be the entry's size.
        EXPECT_EQ(entry.find("\r\n\r\n") + 4 + expected.size(), entry.size());
    }
}

TEST(BrowseDownloads, PostsAreNeverStoredAndRedirectAsGet) {
    Nginx nginx;
    ASSERT_TRUE(nginx.present);
    size_t before = nginx.hits("/form").size();
    CachedWorld world;
    Browse::PostData data;
    data.add("name", "a b&c");
    auto posted = world.post(nginx.url("/form"), data);
    EXPECT_EQ(posted->events, "downloaded;");
    EXPECT_EQ(posted->body(), "posted");
    // the post's answer (max-age=60) is not stored: the next GET asks the server, and
    // only that answer serves the third download
    EXPECT_TRUE(world.cache.stores.empty());
    // This GET and the next are told apart only by the log: the first adds "GET /form 200", the
    // second adds nothing because the entry is fresh.
    EXPECT_EQ(world.get(nginx.url("/form"))->body(), "posted");
    EXPECT_EQ(world.get(nginx.url("/form"))->body(), "posted");
    EXPECT_EQ(nginx.hitsAfter("/form", before, 2), (std::vector<std::string>{"POST /form 200", "GET /form 200"}));

    // The count is taken again because it belongs to one URI, and the checks below look at a
    // different one.
    before = nginx.hits("/form-redirect").size();
    auto redirected = world.post(nginx.url("/form-redirect"), data);
    EXPECT_EQ(redirected->events, "downloaded;");
    EXPECT_EQ(redirected->body(), "hello");
    // The redirect leads to another path, so the request that follows it is not in this list. One
    // line shows that the form was not posted here twice.
    EXPECT_EQ(nginx.hitsAfter("/form-redirect", before, 1), std::vector<std::string>{"POST /form-redirect 302"});
}

// A peer whose answers carry a Date some seconds back and max-age=60; a request with
// If-None-Match gets 304.
TEST(BrowseDownloads, FreshnessFollowsDateAndMaxAge) {
    // With max-age=60, a Date 30 s back leaves about 30 s of life, so the second download needs no
    // request. A Date 90 s back makes the answer stale on arrival, so the second download asks
    // again with the entity tag.
    for (int back : {30, 90}) {
        SCOPED_TRACE(back);
        Testing::Peer peer([back](Testing::Peer& peer, int fd) {
            while (peer.readHeader(fd)) {
                // The header just read is the last one recorded, so back() is the request being
                // answered.
                std::string request = peer.requests().back();
                char date[64];
                std::time_t when = std::time(nullptr) - back;
                std::tm parts{};
                gmtime_r(&when, &parts);
                std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
                // The match is exact, with the field name in the lower case the client sends and
                // the quotes of the tag included. Any other spelling would get the full answer.
                if (request.find("if-none-match: \"v1\"\r\n") != std::string::npos) {
                    peer.send(fd, std::string("HTTP/1.1 304 Not Modified\r\nDate: ") + date + "\r\n\r\n");
                } else {
                    peer.send(fd, std::string("HTTP/1.1 200 OK\r\nDate: ") + date +
                                      "\r\nCache-Control: max-age=60\r\nETag: \"v1\"\r\nContent-Length: 5\r\n\r\ndated");
                }
            }
        });
        CachedWorld world;
        std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/d";
        EXPECT_EQ(world.get(url)->body(), "dated");
        auto second = world.get(url);
        EXPECT_EQ(second->events, "downloaded;");
        EXPECT_EQ(second->body(), "dated");
        auto requests = peer.requests();
        // Must be an ASSERT, as the check for 90 reads requests[1], which would not exist if the
        // second download had been served without asking.
        ASSERT_EQ(requests.size(), back == 30 ? 1u : 2u);
        if (back == 90) {
            EXPECT_NE(requests[1].find("if-none-match: \"v1\"\r\n"), std::string::npos);
        }
    }
}

// A stale copy whose revalidation fails is reported as the failure and not stored
// again: the cache keeps only what an exchange produced or confirmed.
TEST(BrowseDownloads, AFailedRevalidationStoresNothing) {
    Testing::Peer peer([](Testing::Peer& peer, int fd) {
        while (peer.readHeader(fd)) {
            // The current request is already counted, so size 1 means the first download. Every
            // later request gets the 404.
            if (peer.requests().size() == 1) {
                // A Date in 1970 puts the answer far past its 60 s at once. It is still kept, as
                // the single store counted below shows, and the entity tag gives the next download
                // something to revalidate.
                peer.send(fd, "HTTP/1.1 200 OK\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
                              "Cache-Control: max-age=60\r\nETag: \"v1\"\r\nContent-Length: 3\r\n\r\nold");
            } else {
                peer.send(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone");
            }
        }
    });
    CachedWorld world;
    std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/r";
    EXPECT_EQ(world.get(url)->body(), "old");
    auto second = world.get(url);
    // The old body is at hand in the cache, but it must not stand in for the 404.
    EXPECT_EQ(second->events, "failed;");
    EXPECT_EQ(second->code, 404);
    EXPECT_EQ(world.cache.stores.size(), 1u);
    EXPECT_EQ(peer.requests().size(), 2u);
}

TEST(BrowseDownloads, AnUnparsableEntryIsFetchedAgain) {
    Testing::Peer peer([](Testing::Peer& peer, int fd) {
        while (peer.readHeader(fd)) peer.send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    CachedWorld world;
    std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/e";
    // a store holding junk under the key
    std::string junk = "not a header";
    // A storer that wants no news still has to free itself, since the cache only calls onStored
    // and does not delete it.
    struct Ignore : Browse::Cache::Storer {
        void onStored(std::string const&) override { delete this; }
    };
    // The lifetime of 60 s keeps the junk available, so the download really meets it and does not
    // simply find the key missing.
    world.cache.store(url, junk.data(), junk.size(), 60, new Ignore);
    EXPECT_EQ(world.get(url)->body(), "ok");
    EXPECT_EQ(peer.requests().size(), 1u);
}

// The name is taken from the first source that gives a usable one: the filename of
// Content-Disposition, then the name of Content-Type, then the last segment of the URL's path
// without its query. A refused name falls through to the next source, so ".." ends up as "y".
TEST(BrowseDownloads, FileNames) {
    struct Case {
        char const* url;
        char const* lines;
        char const* name;
        char const* type;
    };
    // Directories are dropped after quoting and percent encoding are undone. The name with
    // backslashes reads a\..\b.txt once unescaped and becomes "b.txt", and %0A turns into a line
    // feed, which makes the whole name unusable.
    std::vector<Case> cases = {
        {"http://h/x/y", "Content-Disposition: attachment; filename=report.csv\r\nContent-Type: text/csv; name=n.csv\r\n",
         "report.csv", "text/csv"},
        {"http://h/x/y", "Content-Type: text/csv; name=data.csv\r\n", "data.csv", "text/csv"},
        {"http://h/dir/file.txt?x=1", "", "file.txt", ""},
        {"http://h", "", "", ""},
        {"http://h/", "", "", ""},
        // names only: directories dropped, "..", and control bytes refused
        {"http://h/x/y", "Content-Disposition: attachment; filename=\"../../etc/passwd\"\r\n", "passwd", ""},
        {"http://h/x/y", "Content-Disposition: attachment; filename=\"..\"\r\n", "y", ""},
        {"http://h/x/y", "Content-Disposition: attachment; filename*=utf-8''a%0Ab.txt\r\n", "y", ""},
        {"http://h/x/y", "Content-Type: text/plain; name=\"a\\\\..\\\\b.txt\"\r\n", "b.txt", "text/plain"},
        // a multipart type without boundary does not parse
        {"http://h/x/y", "Content-Type: multipart/mixed; name=m.txt\r\n", "y", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + c.lines);
        std::string bytes = std::string("HTTP/1.1 200 OK\r\n") + c.lines + "\r\nbody";
        Browse::File::Members members(Browse::Url(std::string(c.url)), bytes.data(), bytes.size(), false);
        EXPECT_EQ(members.fileName, c.name);
        EXPECT_EQ(members.contentType, c.type);
        // The members keep the complete answer, header and body, and not just the body.
        EXPECT_EQ(members.data, bytes);
    }
    std::string junk = "HTTP/1.1 200 OK\r\nno colon\r\n\r\n";
    // A header line without a colon makes the whole answer invalid and throws. A Content-Type
    // value that does not parse, as in the multipart case above, only leaves the type empty.
    EXPECT_THROW(Browse::File::Members(Browse::Url(std::string("http://h/")), junk.data(), junk.size(), false),
                 std::runtime_error);
}

TEST(BrowseDownloads, DatesAndPostBodies) {
    // The fallback returned when the text is not a date. It is far from the expected time, so a
    // failed parse cannot pass for a good one.
    double now = 1000;
    struct Case {
        char const* text;
        double expected;
    };
    // All the accepted forms name the same second in UTC, including those without a zone. The
    // fraction is dropped and the two-digit year 26 is read as 2026. Text after a complete date
    // makes the whole value count as no date.
    std::vector<Case> cases = {
        {"2026-12-16 09:30:00", 1797413400},
        {"2026-12-16 09:30:00.250", 1797413400},
        {"Wed, 16 Dec 2026 09:30:00 GMT", 1797413400},
        {"Wednesday, 16-Dec-26 09:30:00 GMT", 1797413400},
        {"Wed Dec 16 09:30:00 2026", 1797413400},
        {"Wed, 16 Dec 2026 09:30:00 GMT junk", now},
        {"yesterday", now},
        {"", now},
    };
    for (auto const& c : cases) EXPECT_EQ(Browse::httpTime(c.text, now), c.expected) << c.text;

    Browse::PostData data;
    data.add("a b", "x&y=z");
    // Copied between the two adds, so the copy must keep one pair while the original grows to two.
    Browse::PostData copy = data;
    data.add("\xc3\xa9", "-._~/");
    // A blank becomes "+", while letters and "-._~" stay. Other bytes become "%" and two
    // lower-case hex digits, so the two UTF-8 bytes of the accented letter give %c3%a9. Pairs are
    // joined by "&".
    EXPECT_EQ(data.body(), "a+b=x%26y%3dz&%c3%a9=-._~%2f");
    EXPECT_EQ(copy.body(), "a+b=x%26y%3dz");
    EXPECT_STREQ(copy.contentType(), "application/x-www-form-urlencoded");
}

// No world or loop is set up here: the constructor runs the whole download, returns with the file
// complete, and throws a runtime_error on failure.
TEST(BrowseDownloads, Blocking) {
    Nginx nginx;
    ASSERT_TRUE(nginx.present);
    Browse::File file(Browse::Url(nginx.url("/chain/1", "127.0.0.1")));
    EXPECT_EQ(std::string(file.body(), file.size()), "hello");
    // The name comes from the URL at the end of the redirects; the first URL would have given "1".
    EXPECT_EQ(file.name(), "small.txt");
    EXPECT_EQ(file.header()->status(), 200u);

    Browse::PostData data;
    data.add("k", "v");
    Browse::File posted(Browse::Url(nginx.url("/form", "127.0.0.1")), data);
    EXPECT_EQ(std::string(posted.body(), posted.size()), "posted");

    try {
        Browse::File missing(Browse::Url(nginx.url("/missing", "127.0.0.1")));
        // Reached only if the constructor returned normally, so a missing exception fails the
        // test.
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "download failed");
    }
    // a resolver with a private hosts file and no name servers
    Testing::TempDir dir;
    std::string hosts = dir.file("hosts");
    // The temporary stream is closed at the end of this statement, so the line is on disk before a
    // resolver reads the file.
    std::ofstream(hosts) << "127.0.0.1 known.test\n";
    // Holds a bare pointer into hosts, so that string must stay alive and unchanged as long as
    // resolution is used.
    Browse::Resolution resolution{nullptr, hosts.c_str()};
    Browse::BlockingFile known(Browse::Url(nginx.url("/small.txt", "known.test")), resolution);
    EXPECT_EQ(std::string(known.body(), known.size()), "hello");
    try {
        // The name is not in the hosts file and there is no name server to ask, so the download
        // ends at the lookup, before any connection to the server.
        Browse::BlockingFile unknown(Browse::Url(nginx.url("/small.txt", "unknown.test")), resolution);
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "IP lookup error");
    }
}

} // namespace
