# Scanning and parsing of templates, next to a mustache library (header only)
# parsing equivalent templates.
find_path(QUILLET_MUSTACHE_INCLUDE kainjow/mustache.hpp)
if(QUILLET_MUSTACHE_INCLUDE)
  postvane_bench(template_front SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/front_bench.cpp DEPS pv_template_front)
  target_include_directories(bench_template_front SYSTEM PRIVATE ${QUILLET_MUSTACHE_INCLUDE})
endif()
