# Shared build settings and helpers of the project.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Warnings are errors in our own code; third-party headers come in as system headers.
set(POSTVANE_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# Definitions and flags of the whole build (also given to test and bench targets).
add_library(pv_options INTERFACE)
target_compile_options(pv_options INTERFACE ${POSTVANE_WARNINGS})
target_include_directories(pv_options INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(pv_options INTERFACE POSTVANE_VERSION="${PROJECT_VERSION}" EV_COMPAT3=0)
target_link_libraries(pv_options INTERFACE Threads::Threads ${CMAKE_DL_LIBS})

# lld links the large test programs in about half the time of the default linker.
find_program(POSTVANE_LLD ld.lld)
if(POSTVANE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(POSTVANE_SANITIZE)
  # The sanitizer runtime refuses libraries opened with RTLD_DEEPBIND: that build drops the flag.
  target_compile_definitions(pv_options INTERFACE POSTVANE_NO_DEEPBIND=1)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Line tables are all the sanitizer reports need: full debug information made this
  # build several times larger (disk, compiler cache, link time) for no better report.
  add_compile_options(-g1)
  # Test programs link most of the project; as position-independent executables each
  # start spent about a second applying millions of relocations to the sanitizer's
  # global descriptors. Fixed addresses need none.
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
endif()
if(POSTVANE_TSAN)
  if(POSTVANE_SANITIZE)
    message(FATAL_ERROR "POSTVANE_TSAN and POSTVANE_SANITIZE exclude each other")
  endif()
  target_compile_definitions(pv_options INTERFACE POSTVANE_NO_DEEPBIND=1)
  # the thread sanitizer's instrumentation makes GCC's flow analysis see uninitialised
  # reads that are not there (seen in the AMQP input buffers): a warning, not an error
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-error=maybe-uninitialized)
  add_link_options(-fsanitize=thread)
endif()

# External libraries that we link (everything else is opened at run time).
pkg_check_modules(LIBEV QUIET IMPORTED_TARGET libev)
if(NOT LIBEV_FOUND)
  find_path(LIBEV_INCLUDE ev.h REQUIRED)
  find_library(LIBEV_LIB ev REQUIRED)
  add_library(pv_libev INTERFACE)
  target_include_directories(pv_libev SYSTEM INTERFACE ${LIBEV_INCLUDE})
  target_link_libraries(pv_libev INTERFACE ${LIBEV_LIB})
else()
  add_library(pv_libev INTERFACE)
  target_link_libraries(pv_libev INTERFACE PkgConfig::LIBEV)
endif()

# postvane_module(<name> SOURCES ... [DEPS ...])
# One static library per module, named pv_<name>.
function(postvane_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(pv_${name} STATIC ${M_SOURCES})
  target_link_libraries(pv_${name} PUBLIC pv_options ${M_DEPS})
endfunction()

# postvane_test(<module> SOURCES ... [DEPS ...] [PROPERTIES ...])
# One GoogleTest binary per test module, each test registered with CTest.
function(postvane_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(test_${name} ${T_SOURCES})
  target_link_libraries(test_${name} PRIVATE pv_options pv_testsupport ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  postvane_suite_tests(test_${name} PROPERTIES TIMEOUT 120 ${T_PROPERTIES})
endfunction()

# postvane_suite_tests(<target> [PROPERTIES ...])
# Registers the GoogleTest cases of a test program with CTest, listed when it is linked:
# one CTest test per test suite ("program:Suite", a process that runs Suite.*), or one per case
# ("Suite.Case") where the directory sets POSTVANE_TEST_EACH_CASE (long whole-server tests
# that gain from running side by side). A TIMEOUT among the properties is per case.
function(postvane_suite_tests target)
  cmake_parse_arguments(S "" "" "PROPERTIES" ${ARGN})
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  if(POSTVANE_TEST_EACH_CASE)
    set(each ON)
  else()
    set(each OFF)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS "${tests_file}"
    COMMAND "${CMAKE_COMMAND}"
            -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
            -D "CTEST_FILE=${tests_file}"
            -D "TEST_PROPERTIES=${S_PROPERTIES}"
            -D "WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
            -D "EACH_CASE=${each}"
            -D "DISCOVERY_TIMEOUT=60"
            -P "${CMAKE_SOURCE_DIR}/cmake/SuiteTests.cmake"
    VERBATIM)
  # a changed listing script lists again
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${CMAKE_SOURCE_DIR}/cmake/SuiteTests.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS \"${tests_file}\")\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# postvane_server_fixture(<name> SCRIPT <script>)
# A server that tests need: CTest starts it before the first test that requires the
# fixture <name> and stops it after the last. The script is called as
#   <script> start <state-dir>   (returns once the server is ready)
#   <script> stop  <state-dir>
# and writes whatever the tests need to know (ports, sockets) into the state directory,
# which the tests find in the environment variable POSTVANE_FIXTURE_<NAME>.
function(postvane_server_fixture name)
  cmake_parse_arguments(F "" "SCRIPT" "" ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/fixtures/${name})
  add_test(NAME fixture.${name}.start COMMAND bash ${F_SCRIPT} start ${dir})
  add_test(NAME fixture.${name}.stop COMMAND bash ${F_SCRIPT} stop ${dir})
  set_tests_properties(fixture.${name}.start PROPERTIES FIXTURES_SETUP ${name} TIMEOUT 300
    ENVIRONMENT "POSTVANE_BUILD_DIR=${CMAKE_BINARY_DIR}")
  set_tests_properties(fixture.${name}.stop PROPERTIES FIXTURES_CLEANUP ${name} TIMEOUT 120
    ENVIRONMENT "POSTVANE_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# The environment a test needs to find the fixture <name>.
function(postvane_fixture_env out name)
  string(TOUPPER ${name} upper)
  string(REPLACE "-" "_" upper ${upper})
  set(${out} "POSTVANE_FIXTURE_${upper}=${CMAKE_BINARY_DIR}/fixtures/${name}" PARENT_SCOPE)
endfunction()
