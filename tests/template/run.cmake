# The run-time callbacks, the C source writer and the corpus built with gcc into
# shared libraries (gcc and xargs are needed at test time)
postvane_test(template_run
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/callbacks_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ccode_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/run_corpus.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/run_corpus_test.cpp
  DEPS pv_template)
target_compile_definitions(test_template_run PRIVATE
  QUILLET_INCLUDE_DIR="${PROJECT_SOURCE_DIR}/src/template/include")
