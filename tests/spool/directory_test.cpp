// The pickup directory against the private broker of the rabbitmq fixture: files in
// real temporary directories become inbox documents, read back with python3-pika
// (tests/rabbit/queues.py); a second process holds locks; a reject-publish queue loses
// documents.
#include <gtest/gtest.h>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include "base/event/loop.h"
#include "base/json/value.h"
#include "base/toolbox/options.h"
#include "config/values/proxy.h"
#include "config/sections/sections.h"
#include "holder.h"
#include "rabbit/clients/connection.h"
#include "emailsettings.h"
#include "spool/directory.h"
#include "spool/progress.h"
#include "spool/task.h"
#include "support.h"

namespace {

using namespace RabbitTest;
using Tavolen::JSON::Value;
using Options = std::map<std::string, std::string>;
namespace fs = std::filesystem;

std::string unique(std::string const& base) {
    static std::atomic<int> counter{0};
    return base + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

std::string tool(std::string const& arguments, int* status = nullptr) {
    return Testing::capture("/usr/bin/python3 '" + std::string(RABBIT_TESTS) + "/queues.py' '" + plainAddress() +
                                "' " + arguments + " 2>&1",
                            status);
}

void write(std::string const& path, std::string const& text) { std::ofstream(path, std::ios::binary) << text; }

template <typename Predicate>
bool until(Predicate predicate, double seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct Owner : Rabbit::ExtendedHandler {
    void onReceived(Rabbit::Connection*, std::shared_ptr<Email::Message> const&) override {}
    void onError(Rabbit::Connection*, char const*) override {}
    void onClosed(Rabbit::Connection*) override {}
};

// the pickup settings over a directory of the test
class SpoolSettings {
public:
    explicit SpoolSettings(Options given) {
        static char const* names[] = {"spool-directory", "spool-fail-directory", "spool-delay", "spool-remove",
                                      "spool-extract",   "spool-open-files",     "spool-threads", "user", nullptr};
        options_ = std::make_unique<Tavolen::Toolbox::Options>(names);
        std::vector<std::string> args{"test"};
        for (auto const& [name, value] : given) args.push_back("--" + name + "=" + value);
        std::vector<char const*> argv;
        for (auto const& arg : args) argv.push_back(arg.c_str());
        argv.push_back(nullptr);
        options_->parse(int(args.size()), argv.data());
        Config::Proxy proxy(options_.get());
        spool_ = std::make_unique<Config::Spool>(proxy);
    }
    Config::Spool const& operator*() const { return *spool_; }

private:
    std::unique_ptr<Tavolen::Toolbox::Options> options_;
    std::unique_ptr<Config::Spool> spool_;
};

// a broker connection with its own inbox, a pickup directory and what arrived
class Pickup {
public:
    explicit Pickup(std::string const& inboxArguments = "{}")
        : outbox(unique("outbox")),
          inbox(unique("inbox")),
          settings(Options{{"rabbitmq-address", plainAddress()}, {"rabbitmq-outbox", outbox}, {"rabbitmq-inbox", inbox}}) {
        int status = -1;
        auto out = tool("declare '" + outbox + "'", &status) + tool("declare '" + inbox + "' '" + inboxArguments + "'");
        EXPECT_EQ(status, 0) << out;
        connection = std::make_unique<Rabbit::Connection>(&loop, &owner, nullptr, nullptr, settings.rabbit(),
                                                          settings.email());
    }
    ~Pickup() {
        directory.reset();
        connection.reset();
        tool("delete '" + outbox + "' '" + inbox + "'");
    }

    // starts the pickup directory on the test's directory with the options
    void start(Options options, uint64_t maxSize = 0) {
        options["spool-directory"] = dir.path();
        spool = std::make_unique<SpoolSettings>(options);
        directory = std::make_unique<Spool::Directory>(*connection, **spool, maxSize);
    }

    // what arrived so far (each document once)
    std::vector<Value> const& documents() {
        std::istringstream in(tool("get '" + inbox + "'"));
        for (std::string line; std::getline(in, line);) {
            Value entry = Tavolen::JSON::Parsed(line).value();
            arrived.push_back(Tavolen::JSON::Parsed(entry.get("body").str()).value());
        }
        return arrived;
    }
    bool waitFor(size_t count, double seconds = 60) {
        return until([&] { return documents().size() >= count; }, seconds);
    }
    bool idle() {
        return until([&] { return directory->inflight() == 0 && directory->queued() == 0; });
    }

    Testing::TempDir dir;
    std::string outbox, inbox;
    EmailTest::Settings settings;
    Tavolen::Event::ThreadLoop loop;
    Owner owner;
    std::unique_ptr<Rabbit::Connection> connection;
    std::unique_ptr<SpoolSettings> spool;
    std::unique_ptr<Spool::Directory> directory;
    std::vector<Value> arrived;
};

std::string message(std::string const& headers, std::string const& body = "Hello.\r\n") {
    return headers + "Subject: test\r\nMessage-ID: <m1@example.org>\r\n\r\n" + body;
}

class PickupDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        if (broker("port").empty()) GTEST_SKIP() << "no broker fixture";
    }
};

TEST_F(PickupDirectory, EachRecipientBecomesOneDocumentAndTheFileGoesAfterTheConfirms) {
    for (std::string remove : {"1", "0"}) {
        Pickup pickup;
        std::string text = message("From: Sender <sender@example.org>\r\nTo: a@example.org, B <b@example.org>\r\n"
                                   "Cc: c@example.com\r\n");
        write(pickup.dir.file("three.eml"), text);
        pickup.start({{"spool-delay", "0"}, {"spool-remove", remove}});
        ASSERT_TRUE(pickup.waitFor(3)) << remove;
        ASSERT_TRUE(pickup.idle());
        auto docs = pickup.documents();
        ASSERT_EQ(docs.size(), 3u);
        std::set<std::string> recipients;
        for (auto const& doc : docs) {
            recipients.insert(doc.get("recipient").str());
            EXPECT_EQ(doc.get("envelope").str(), "sender@example.org");
            Value spool = doc.get("spool");
            EXPECT_EQ(spool.get("directory").str(), pickup.dir.path());
            EXPECT_EQ(spool.get("file").str(), "three.eml");
            EXPECT_EQ(spool.get("size").numeric(), int64_t(text.size()));
            EXPECT_EQ(spool.get("user").str(), "root");
            Value extracted = doc.get("extracted");
            EXPECT_EQ(extracted.get("envelope").get("local").str(), "sender");
            EXPECT_EQ(extracted.get("envelope").get("domain").str(), "example.org");
            std::string recipient = doc.get("recipient").str();
            EXPECT_EQ(extracted.get("recipient").get("local").str() + "@" +
                          extracted.get("recipient").get("domain").str(),
                      recipient);
            EXPECT_NE(doc.get("mime").str().find("Hello."), std::string::npos);
        }
        EXPECT_EQ(recipients, (std::set<std::string>{"a@example.org", "b@example.org", "c@example.com"}));
        // apart from the recipient and its summary, the three are the same document
        auto without = [](Value doc) {
            Value copy = doc.clone(true);
            copy.unset("recipient");
            Value extracted = copy.get("extracted");
            extracted.unset("recipient");
            return copy;
        };
        EXPECT_TRUE(without(docs[0]).equals(without(docs[1])));
        EXPECT_TRUE(without(docs[0]).equals(without(docs[2])));
        EXPECT_EQ(fs::exists(pickup.dir.file("three.eml")), remove == "0");
    }
}

TEST_F(PickupDirectory, EnvelopeHeaderSetsTheEnvelopeWhenPropertiesAreTaken) {
    struct Case {
        std::string extract, envelope, domain;
        bool headerKept;
    } cases[] = {{"1", "bounces@example.net", "example.net", false}, {"0", "sender@example.org", "example.org", true}};
    for (auto const& c : cases) {
        Pickup pickup;
        write(pickup.dir.file("env.eml"),
              message("X-PV-Envelope: bounces@example.net\r\nFrom: sender@example.org\r\nBcc: r@example.org\r\n"));
        pickup.start({{"spool-delay", "0"}, {"spool-extract", c.extract}});
        ASSERT_TRUE(pickup.waitFor(1)) << c.extract;
        Value doc = pickup.documents()[0];
        EXPECT_EQ(doc.get("recipient").str(), "r@example.org");
        EXPECT_EQ(doc.get("envelope").str(), c.envelope);
        EXPECT_EQ(doc.get("extracted").get("envelope").get("domain").str(), c.domain);
        EXPECT_EQ(doc.get("mime").str().find("X-PV-Envelope") != std::string::npos, c.headerKept);
    }
}

TEST_F(PickupDirectory, FilesThatCannotBePublishedGoToTheFailDirectory) {
    struct Case {
        std::string name, content;
        uint64_t maxSize;
        bool failDirectory;
        std::string warning;
    } cases[] = {
        {"norecipients.eml", message("From: s@example.org\r\n"), 0, true, "No recipients in "},
        {"norecipients.eml", message("From: s@example.org\r\n"), 0, false, "No recipients in "},
        {"large.eml", message("To: r@example.org\r\n", std::string(5000, 'x') + "\r\n"), 4096, true,
         "is larger than 4096 bytes"},
        {"large.eml", message("To: r@example.org\r\n", std::string(5000, 'x') + "\r\n"), 4096, false,
         "is larger than 4096 bytes"},
    };
    for (auto const& c : cases) {
        Pickup pickup;
        Testing::TempDir fail;
        write(pickup.dir.file(c.name), c.content);
        LogRecorder log;
        Options options{{"spool-delay", "0"}};
        if (c.failDirectory) options["spool-fail-directory"] = fail.path();
        pickup.start(options, c.maxSize);
        ASSERT_TRUE(until([&] { return !log.matching(c.warning).empty(); })) << c.name;
        ASSERT_TRUE(pickup.idle());
        EXPECT_TRUE(pickup.documents().empty());
        EXPECT_EQ(fs::exists(pickup.dir.file(c.name)), !c.failDirectory) << c.name;
        std::vector<std::string> moved;
        for (auto const& entry : fs::directory_iterator(fail.path())) moved.push_back(entry.path().filename());
        if (!c.failDirectory) {
            EXPECT_TRUE(moved.empty());
            continue;
        }
        ASSERT_EQ(moved.size(), 1u) << c.name;
        // name "." milliseconds "." five digits
        std::smatch match;
        ASSERT_TRUE(std::regex_match(moved[0], match, std::regex("(.*)\\.([0-9]+)\\.([0-9]{5})"))) << moved[0];
        EXPECT_EQ(match[1].str(), c.name);
        long millis = std::stol(match[2].str());
        long now = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
        EXPECT_LE(millis, now);
        EXPECT_GT(millis, now - 120000);
        EXPECT_EQ(Testing::readFile(fail.file(moved[0])), c.content);
    }
}

TEST_F(PickupDirectory, FailedMoveIsLoggedAndTheFileStays) {
    // a fail directory on another file system: the rename fails (EXDEV)
    Pickup pickup;
    struct stat here, there;
    if (::stat(pickup.dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    std::string fail = "/dev/shm/" + unique("pv-spool-fail");
    fs::create_directory(fail);
    write(pickup.dir.file("stuck.eml"), message("From: s@example.org\r\n"));
    LogRecorder log;
    pickup.start({{"spool-delay", "0"}, {"spool-fail-directory", fail}});
    ASSERT_TRUE(until([&] { return !log.matching("Could not move " + pickup.dir.file("stuck.eml")).empty(); }));
    ASSERT_TRUE(pickup.idle());
    EXPECT_TRUE(fs::exists(pickup.dir.file("stuck.eml")));
    EXPECT_TRUE(fs::is_empty(fail));
    fs::remove_all(fail);
}

TEST_F(PickupDirectory, LockedFileIsPublishedOnce) {
    Pickup pickup;
    std::string path = pickup.dir.file("held.eml");
    write(path, message("To: r@example.org\r\n"));
    {
        SpoolTest::LockHolder holder(path);
        ASSERT_TRUE(holder.held());
        pickup.start({{"spool-delay", "0.3"}});
        ASSERT_TRUE(pickup.idle());
        // written again while the other process holds it: refused again
        write(path, message("To: r@example.org\r\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(pickup.idle());
        EXPECT_TRUE(fs::exists(path));
    }
    // written twice in a row: two close events, one publication
    write(path, message("To: r@example.org\r\n"));
    write(path, message("To: r@example.org\r\n"));
    ASSERT_TRUE(until([&] { return !fs::exists(path); }));
    ASSERT_TRUE(pickup.idle());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(pickup.documents().size(), 1u);
}

TEST_F(PickupDirectory, LinkToAFileOutsideIsNotPublished) {
    Pickup pickup;
    Testing::TempDir outside;
    write(outside.file("private"), message("To: thief@example.org\r\n", "secret\r\n"));
    fs::create_symlink(outside.file("private"), pickup.dir.file("link.eml"));
    write(pickup.dir.file("real.eml"), message("To: r@example.org\r\n"));
    LogRecorder log;
    pickup.start({{"spool-delay", "0"}});
    ASSERT_TRUE(until([&] { return !fs::exists(pickup.dir.file("real.eml")); }));
    ASSERT_TRUE(pickup.idle());
    auto docs = pickup.documents();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].get("recipient").str(), "r@example.org");
    EXPECT_TRUE(fs::is_symlink(pickup.dir.file("link.eml")));
    EXPECT_TRUE(fs::exists(outside.file("private")));
    EXPECT_EQ(log.matching("Could not open file " + std::to_string(ELOOP)).size(), 1u);
}

TEST_F(PickupDirectory, RefusedDocumentsKeepTheFile) {
    Pickup pickup(R"({"x-max-length": 0, "x-overflow": "reject-publish"})");
    write(pickup.dir.file("refused.eml"), message("To: r@example.org\r\n"));
    LogRecorder log;
    pickup.start({{"spool-delay", "0"}});
    ASSERT_TRUE(until([&] { return !log.matching("were not confirmed").empty(); }));
    ASSERT_TRUE(pickup.idle());
    EXPECT_TRUE(fs::exists(pickup.dir.file("refused.eml")));
    auto warnings = log.matching("were not confirmed");
    EXPECT_NE(warnings[0].find("W:1 of 1 documents of " + pickup.dir.file("refused.eml")), std::string::npos)
        << warnings[0];
}

// A file of two documents whose second the broker refuses (a full queue) while the
// first is queued: kept, the file would be published whole again and the first arrive
// twice. The refused one goes again until the broker takes it (here once the first is
// taken out of the queue), then the file goes: each document once, after a restart too.
TEST_F(PickupDirectory, ADocumentRefusedWhileAnotherIsQueuedGoesAgain) {
    Pickup pickup(R"({"x-max-length": 1, "x-overflow": "reject-publish"})");
    write(pickup.dir.file("two.eml"), message("To: a@example.org, b@example.org\r\n"));
    pickup.start({{"spool-delay", "0"}});
    ASSERT_TRUE(pickup.waitFor(1));
    ASSERT_TRUE(until([&] { return pickup.documents().size() >= 2 || pickup.idle(); }, 40));
    pickup.idle();
    if (fs::exists(pickup.dir.file("two.eml"))) {
        // what the next start does with a file that stayed
        pickup.directory.reset();
        pickup.start({{"spool-delay", "0"}});
        until([&] { return pickup.documents().size() >= 3; }, 20);
        pickup.idle();
    }
    std::vector<std::string> recipients;
    for (auto const& document : pickup.documents()) recipients.push_back(document.get("recipient").str());
    std::sort(recipients.begin(), recipients.end());
    EXPECT_EQ(recipients, (std::vector<std::string>{"a@example.org", "b@example.org"}));
    EXPECT_FALSE(fs::exists(pickup.dir.file("two.eml")));
}

// A stop while a file of three documents has one queued and two refused (a full queue):
// the file stays, and what is queued of it is recorded beside it, so that the next start
// publishes only the other two. Each document arrives once (taken whole again, the file
// gave the first twice), and the record goes with the file.
TEST_F(PickupDirectory, AFileHalfQueuedAtAStopPublishesOnlyTheRestAfterTheRestart) {
    Pickup pickup(R"({"x-max-length": 1, "x-overflow": "reject-publish"})");
    std::string const file = pickup.dir.file("three.eml");
    write(file, message("To: a@example.org, b@example.org, c@example.org\r\n"));
    LogRecorder log;
    pickup.start({{"spool-delay", "0"}});
    // one queued, the others refused and going again
    ASSERT_TRUE(until([&] { return !log.matching("publishes of received documents").empty(); }, 30))
        << ::testing::PrintToString(log.matching(""));
    pickup.directory.reset();
    ASSERT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(Spool::Progress::of(file)));
    auto stayed = log.matching("were not confirmed");
    ASSERT_EQ(stayed.size(), 1u);
    EXPECT_NE(stayed[0].find("confirmed documents are recorded"), std::string::npos) << stayed[0];
    std::vector<std::string> before;
    for (auto const& document : pickup.documents()) before.push_back(document.get("recipient").str());
    ASSERT_EQ(before.size(), 1u);

    pickup.start({{"spool-delay", "0"}});
    // (the queue takes one at a time: taken out as they come)
    ASSERT_TRUE(pickup.waitFor(3, 60));
    ASSERT_TRUE(until([&] { return !fs::exists(file); }, 20));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<std::string> recipients;
    for (auto const& document : pickup.documents()) recipients.push_back(document.get("recipient").str());
    std::sort(recipients.begin(), recipients.end());
    EXPECT_EQ(recipients, (std::vector<std::string>{"a@example.org", "b@example.org", "c@example.org"}));
    EXPECT_FALSE(fs::exists(Spool::Progress::of(file)));
}

// A record that does not match its file (a new file of the same name) counts for nothing,
// and a torn last line is passed over.
TEST_F(PickupDirectory, AProgressRecordCountsOnlyForItsOwnFile) {
    Testing::TempDir dir;
    std::string const file = dir.file("m.eml");
    std::string const content = "To: a@example.org, b@example.org\r\n\r\nx\r\n";
    {
        Spool::Progress progress(file, content);
        EXPECT_TRUE(progress.read().empty());
        EXPECT_TRUE(progress.add({0, 2}));
        EXPECT_TRUE(progress.add({0, 2, 3}));
    }
    {
        std::ofstream(Spool::Progress::of(file), std::ios::app) << "7";
        Spool::Progress progress(file, content);
        EXPECT_EQ(progress.read(), (std::set<std::size_t>{0, 2, 3}));
    }
    {
        Spool::Progress other(file, content + "y");
        EXPECT_TRUE(other.read().empty());
        EXPECT_FALSE(fs::exists(Spool::Progress::of(file)));
    }
}

TEST_F(PickupDirectory, OpenFilesBoundTheFilesInFlight) {
    Pickup pickup;
    for (int i = 0; i < 12; ++i) write(pickup.dir.file("m" + std::to_string(i)), message("To: r@example.org\r\n"));
    auto remaining = [&] {
        size_t count = 0;
        for (auto const& entry : fs::directory_iterator(pickup.dir.path())) count += entry.is_regular_file();
        return count;
    };
    pickup.start({{"spool-delay", "3"}, {"spool-open-files", "10"}});
    bool sawTen = false;
    ASSERT_TRUE(until([&] {
        uint64_t queued = pickup.directory->queued();
        uint64_t inflight = pickup.directory->inflight();
        size_t left = remaining();
        EXPECT_LE(inflight, 10u);
        if (inflight == 10 && queued == 2) sawTen = true;
        // the eleventh starts only when one of the first ten has ended
        if (sawTen && queued < 2) {
            EXPECT_LT(left, 12u) << "queued " << queued;
        }
        return left == 0;
    }));
    EXPECT_TRUE(sawTen);
    EXPECT_TRUE(pickup.waitFor(12));
}

TEST_F(PickupDirectory, OnlyFilesClosedAfterWritingAreTakenAfterTheDelay) {
    Pickup pickup;
    Testing::TempDir elsewhere;
    // a file of the initial scan: once it is gone, the scan is over
    write(pickup.dir.file("first.eml"), message("To: first@example.org\r\n"));
    pickup.start({{"spool-delay", "1.5"}});
    ASSERT_TRUE(until([&] { return !fs::exists(pickup.dir.file("first.eml")); }));
    // moved in, then opened only for reading: seen at the next start only
    write(elsewhere.file("moved.eml"), message("To: moved@example.org\r\n"));
    fs::rename(elsewhere.file("moved.eml"), pickup.dir.file("moved.eml"));
    Testing::readFile(pickup.dir.file("moved.eml"));
    auto written = std::chrono::steady_clock::now();
    write(pickup.dir.file("new.eml"), message("To: new@example.org\r\n"));
    ASSERT_TRUE(until([&] { return !fs::exists(pickup.dir.file("new.eml")); }));
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count(), 1.5);
    // had the moved file been taken, it would have been before the new one (the same
    // delay from an earlier event): once nothing is waiting or in flight, it is not
    ASSERT_TRUE(pickup.idle());
    auto docs = pickup.documents();
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].get("recipient").str(), "first@example.org");
    EXPECT_EQ(docs[1].get("recipient").str(), "new@example.org");
    EXPECT_TRUE(fs::exists(pickup.dir.file("moved.eml")));
    // the next start takes it, hidden files too
    write(pickup.dir.file(".hidden.eml"), message("To: hidden@example.org\r\n"));
    pickup.directory.reset();
    pickup.start({{"spool-delay", "0"}});
    ASSERT_TRUE(pickup.waitFor(4));
    EXPECT_FALSE(fs::exists(pickup.dir.file("moved.eml")));
    EXPECT_FALSE(fs::exists(pickup.dir.file(".hidden.eml")));
}

TEST_F(PickupDirectory, StopKeepsWhatWasNotPublished) {
    Pickup pickup;
    for (int i = 0; i < 20; ++i) write(pickup.dir.file("s" + std::to_string(i)), message("To: r@example.org\r\n"));
    auto remaining = [&] {
        size_t count = 0;
        for (auto const& entry : fs::directory_iterator(pickup.dir.path())) count += entry.is_regular_file();
        return count;
    };
    pickup.start({{"spool-delay", "0"}, {"spool-open-files", "2"}});
    // stopped once it has begun
    ASSERT_TRUE(until([&] { return pickup.directory->inflight() > 0 || remaining() < 20; }));
    pickup.directory.reset();
    size_t left = remaining();
    // whatever is gone was confirmed (its document is in the inbox); whatever was not
    // published is still there
    EXPECT_TRUE(until([&] { return pickup.documents().size() + left >= 20; }, 10));
    EXPECT_EQ(pickup.documents().size() + left, 20u);
}

TEST_F(PickupDirectory, ConstructionFailsForADirectoryThatWentAway) {
    Pickup pickup;
    std::string path = pickup.dir.file("d");
    fs::create_directory(path);
    // the settings check the directory when they are read; it changes afterwards
    SpoolSettings settings({{"spool-directory", path}});
    auto thrown = [&]() -> std::string {
        try {
            Spool::Directory directory(*pickup.connection, *settings);
            return "";
        } catch (std::runtime_error const& error) {
            return error.what();
        }
    };
    EXPECT_EQ(thrown(), "");
    fs::remove(path);
    EXPECT_EQ(thrown(), "Cannot access file/directory for reading: " + path);
    write(path, "now a file");
    EXPECT_EQ(thrown(), "Path does not point to a valid directory!");
}

// The pickup under a broker's memory alarm (a broker of the suite's own: the alarm would
// stop the publishers of the suites beside it), lasting longer than the wait for the
// broker's answers (shortened here, as the delay before a file is taken again): nothing
// of the file is written while the broker blocks, so the file stays with nothing of it
// queued and is taken again without a restart; after the alarm each recipient arrives
// once and the file goes.
using BlockedPickup = RabbitTest::WithPrivateBroker<PickupDirectory>;

TEST_F(BlockedPickup, AFileThroughAnAlarmLongerThanTheWaitGoesOnceWithoutARestart) {
    struct Times {
        Times() {
            Spool::Task::confirmTimeout = 2;
            Spool::Directory::retakeDelay = 1;
        }
        ~Times() {
            Spool::Task::confirmTimeout = 120;
            Spool::Directory::retakeDelay = 30;
        }
    } times;
    Pickup pickup;
    LogRecorder log;
    Alarm alarm;
    ASSERT_EQ(alarm.status, 0) << alarm.out;
    std::string const file = pickup.dir.file("three.eml");
    write(file, message("To: a@example.org, b@example.org, c@example.org\r\n"));
    pickup.start({{"spool-delay", "0"}});
    ASSERT_TRUE(until([&] { return log.matching("were not confirmed").size() >= 2; }, 30))
        << ::testing::PrintToString(log.matching(""));
    EXPECT_NE(log.matching("were not confirmed")[0].find("the file stays and is taken again"), std::string::npos)
        << log.matching("were not confirmed")[0];
    EXPECT_TRUE(fs::exists(file));
    alarm.lift();
    ASSERT_TRUE(until([&] { return !fs::exists(file); }, 30));
    ASSERT_TRUE(pickup.waitFor(3, 10));
    // nothing written under the alarm arrives late
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<std::string> recipients;
    for (auto const& document : pickup.documents()) recipients.push_back(document.get("recipient").str());
    std::sort(recipients.begin(), recipients.end());
    EXPECT_EQ(recipients, (std::vector<std::string>{"a@example.org", "b@example.org", "c@example.org"}));
}

} // namespace
