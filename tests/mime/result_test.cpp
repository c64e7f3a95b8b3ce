/*
 * An append of a string, a character or a stream ends up in the three-argument append, which
 * Recorder overrides to log the bytes and the persistent flag of each call. Two tests read that
 * log to see how the input was cut and passed on. The last one uses a real sink and checks that it
 * adds to the text its target already holds.
 */
#include <gtest/gtest.h>
#include <sstream>
#include <vector>
#include "mime/filter/result.h"
#include "mime/filter/sinks.h"

using namespace Tavolen::Filter;

namespace {

// records every call of the abstract append
class Recorder : public Result {
public:
    using Result::append;
    std::size_t append(char const* data, std::size_t size, bool persistent) override {
        calls.push_back({std::string(data, size), persistent});
        return size;
    }
    struct Call {
        std::string bytes;
        bool persistent;
    };
    std::vector<Call> calls;
};

} // namespace

TEST(Result, OtherFormsForwardAsCopies) {
    Recorder recorder;
    EXPECT_EQ(recorder.append(std::string("text")), 4u);
    EXPECT_EQ(recorder.append('x'), 1u);
    EXPECT_EQ(recorder.flush(), 0u);
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.calls[0].bytes, "text");
    EXPECT_EQ(recorder.calls[1].bytes, "x");
    for (auto const& call : recorder.calls) EXPECT_FALSE(call.persistent);
}

TEST(Result, StreamInBlocksOf4096) {
    std::string input(10000, 'a');
    // The marker is the first byte of the second block, so finding it at calls[1].bytes[0] shows
    // that nothing was lost or repeated at the cut.
    input[4096] = 'b';
    std::istringstream stream(input);
    Recorder recorder;
    EXPECT_EQ(recorder.append(stream), input.size());
    ASSERT_EQ(recorder.calls.size(), 3u);
    EXPECT_EQ(recorder.calls[0].bytes.size(), 4096u);
    EXPECT_EQ(recorder.calls[1].bytes.size(), 4096u);
    EXPECT_EQ(recorder.calls[1].bytes[0], 'b');
    EXPECT_EQ(recorder.calls[2].bytes.size(), 10000u - 8192u);
    for (auto const& call : recorder.calls) EXPECT_FALSE(call.persistent);

    // a stream that is not good gives nothing
    Recorder other;
    // The short last read of 1808 bytes hit the end of the stream, so its state is no longer good.
    EXPECT_EQ(other.append(stream), 0u);
    EXPECT_TRUE(other.calls.empty());
}

TEST(Result, StringSinkCollects) {
    std::string target = "<";
    String sink(&target);
    EXPECT_EQ(sink.append("abc", 3, true), 3u);
    EXPECT_EQ(sink.append(std::string("de")), 2u);
    EXPECT_EQ(sink.append('>'), 1u);
    EXPECT_EQ(target, "<abcde>");
}
