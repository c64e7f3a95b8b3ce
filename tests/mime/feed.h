#pragma once
// Feeds a filter chain whole, split at every position and in random pieces, so that
// tests can check that the output does not depend on how the input arrives.
#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include "mime/filter/result.h"
#include "mime/filter/sinks.h"

namespace FilterTest {

using Tavolen::Filter::Result;

// makes the front of a chain that writes into the given sink
using Factory = std::function<std::unique_ptr<Result>(Result*)>;

// Runs input through a fresh chain, cut at the given positions; the pieces are passed as
// persistent (the input outlives the sink). When flush is set, flush() follows the last
// piece. The chain is destroyed before the output is read. Returns what a String sink
// got, and checks that a Memory sink (which borrows persistent pieces) got the same, so
// a stage that passes its own bytes as persistent shows.
inline std::string run(Factory const& make, std::string const& input, std::vector<std::size_t> const& cuts,
                       bool flush = true) {
    std::string text;
    Tavolen::Filter::String string(&text);
    Tavolen::Filter::Memory memory;
    for (int pass = 0; pass < 2; ++pass) {
        Result* sink = pass == 0 ? static_cast<Result*>(&string) : &memory;
        auto chain = make(sink);
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            chain->append(input.data() + from, cut - from, true);
            from = cut;
        }
        chain->append(input.data() + from, input.size() - from, true);
        if (flush) chain->flush();
    }
    EXPECT_EQ(memory.buffer(), text) << "a stage passed its own bytes as persistent";
    return text;
}

inline std::string whole(Factory const& make, std::string const& input, bool flush = true) {
    return run(make, input, {}, flush);
}

// The output for the input whole; fails when any split changes it.
inline std::string splitInvariant(Factory const& make, std::string const& input, bool flush = true) {
    std::string expected = whole(make, input, flush);
    bool everyPosition = input.size() <= 600;
    if (everyPosition) {
        for (std::size_t cut = 0; cut <= input.size(); ++cut) {
            EXPECT_EQ(run(make, input, {cut}, flush), expected) << "split at " << cut;
            if (::testing::Test::HasFailure()) return expected;
        }
    }
    std::mt19937 random(42);
    for (int round = 0; round < 8; ++round) {
        std::vector<std::size_t> cuts;
        std::size_t at = 0;
        while (true) {
            at += random() % (round < 4 ? 7 : 300);
            if (at >= input.size()) break;
            cuts.push_back(at);
        }
        EXPECT_EQ(run(make, input, cuts, flush), expected) << "random pieces, round " << round;
        if (::testing::Test::HasFailure()) break;
    }
    return expected;
}

template <typename T, typename... Args>
Factory make(Args... args) {
    return [=](Result* sink) -> std::unique_ptr<Result> { return std::make_unique<T>(sink, args...); };
}

// runs a shell command, feeding it input on standard input; returns its standard output
std::string pipe(std::string const& command, std::string const& input);

} // namespace FilterTest
