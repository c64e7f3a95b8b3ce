#pragma once
#include <gtest/gtest.h>
#include "fixture.h"

// Leaves the current test for want of a tool or package it needs: a skip on a
// developer's machine; in CI (CI=true), where scripts/test.sh installs every such tool,
// a failure, so that a lost tool cannot turn the lane green with nothing checked.
#define POSTVANE_TOOL_MISSING(reason)                                       \
    do {                                                                    \
        if (::Testing::inCi()) GTEST_FAIL() << "missing in CI: " << reason; \
        GTEST_SKIP() << reason;                                             \
    } while (0)
