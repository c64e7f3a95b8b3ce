# What a GoogleTest program's output ends with when it checked nothing, for CTest's
# SKIP_REGULAR_EXPRESSION and FAIL_REGULAR_EXPRESSION (used by cmake/SuiteTests.cmake and
# for the entries registered by hand, see postvane_scenario_entries in tests/CMakeLists.txt).

# nothing passed and every case that ran skipped: the list of the skipped ones ends the
# output (a failure would be listed after it)
set(POSTVANE_GTEST_ALL_SKIPPED "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*([ \n]|YOU HAVE [0-9]+ DISABLED TESTS?)*$")
# no case ran at all (a filter that matches none)
set(POSTVANE_GTEST_NONE_RAN "\\[==========\\] 0 tests from 0 test suites? ran\\.")
