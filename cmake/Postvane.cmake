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
  # The dynamic-type check of member calls and casts is left out: it alone took about a
  # third of this tree's compile time (a check on every call through a class with
  # virtual members); freed objects are AddressSanitizer's to find, and every other
  # undefined-behaviour check stays.
  add_compile_options(-fno-sanitize=vptr)
  # A failed undefined-behaviour check stops the program on the spot (an illegal
  # instruction) instead of calling the runtime that prints what failed: every check
  # stays, but without the runtime's record per check site (file, line, types) the
  # product's objects have a hundredth of the static data and build in two thirds of
  # the time, and each test process starts and ends quicker (the leak checker scanned
  # those records at every exit). With ASAN_OPTIONS=handle_sigill=1 (scripts/test.sh
  # sets it) AddressSanitizer reports the trap with its stack, file and line; for the
  # runtime's own description of the failed check, configure with
  # -DPOSTVANE_UBSAN_MESSAGES=ON.
  option(POSTVANE_UBSAN_MESSAGES "Undefined-behaviour checks report through their runtime" OFF)
  if(POSTVANE_UBSAN_MESSAGES)
    add_link_options(-fsanitize=address,undefined)
  else()
    add_compile_options(-fsanitize-undefined-trap-on-error)
    add_link_options(-fsanitize=address)
  endif()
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
# What the test time limits are multiplied by: the thread sanitizer's instrumentation
# makes the whole-server tests several times slower (every memory access and lock is
# recorded), so its tree gives them longer; the other trees keep the limits as given.
if(POSTVANE_TSAN)
  set(POSTVANE_TIMEOUT_FACTOR 3)
else()
  set(POSTVANE_TIMEOUT_FACTOR 1)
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
# One static library per module, named pv_<name>. With POSTVANE_UNITY its sources are
# compiled POSTVANE_UNITY_BATCH at a time in one unit, except those listed in
# cmake/UnitySkip.cmake. Eight to a unit took a third less compile time than one; sixteen
# took a sixth less again than eight in the largest modules (web and status).
set(POSTVANE_UNITY_BATCH 16 CACHE STRING "Library sources compiled together in one unit")
function(postvane_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(pv_${name} STATIC ${M_SOURCES})
  target_link_libraries(pv_${name} PUBLIC pv_options ${M_DEPS})
  if(POSTVANE_UNITY)
    set_target_properties(pv_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${POSTVANE_UNITY_BATCH})
  endif()
endfunction()

# postvane_test(<module> SOURCES ... [DEPS ...] [PROPERTIES ...] [SCENARIO_SUITES ...] [ALONE])
# A group of GoogleTest cases, each suite registered with CTest as "test_<module>:<Suite>".
# The target test_<module> describes the group (its sources, definitions, include
# directories, libraries and dependencies, set on it as on any program) but is not built
# by default: at the end of the directory all its groups are built into one program,
# tests_<directory> (see postvane_test_bundle), whose suites run with each group's
# properties. ALONE builds the group as a program of its own (special compile or link
# options, or code that cannot share a program). SCENARIO_SUITES names suites that run
# only in a setting of their own (an environment, a library path, another test that
# starts them), registered by hand where that setting is made: they get no test of
# their own here, where every case would only skip.
function(postvane_test name)
  cmake_parse_arguments(T "ALONE" "" "SOURCES;DEPS;PROPERTIES;SCENARIO_SUITES" ${ARGN})
  add_executable(test_${name} EXCLUDE_FROM_ALL ${T_SOURCES})
  target_link_libraries(test_${name} PRIVATE pv_options pv_testsupport ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_property(TARGET test_${name} PROPERTY POSTVANE_TEST_PROPERTIES TIMEOUT 120 ${T_PROPERTIES})
  set_property(TARGET test_${name} PROPERTY POSTVANE_TEST_ALONE ${T_ALONE})
  set_property(TARGET test_${name} PROPERTY POSTVANE_SCENARIO_SUITES ${T_SCENARIO_SUITES})
  get_property(groups DIRECTORY PROPERTY POSTVANE_TEST_GROUPS)
  if(NOT groups)
    cmake_language(DEFER CALL postvane_test_bundle)
  endif()
  set_property(DIRECTORY APPEND PROPERTY POSTVANE_TEST_GROUPS ${name})
endfunction()

# Test files per compilation unit of a bundle: the units share the parsing of the common
# headers and the instantiation of the common templates (about half the compile time of
# a test file on its own). Ten to a unit took 29% less compiler time than five for the
# status tests, at about 1.3 GB of compiler memory per unit.
set(POSTVANE_TEST_UNIT_FILES 10 CACHE STRING "Test files compiled together in one unit")

# Called at the end of a test directory: builds its groups into one program.
# A directory lists in POSTVANE_TEST_APART the test files that are compiled each on its
# own (names that clash with another file's headers, or definitions in the product's own
# namespaces).
# Each *_test.cpp file is compiled inside a namespace of its own, so file-local names of
# different files do not meet; the includes of the files of a unit are hoisted before
# those namespaces. Other sources (shared doubles and helpers) are compiled once, as
# they are. A group is built alone when it asks to be (ALONE), has compile or link
# options of its own, or defines a macro another group of the directory defines
# differently.
function(postvane_test_bundle)
  get_property(groups DIRECTORY PROPERTY POSTVANE_TEST_GROUPS)
  get_filename_component(dir_name ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(RELATIVE_PATH rel_dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(MAKE_C_IDENTIFIER "${rel_dir}" bundle_id)
  string(REGEX REPLACE "^tests_" "" bundle_id "${bundle_id}")
  set(bundle tests_${bundle_id})
  set(members "")
  set(definitions "")
  foreach(group ${groups})
    set(target test_${group})
    get_target_property(alone ${target} POSTVANE_TEST_ALONE)
    get_target_property(options ${target} COMPILE_OPTIONS)
    get_target_property(link_options ${target} LINK_OPTIONS)
    get_target_property(exports ${target} ENABLE_EXPORTS)
    get_target_property(defs ${target} COMPILE_DEFINITIONS)
    set(clash FALSE)
    if(defs)
      foreach(def ${defs})
        string(REGEX REPLACE "=.*" "" macro "${def}")
        foreach(other ${definitions})
          string(REGEX REPLACE "=.*" "" other_macro "${other}")
          if(macro STREQUAL other_macro AND NOT def STREQUAL other)
            set(clash TRUE)
          endif()
        endforeach()
      endforeach()
    endif()
    # options beyond the directory's own
    get_directory_property(dir_options COMPILE_OPTIONS)
    get_directory_property(dir_link_options LINK_OPTIONS)
    if(NOT options OR "${options}" STREQUAL "${dir_options}")
      set(options "")
    endif()
    if(NOT link_options OR "${link_options}" STREQUAL "${dir_link_options}")
      set(link_options "")
    endif()
    if(alone OR options OR link_options OR exports OR clash)
      set_property(TARGET ${target} PROPERTY EXCLUDE_FROM_ALL OFF)
      get_target_property(properties ${target} POSTVANE_TEST_PROPERTIES)
      get_target_property(scenarios ${target} POSTVANE_SCENARIO_SUITES)
      if(NOT scenarios)
        set(scenarios "")
      endif()
      postvane_suite_tests(${target} PROPERTIES ${properties} SCENARIO_SUITES ${scenarios})
      continue()
    endif()
    if(defs)
      list(APPEND definitions ${defs})
    endif()
    list(APPEND members ${group})
  endforeach()
  if(NOT members)
    return()
  endif()
  list(REMOVE_DUPLICATES definitions)

  # the units: test files in the order of the groups, POSTVANE_TEST_UNIT_FILES at a time
  set(test_files "")
  set(other_sources "")
  set(groups_script "")
  set(all_scenarios "")
  set(usage INCLUDE_DIRECTORIES LINK_LIBRARIES MANUALLY_ADDED_DEPENDENCIES)
  foreach(property ${usage})
    set(all_${property} "")
  endforeach()
  foreach(group ${members})
    set(target test_${group})
    get_target_property(sources ${target} SOURCES)
    foreach(source ${sources})
      get_filename_component(path ${source} ABSOLUTE)
      if(NOT path MATCHES "_test\\.cpp$")
        list(APPEND other_sources ${path})
        continue()
      endif()
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${path})
      string(APPEND groups_script "set(\"group_${rel}\" ${group})\n")
      file(RELATIVE_PATH in_dir ${CMAKE_CURRENT_SOURCE_DIR} ${path})
      if(in_dir IN_LIST POSTVANE_TEST_APART)
        list(APPEND other_sources ${path})
      else()
        list(APPEND test_files ${path})
      endif()
    endforeach()
    foreach(property ${usage})
      get_target_property(values ${target} ${property})
      if(values)
        list(APPEND all_${property} ${values})
      endif()
    endforeach()
    get_target_property(scenarios ${target} POSTVANE_SCENARIO_SUITES)
    if(scenarios)
      list(APPEND all_scenarios ${scenarios})
    endif()
    get_target_property(properties ${target} POSTVANE_TEST_PROPERTIES)
    string(REPLACE ";" "\\;" properties "${properties}")
    string(APPEND groups_script "set(\"properties_${group}\" \"${properties}\")\n")
  endforeach()
  list(REMOVE_DUPLICATES other_sources)
  list(REMOVE_DUPLICATES all_INCLUDE_DIRECTORIES)
  list(REMOVE_DUPLICATES all_LINK_LIBRARIES)

  set(units "")
  set(unit_number 0)
  list(LENGTH test_files count)
  set(at 0)
  while(at LESS count)
    set(hoisted "")
    set(body "")
    set(in_unit 0)
    while(at LESS count AND in_unit LESS POSTVANE_TEST_UNIT_FILES)
      list(GET test_files ${at} path)
      file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${path})
      # headers only (a .inc file is text a file includes in a context of its own), and
      # the macros a file defines before its first include, ahead of them
      get_filename_component(folder ${path} DIRECTORY)
      file(STRINGS ${path} lines REGEX "^[ \t]*#[ \t]*(include|define)[ \t]")
      set(seen_include FALSE)
      foreach(line ${lines})
        string(STRIP "${line}" line)
        if(line MATCHES "^#[ \t]*define")
          if(NOT seen_include)
            list(INSERT hoisted 0 "${line}")
          endif()
          continue()
        endif()
        set(seen_include TRUE)
        if(NOT line MATCHES "(<[^.>]*>|\\.h>|\\.h\"|\\.hpp\")")
          continue()
        endif()
        # a file's own quoted includes are found from its folder, as the unit's are
        if(line MATCHES "^#[ \t]*include[ \t]*\"([^\"]+)\"")
          set(header "${CMAKE_MATCH_1}")
          if(EXISTS "${folder}/${header}")
            file(RELATIVE_PATH header ${CMAKE_CURRENT_SOURCE_DIR} "${folder}/${header}")
            set(line "#include \"${header}\"")
          endif()
        endif()
        list(FIND hoisted "${line}" known)
        if(known EQUAL -1)
          list(APPEND hoisted "${line}")
        endif()
      endforeach()
      string(MAKE_C_IDENTIFIER "${rel}" space)
      string(APPEND body "namespace pvtest_${space} {\n#include \"${rel}\"\n}\n")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
      math(EXPR at "${at} + 1")
      math(EXPR in_unit "${in_unit} + 1")
    endwhile()
    string(REPLACE ";" "\n" hoisted "${hoisted}")
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/${bundle}_unit${unit_number}.cpp)
    file(GENERATE OUTPUT ${unit} CONTENT "// Generated from ${rel_dir}/CMakeLists.txt: test files built together.\n${hoisted}\n${body}")
    list(APPEND units ${unit})
    math(EXPR unit_number "${unit_number} + 1")
  endwhile()

  add_executable(${bundle} ${units} ${other_sources})
  target_include_directories(${bundle} BEFORE PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_include_directories(${bundle} PRIVATE ${all_INCLUDE_DIRECTORIES})
  target_compile_definitions(${bundle} PRIVATE ${definitions})
  target_compile_options(${bundle} PRIVATE -Wno-subobject-linkage)
  target_link_libraries(${bundle} PRIVATE ${all_LINK_LIBRARIES})
  if(all_MANUALLY_ADDED_DEPENDENCIES)
    add_dependencies(${bundle} ${all_MANUALLY_ADDED_DEPENDENCIES})
  endif()
  # written only when it changes: a change lists the program's suites again
  set(groups_file ${CMAKE_CURRENT_BINARY_DIR}/${bundle}_groups.cmake)
  file(WRITE ${groups_file}.new "${groups_script}")
  configure_file(${groups_file}.new ${groups_file} COPYONLY)
  set_property(TARGET ${bundle} APPEND PROPERTY LINK_DEPENDS ${groups_file})
  postvane_suite_tests(${bundle} GROUPS_FILE ${groups_file} SCENARIO_SUITES ${all_scenarios})
endfunction()

# postvane_suite_tests(<target> [PROPERTIES ...] [VARIANT <name> | OTHER_THAN <name>...])
# Registers the GoogleTest cases of a test program with CTest, listed when it is linked:
# one CTest test per test suite ("program:Suite", a process that runs Suite.*), or one per case
# ("Suite.Case") where the directory sets POSTVANE_TEST_EACH_CASE (long whole-server tests
# that gain from running side by side). A TIMEOUT among the properties is per case.
# Value-parameterised cases end in "/<variant>" (e.g. a database engine): with VARIANT
# only the cases of that variant are registered, one test per suite named
# "program:Suite/<variant>", so each variant can have properties of its own (its server
# fixture, its lock); OTHER_THAN registers the cases of none of the variants named.
# SCENARIO_SUITES: suites left out (see postvane_test).
function(postvane_suite_tests target)
  cmake_parse_arguments(S "" "GROUPS_FILE;VARIANT" "PROPERTIES;OTHER_THAN;SCENARIO_SUITES" ${ARGN})
  set(tag "")
  if(S_VARIANT)
    set(tag "_${S_VARIANT}")
  elseif(S_OTHER_THAN)
    set(tag "_others")
  endif()
  string(REPLACE ";" "," other_than "${S_OTHER_THAN}")
  string(REPLACE ";" "," scenario_suites "${S_SCENARIO_SUITES}")
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites${tag}.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites${tag}_include.cmake")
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
            -D "TIMEOUT_FACTOR=${POSTVANE_TIMEOUT_FACTOR}"
            -D "GROUPS_FILE=${S_GROUPS_FILE}"
            -D "SOURCE_ROOT=${CMAKE_SOURCE_DIR}"
            -D "VARIANT=${S_VARIANT}"
            -D "OTHER_THAN=${other_than}"
            -D "SCENARIO_SUITES=${scenario_suites}"
            -P "${CMAKE_SOURCE_DIR}/cmake/SuiteTests.cmake"
    VERBATIM)
  # a changed listing script lists again
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${CMAKE_SOURCE_DIR}/cmake/SuiteTests.cmake"
    "${CMAKE_SOURCE_DIR}/cmake/GTestOutcome.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS \"${tests_file}\")\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${target}${tag}_NOT_BUILT ${target}_NOT_BUILT)\n"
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
