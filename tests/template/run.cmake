# The run-time callbacks, the C source writer, templates, and the corpus through
# the in-process compiler and through gcc-built shared libraries (gcc and xargs
# are needed at test time)
postvane_test(template_run
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/callbacks_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ccode_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/run_corpus.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/run_corpus_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/run_differential_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/template_test.cpp
  DEPS pv_template)
target_compile_definitions(test_template_run PRIVATE
  QUILLET_INCLUDE_DIR="${PROJECT_SOURCE_DIR}/src/template/include")
