postvane_test(template_front
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/front_errors_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/front_scanner_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/front_parser_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/front_corpus_test.cpp
  DEPS pv_template_front)
