// Deferred results on their own, as the channel drives them.
#include "amqp/deferred/deferred.h"
#include "amqp/deferred/deferreddelete.h"
#include "amqp/deferred/deferredqueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

using ::testing::ElementsAre;

namespace {

TEST(Deferred, SuccessThenFinalize) {
    std::vector<std::string> log;
    {
        AMQP::Deferred deferred;
        deferred.onSuccess([&] { log.push_back("success"); })
            .onError([&](char const* message) { log.push_back(message); })
            .onFinalize([&] { log.push_back("finalize"); });
        EXPECT_TRUE(deferred);
        auto const& next = deferred.reportSuccess();
        EXPECT_EQ(next, nullptr);
    }
    EXPECT_THAT(log, ElementsAre("success", "finalize"));
}

TEST(Deferred, ChainAndUnchain) {
    auto first = std::make_shared<AMQP::Deferred>();
    auto second = std::make_shared<AMQP::Deferred>();
    bool finalized = false;
    second->onFinalize([&] { finalized = true; });
    first->add(second);
    EXPECT_EQ(first->reportSuccess(), second);
    second.reset();
    EXPECT_FALSE(finalized);
    first->unchain();
    EXPECT_TRUE(finalized);
}

TEST(Deferred, FailedAtCreationReportsOnce) {
    AMQP::Deferred deferred(true);
    EXPECT_FALSE(deferred);
    std::vector<std::string> log;
    deferred.onError([&](char const* message) { log.push_back(message); });
    EXPECT_THAT(log, ElementsAre("Frame could not be sent"));
    // the channel failing afterwards does not report a second error
    deferred.reportError("Channel is in error state");
    EXPECT_THAT(log, ElementsAre("Frame could not be sent"));
    // nor does a success reach a late success callback
    deferred.onSuccess([&] { log.push_back("success"); });
    EXPECT_THAT(log, ElementsAre("Frame could not be sent"));
}

TEST(Deferred, ErrorReportedOnceThenEveryNewCallbackOnce) {
    AMQP::Deferred deferred;
    int first = 0, second = 0;
    std::string message;
    deferred.onError([&](char const* text) { ++first, message = text; });
    deferred.reportError("boom");
    deferred.reportError("again");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(message, "boom");
    EXPECT_FALSE(deferred);
    deferred.onError([&](char const*) { ++second; });
    EXPECT_EQ(second, 1);
}

TEST(Deferred, TypedReports) {
    std::vector<std::string> log;
    AMQP::DeferredQueue queue;
    queue.onSuccess([&] { log.push_back("plain"); })
        .onSuccess([&](std::string const& name, uint32_t messages, uint32_t consumers) {
            log.push_back(name + std::to_string(messages) + std::to_string(consumers));
        });
    queue.reportSuccess("q", 7, 2);
    // a report without values reaches only the plain callback
    queue.reportSuccess();

    AMQP::DeferredDelete removed;
    removed.onSuccess([&] { log.push_back("plain delete"); });
    // no typed callback: the plain one runs
    removed.reportSuccess(uint32_t(3));
    removed.onSuccess([&](uint32_t count) { log.push_back("deleted " + std::to_string(count)); });
    removed.reportSuccess(uint32_t(4));
    // a report that a kind does not take ends in its plain report
    static_cast<AMQP::Deferred&>(removed).reportSuccess(std::string("tag"));
    EXPECT_THAT(log, ElementsAre("q72", "plain", "plain delete", "deleted 4", "plain delete"));
}

} // namespace
