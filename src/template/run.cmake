# Running templates: the run-time callbacks and their run state, the C source
# writer for precompiled template libraries (public header in include/quillet),
# the instruction-array compiler with its interpreter, and the public Template.
postvane_module(template
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/internal/callbacks.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/internal/ccode.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/internal/bytecode.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/template.cpp
  DEPS pv_template_front pv_template_values)
target_include_directories(pv_template PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
