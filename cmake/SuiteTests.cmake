# Run after a test program is linked (cmake -P): lists its GoogleTest cases and writes a
# CTest file with one test per test suite ("program:Suite", run as --gtest_filter=Suite.*;
# the program's name keeps the names unique, which CTest needs to order the tests that
# share a fixture), or with one test per case ("Suite.Case") when EACH_CASE is set.
#
# Each test is a process of its own, and a sanitizer program spends most of a second
# starting and ending (global registration, the leak checker's scan of its data): one
# process per suite instead of per case saves most of that.
#
# A program built from several groups of tests (GROUPS_FILE, written by
# postvane_test_bundle) names each suite after its group ("test_<group>:Suite") and gives
# it that group's properties; the group of a suite is the one of the file that defines
# it, which the program's JSON listing gives.
#
# Variables: TEST_EXECUTABLE, CTEST_FILE, TEST_PROPERTIES (the properties of every test,
# as set_tests_properties takes them; a TIMEOUT among them is per case and is multiplied
# by the cases of a suite, up to MAX_TIMEOUT), WORKING_DIR, EACH_CASE, DISCOVERY_TIMEOUT,
# GROUPS_FILE, SOURCE_ROOT, TIMEOUT_FACTOR (what every time limit, the most included, is
# multiplied by; 1 when not given), VARIANT (only the cases named "<case>/<VARIANT>", each
# suite's test named "<program>:<suite>/<VARIANT>") or OTHER_THAN (comma-separated
# variants whose cases are left out), SCENARIO_SUITES (comma-separated suites that get no
# test here: they run only where their setting is made, registered by hand).
#
# A test whose every case skipped (GoogleTest's "[  SKIPPED ]", nothing passed, nothing
# failed) is reported by CTest as skipped, not passed; one case that passes or fails
# keeps the test's own result.

cmake_minimum_required(VERSION 3.25)

if(NOT TIMEOUT_FACTOR)
  set(TIMEOUT_FACTOR 1)
endif()
math(EXPR max_timeout "1800 * ${TIMEOUT_FACTOR}")

# one command of the CTest file, each argument quoted where it needs to be
function(suite_command out name)
  set(args "")
  foreach(arg ${ARGN})
    if(arg MATCHES "[^-./:a-zA-Z0-9_=]")
      string(APPEND args " [==[${arg}]==]")
    else()
      string(APPEND args " ${arg}")
    endif()
  endforeach()
  set(${out} "${${out}}${name}(${args})\n" PARENT_SCOPE)
endfunction()

set(listing "${CTEST_FILE}.json")
file(REMOVE "${listing}")
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests "--gtest_output=json:${listing}"
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT ${DISCOVERY_TIMEOUT}
  OUTPUT_VARIABLE output
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  string(REPLACE "\n" "\n    " output "    ${output}")
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${output}")
endif()
get_filename_component(program "${TEST_EXECUTABLE}" NAME)

# The per-case timeout and the other properties apart (into properties and case_timeout).
macro(timeout_apart given)
  set(properties ${given})
  set(case_timeout "")
  list(FIND properties TIMEOUT at)
  while(at GREATER -1)
    # the last TIMEOUT given wins, as it would in set_tests_properties
    math(EXPR value_at "${at} + 1")
    list(GET properties ${value_at} case_timeout)
    list(REMOVE_AT properties ${value_at} ${at})
    list(FIND properties TIMEOUT at)
  endwhile()
endmacro()
timeout_apart("${TEST_PROPERTIES}")
set(common_properties "${properties}")
set(common_timeout "${case_timeout}")

# The variant of a value-parameterised case: what follows its last "/" ("" for none).
function(variant_of case out)
  set(variant "")
  if(case MATCHES "/([^/]+)$")
    set(variant "${CMAKE_MATCH_1}")
  endif()
  set(${out} "${variant}" PARENT_SCOPE)
endfunction()
string(REPLACE "," ";" other_than "${OTHER_THAN}")
string(REPLACE "," ";" scenario_suites "${SCENARIO_SUITES}")
set(variant_suffix "")
set(variant_filter "")
if(VARIANT)
  set(variant_suffix "/${VARIANT}")
  set(variant_filter "/${VARIANT}")
elseif(other_than)
  foreach(variant IN LISTS other_than)
    if(variant_filter STREQUAL "")
      set(variant_filter "-")
    else()
      string(APPEND variant_filter ":")
    endif()
    string(APPEND variant_filter "*/${variant}")
  endforeach()
endif()

# Suites in their order, each with its cases ("" marks a disabled one).
string(REPLACE ";" "\\;" output "${output}")
string(REPLACE "\n" ";" lines "${output}")
set(suites "")
foreach(line IN LISTS lines)
  if(line STREQUAL "" OR line MATCHES "^Running main")
    continue()
  endif()
  string(REGEX REPLACE " +#.*" "" line "${line}")
  if(line MATCHES "^ ")
    string(STRIP "${line}" case)
    string(MAKE_C_IDENTIFIER "${suite}" key)
    variant_of("${case}" case_variant)
    if(VARIANT AND NOT case_variant STREQUAL VARIANT)
      continue()
    endif()
    if(other_than AND case_variant IN_LIST other_than)
      continue()
    endif()
    list(APPEND cases_${key} "${case}")
  else()
    string(REGEX REPLACE "\\.$" "" suite "${line}")
    list(APPEND suites "${suite}")
  endif()
endforeach()

# The group of each suite, from the files that define its cases.
if(GROUPS_FILE)
  include("${GROUPS_FILE}")
  file(READ "${listing}" json)
  string(JSON suite_count LENGTH "${json}" testsuites)
  math(EXPR last_suite "${suite_count} - 1")
  foreach(i RANGE ${last_suite})
    string(JSON suite GET "${json}" testsuites ${i} name)
    string(MAKE_C_IDENTIFIER "${suite}" key)
    string(JSON case_count LENGTH "${json}" testsuites ${i} testsuite)
    math(EXPR last_case "${case_count} - 1")
    foreach(j RANGE ${last_case})
      string(JSON file GET "${json}" testsuites ${i} testsuite ${j} file)
      # the file as the compiler saw it: absolute, or relative to some build folder
      set(group "")
      set(tail "${file}")
      while(tail MATCHES "/")
        if(DEFINED "group_${tail}")
          set(group "${group_${tail}}")
          break()
        endif()
        string(FIND "${tail}" "/" slash)
        math(EXPR slash "${slash} + 1")
        string(SUBSTRING "${tail}" ${slash} -1 tail)
      endwhile()
      if(group STREQUAL "")
        message(FATAL_ERROR "${program}: the suite ${suite} comes from ${file}, which no test group of the program lists")
      endif()
      # one test per case: a suite's cases may come from different groups
      string(JSON case GET "${json}" testsuites ${i} testsuite ${j} name)
      string(MAKE_C_IDENTIFIER "${suite}.${case}" case_key)
      set(group_of_case_${case_key} "${group}")
      if(EACH_CASE)
        continue()
      endif()
      if(DEFINED group_of_${key} AND NOT group_of_${key} STREQUAL group)
        message(FATAL_ERROR "${program}: the suite ${suite} has cases in the groups ${group_of_${key}} and ${group}: give the suites of different groups different names")
      endif()
      set(group_of_${key} "${group}")
    endforeach()
  endforeach()
endif()

# GoogleTest's summary when nothing passed and every case that ran skipped
include("${CMAKE_CURRENT_LIST_DIR}/GTestOutcome.cmake")
set(skip_pattern "${POSTVANE_GTEST_ALL_SKIPPED}")

set(script "")
foreach(suite IN LISTS suites)
  if(suite IN_LIST scenario_suites)
    continue()
  endif()
  string(MAKE_C_IDENTIFIER "${suite}" key)
  set(suite_program "${program}")
  set(properties "${common_properties}")
  set(case_timeout "${common_timeout}")
  if(GROUPS_FILE AND NOT EACH_CASE)
    set(group "${group_of_${key}}")
    set(suite_program "test_${group}")
    timeout_apart("${properties_${group}}")
  endif()
  set(enabled "")
  foreach(case IN LISTS cases_${key})
    if(NOT suite MATCHES "(^|/)DISABLED_" AND NOT case MATCHES "^DISABLED_")
      list(APPEND enabled "${case}")
    endif()
  endforeach()
  if(EACH_CASE)
    set(names "")
    foreach(case IN LISTS enabled)
      list(APPEND names "${suite}.${case}")
    endforeach()
  else()
    set(names "${suite_program}:${suite}${variant_suffix}")
  endif()
  list(LENGTH enabled count)
  if(count EQUAL 0)
    continue()
  endif()
  foreach(name IN LISTS names)
    if(EACH_CASE)
      set(filter "${name}")
      set(cases 1)
      if(GROUPS_FILE)
        string(MAKE_C_IDENTIFIER "${name}" case_key)
        timeout_apart("${properties_${group_of_case_${case_key}}}")
      endif()
    else()
      set(filter "${suite}.*${variant_filter}")
      set(cases ${count})
    endif()
    suite_command(script add_test "${name}" "${TEST_EXECUTABLE}" "--gtest_filter=${filter}")
    set(timeout_property "")
    if(NOT case_timeout STREQUAL "")
      math(EXPR scaled "${case_timeout} * ${TIMEOUT_FACTOR}")
      math(EXPR timeout "${scaled} * ${cases}")
      if(timeout GREATER max_timeout AND scaled LESS max_timeout)
        set(timeout ${max_timeout})
      endif()
      set(timeout_property TIMEOUT ${timeout})
    endif()
    suite_command(script set_tests_properties "${name}" PROPERTIES
      WORKING_DIRECTORY "${WORKING_DIR}" ${timeout_property} SKIP_REGULAR_EXPRESSION "${skip_pattern}" ${properties})
  endforeach()
endforeach()

file(WRITE "${CTEST_FILE}" "${script}")
