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

// Leaves a case that runs only in a setting of its own (the environment that its CTest
// entry gives) when that setting is absent: a skip when the program is run by hand; in
// CI a failure, since there such a case runs only from its entry, and a setting that got
// lost (a misspelt variable) must not leave the entry green with nothing checked.
#define POSTVANE_SETTING_ABSENT(reason)                                     \
    do {                                                                    \
        if (::Testing::inCi()) GTEST_FAIL() << "absent in CI: " << reason;  \
        GTEST_SKIP() << reason;                                             \
    } while (0)
