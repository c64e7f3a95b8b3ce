# Compile + run and run only of message templates and a log line: the in-process
# compiler, gcc-built libraries of the same templates (gcc needed when run) and a
# mustache library (header only) on equivalent templates; the test corpus through
# both back ends.
if(QUILLET_MUSTACHE_INCLUDE)
  postvane_bench(template_run SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/run_bench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/run_allocations.cpp
    ${PROJECT_SOURCE_DIR}/tests/template/run_corpus.cpp
    DEPS pv_template)
  target_include_directories(bench_template_run SYSTEM PRIVATE ${QUILLET_MUSTACHE_INCLUDE})
  # the test corpus
  target_include_directories(bench_template_run PRIVATE ${PROJECT_SOURCE_DIR}/tests/template)
  target_compile_definitions(bench_template_run PRIVATE
    QUILLET_INCLUDE_DIR="${PROJECT_SOURCE_DIR}/src/template/include")
endif()
