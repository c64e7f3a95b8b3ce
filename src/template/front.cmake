# Front end of the template language: sources, errors, scanners, grammar,
# syntax tree and the code generator interface.
# The scanner and the parser are generated at build time (flex, lemon).
find_program(QUILLET_FLEX flex REQUIRED)
find_program(QUILLET_LEMON lemon REQUIRED)
find_file(QUILLET_LEMON_TEMPLATE lempar.c PATHS /usr/share/lemon /usr/local/share/lemon REQUIRED NO_DEFAULT_PATH)

set(quillet_generated ${CMAKE_CURRENT_BINARY_DIR}/generated)
add_custom_command(
  OUTPUT ${quillet_generated}/grammar.cpp ${quillet_generated}/grammar.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${quillet_generated}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/internal/grammar.y ${quillet_generated}/grammar.y
  # fails on any parsing conflict
  COMMAND ${QUILLET_LEMON} -q -T${QUILLET_LEMON_TEMPLATE} ${quillet_generated}/grammar.y
  COMMAND ${CMAKE_COMMAND} -E rename ${quillet_generated}/grammar.c ${quillet_generated}/grammar.cpp
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/internal/grammar.y
  COMMENT "Generating the template parser"
  VERBATIM)
add_custom_command(
  OUTPUT ${quillet_generated}/scanner.cpp ${quillet_generated}/scanner.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${quillet_generated}
  COMMAND ${QUILLET_FLEX} --header-file=${quillet_generated}/scanner.h -o ${quillet_generated}/scanner.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/internal/scanner.l
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/internal/scanner.l ${quillet_generated}/grammar.h
  COMMENT "Generating the template scanner"
  VERBATIM)
# generated code is not held to our warning rules
set_source_files_properties(
  ${quillet_generated}/grammar.cpp ${quillet_generated}/scanner.cpp
  PROPERTIES GENERATED TRUE COMPILE_OPTIONS "-w")

postvane_module(template_front
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/errors.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/internal/expressions.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/internal/statements.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/internal/syntaxtree.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/internal/tokenizer.cpp
    ${quillet_generated}/grammar.cpp
    ${quillet_generated}/grammar.h
    ${quillet_generated}/scanner.cpp
    ${quillet_generated}/scanner.h)
target_include_directories(pv_template_front PRIVATE ${quillet_generated})
