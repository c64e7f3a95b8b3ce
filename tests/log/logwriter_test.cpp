// The log writer: order and completeness under many producers, the stop, a record
// that cannot be written, and the bound of the queue.
#include <gtest/gtest.h>
#include <atomic>
#include <set>
#include <thread>
#include <vector>
#include "logs_support.h"

using namespace LogsTest;

namespace {

constexpr char const* numbered = "{$p} {$n}";

TEST(LogWriter, ManyProducersKeepTheirOrderInBothFiles) {
    Testing::TempDir dir;
    Settings settings(dir.path());
    Log::Files files;
    constexpr int producers = 8;
    constexpr int each = 10000;
    std::vector<std::atomic<int>> marks(producers * each);
    {
        NumberedLog log(files, settings.log("send", numbered));
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                for (int n = 0; n < each; ++n) log.enqueue(Numbered(p, n, &marks[size_t(p * each + n)]));
            });
        }
        for (auto& thread : threads) thread.join();
        // queued just before the stop
        log.enqueue(Numbered(producers, 0));
    }
    std::vector<int> next(producers + 1, 0);
    auto text = lines(dir.file("send.log"));
    ASSERT_EQ(text.size(), size_t(producers * each + 1));
    for (auto const& line : text) {
        int p = -1, n = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &p, &n), 2) << line;
        ASSERT_EQ(n, next[size_t(p)]++) << "producer " << p;
    }
    std::fill(next.begin(), next.end(), 0);
    auto stored = records(dir.file("send.bin"));
    ASSERT_EQ(stored.size(), size_t(producers * each + 1));
    for (auto const& record : stored) {
        ASSERT_EQ(record.kind(), 7u);
        ASSERT_EQ(record[1].number(), next[size_t(record[0].number())]++);
    }
    EXPECT_EQ(text.back(), "8 0");
    for (auto const& mark : marks) ASSERT_EQ(mark.load(), 2) << "the record goes to the record file first";
}

// A template that fails for one record costs that line only; the warning comes once.
TEST(LogWriter, FailingRecordLeavesTheWriterRunning) {
    Testing::TempDir dir;
    Settings settings(dir.path());
    Log::Files files;
    LogKeeper keeper;
    {
        NumberedLog log(files, settings.log("download", "{$p} {100 / $n}"));
        for (int n : {1, 0, 2, 0, 4}) log.enqueue(Numbered(0, n));
    }
    EXPECT_EQ(lines(dir.file("download.log")), (std::vector<std::string>{"0 100", "0 50", "0 25"}));
    EXPECT_EQ(records(dir.file("download.bin")).size(), 5u);
    EXPECT_EQ(keeper.count("warning: [Logs] test log: a record could not be written: "), 1u);
}

TEST(LogWriter, FullQueueDropsAndCountsNewRecords) {
    Testing::TempDir dir;
    Settings settings(dir.path());
    Log::Files files;
    LogKeeper keeper;
    {
        NumberedLog log(files, settings.log("www", numbered), 100);
        log.hold(true);
        for (int n = 0; n < 350; ++n) log.enqueue(Numbered(0, n));
        EXPECT_EQ(log.queued(), 100u);
        EXPECT_EQ(log.dropped(), 250u);
        // the report comes at the first drop, not at each
        EXPECT_EQ(keeper.count("warning: [Logs] test writer behind, dropped 1 records"), 1u);
        EXPECT_EQ(keeper.count("warning: [Logs] test writer behind"), 1u);
        log.hold(false);
        ASSERT_TRUE(eventually([&] { return log.queued() == 0; }));
        log.enqueue(Numbered(1, 0));
    }
    auto text = lines(dir.file("www.log"));
    ASSERT_EQ(text.size(), 101u);
    EXPECT_EQ(text[0], "0 0");
    EXPECT_EQ(text[99], "0 99");
    EXPECT_EQ(text[100], "1 0");
}

// A record that holds a share of something, as the send log's records hold their messages.
class Holding : public Log::Record {
public:
    explicit Holding(std::shared_ptr<int> held) : held_(std::move(held)) {}
    void write(Quillet::Data& data) const override {
        data.assign("p", Quillet::VariantValue(long(*held_)));
        data.assign("n", Quillet::VariantValue(0L));
    }
    Grindel::Output& write(Grindel::Output& output) const override {
        Grindel::Record record(7);
        record.add(Grindel::Scalar(int64_t(*held_))).add(Grindel::Scalar(int64_t(0)));
        output.add(record);
        return output;
    }

private:
    std::shared_ptr<int> held_;
};

class HoldingLog : public Log::Base<Holding> {
public:
    HoldingLog(Log::Files& files, Config::Log const& settings) : Log::Base<Holding>(files, settings, "test") {
        start();
    }
    ~HoldingLog() override { stop(); }
};

// settle returns once the writer has written and let go of every record queued before
// it; a held writer lets go of nothing, and settle says so when its time runs out.
TEST(LogWriter, SettleWaitsUntilEveryRecordIsLetGo) {
    Testing::TempDir dir;
    Settings settings(dir.path());
    Log::Files files;
    auto held = std::make_shared<int>(7);
    HoldingLog log(files, settings.log("send", numbered));
    EXPECT_TRUE(log.settle(0));
    log.hold(true);
    for (int n = 0; n < 100; ++n) log.enqueue(Holding(held));
    EXPECT_FALSE(log.settle(0.2));
    EXPECT_EQ(held.use_count(), 101);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        log.hold(false);
    });
    EXPECT_TRUE(log.settle(60));
    EXPECT_EQ(held.use_count(), 1);
    release.join();
    EXPECT_EQ(lines(dir.file("send.log")).size(), 100u);
}

TEST(LogWriter, ConstructionFailures) {
    Testing::TempDir dir;
    Log::Files files;
    {
        // a text path in a directory that cannot be written
        Settings settings(dir.path(), {{"send-log", "/proc/postvane.log"}});
        EXPECT_THROW(
            try { NumberedLog log(files, settings.log("send", numbered)); } catch (std::runtime_error const& e) {
                EXPECT_STREQ(e.what(), "file does not exist");
                throw;
            },
            std::runtime_error);
    }
    {
        // a record file that cannot be continued is not moved aside at start
        std::ofstream(dir.file("bad.bin")) << "this is no record file at all, not even close to one";
        Settings settings(dir.path(), {{"send-bin-log", dir.file("bad.bin")}});
        EXPECT_THROW(NumberedLog(files, settings.log("send", numbered)), std::runtime_error);
        EXPECT_FALSE(std::ifstream(dir.file("bad.bin.bad")).good());
    }
}

} // namespace
