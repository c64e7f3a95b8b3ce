/*
 * Declares the functions that a compiled template calls while it runs, plus the table that hands
 * most of them to precompiled libraries. Values, iterators, modifiers and parameter lists cross
 * this boundary as untyped pointers, while integers, doubles, booleans and sized text cross as
 * plain C types. Generated code therefore needs no knowledge of the C++ classes behind a pointer,
 * but it must pass each pointer only to the callbacks meant for that kind.
 */
#pragma once
// The run-time callbacks: every access of compiled code to values, variables,
// modifiers, iteration and output. The first argument is always the run's Handler.
#include <cstddef>
#include <cstdint>

#include "quillet/callbacks.h"

namespace Quillet::Internal {

// Text travels as pointer and size. Generated C passes NULL with size 0 for an empty string
// literal, so the size decides how much there is to read. Unlike output, there is no escape
// argument.
void quillet_tpl_write(void* handler, const char* text, std::size_t size);
// The C generator passes escape as 1, except for a filter chain that contains the raw modifier,
// where it passes 0.
void quillet_tpl_output(void* handler, const void* value, int escape);
void quillet_tpl_output_integer(void* handler, int64_t value);
void quillet_tpl_output_boolean(void* handler, int value);
void quillet_tpl_output_double(void* handler, double value);
const void* quillet_tpl_member(void* handler, const void* value, const char* name, std::size_t size);
const void* quillet_tpl_member_at(void* handler, const void* value, std::size_t position);
const void* quillet_tpl_member_at_value(void* handler, const void* value, const void* key);
// The transfer functions turn a native value into the pointer form that the pointer arithmetic and
// member_at_value take.
const void* quillet_tpl_transfer_integer(void* handler, int64_t value);
const void* quillet_tpl_transfer_double(void* handler, double value);
const void* quillet_tpl_transfer_string(void* handler, const char* text, std::size_t size);
const void* quillet_tpl_transfer_boolean(void* handler, int value);
const void* quillet_tpl_plus(void* handler, const void* left, const void* right);
const void* quillet_tpl_minus(void* handler, const void* left, const void* right);
const void* quillet_tpl_multiply(void* handler, const void* left, const void* right);
// For both divide and modulo the generated C takes a null result as a division by zero and raises
// the error itself.
const void* quillet_tpl_divide(void* handler, const void* left, const void* right);
const void* quillet_tpl_modulo(void* handler, const void* left, const void* right);
// Generated loops test valid_iterator before each round, read key and value, run the body and only
// then call iterator_next.
void* quillet_tpl_create_iterator(void* handler, const void* value);
bool quillet_tpl_valid_iterator(void* handler, void* iterator);
const void* quillet_tpl_iterator_key(void* handler, void* iterator);
const void* quillet_tpl_iterator_value(void* handler, void* iterator);
void quillet_tpl_iterator_next(void* handler, void* iterator);
const void* quillet_tpl_variable(void* handler, const char* name, std::size_t size);
const char* quillet_tpl_to_string(void* handler, const void* value);
int64_t quillet_tpl_to_integer(void* handler, const void* value);
double quillet_tpl_to_double(void* handler, const void* value);
bool quillet_tpl_to_boolean(void* handler, const void* value);
std::size_t quillet_tpl_size(void* handler, const void* value);
void* quillet_tpl_modifier(void* handler, const char* name, std::size_t size);
// The parameters pointer is null for a modifier written without parameters.
const void* quillet_tpl_modify_variable(void* handler, const void* value, void* modifier, void* parameters);
void quillet_tpl_assign_integer(void* handler, const char* name, std::size_t size, int64_t value);
void quillet_tpl_assign_double(void* handler, const char* name, std::size_t size, double value);
void quillet_tpl_assign_boolean(void* handler, const char* name, std::size_t size, int value);
void quillet_tpl_assign_string(void* handler, const char* name, std::size_t size, const char* text,
                               std::size_t textSize);
void quillet_tpl_assign(void* handler, const char* name, std::size_t size, const void* value);
// Generated C compares the result with 0, so equal texts must give 0.
int quillet_tpl_strcmp(void* handler, const char* left, std::size_t leftSize, const char* right,
                       std::size_t rightSize);
void* quillet_tpl_create_params(void* handler, std::size_t count);
// Each append returns the list, which lets generated code nest the calls in one expression.
void* quillet_tpl_params_append_integer(void* handler, void* parameters, int64_t value);
void* quillet_tpl_params_append_double(void* handler, void* parameters, double value);
void* quillet_tpl_params_append_string(void* handler, void* parameters, const char* text, std::size_t size);
void* quillet_tpl_params_append_boolean(void* handler, void* parameters, int value);
void quillet_tpl_mark_failed(void* handler, const char* message);
int64_t quillet_tpl_throw_exception(void* handler, const char* message);
// subject first: 0 when the pattern is found, 1 when not; a bad pattern throws
int quillet_tpl_regex(void* handler, const char* subject, std::size_t subjectSize, const char* pattern,
                      std::size_t patternSize);

// not in the table: natively compiled code compiles once per evaluation
void* quillet_tpl_regex_compile(void* handler, const char* pattern, std::size_t size);
bool quillet_tpl_regex_match(void* handler, void* regex, const char* subject, std::size_t size);
void quillet_tpl_regex_release(void* handler, void* regex);

// the table handed to precompiled libraries
extern const quillet_tpl_callbacks callbacks;

}  // namespace Quillet::Internal
