#pragma once
// The one place that names the JSON library: every other part of the code reaches
// libfastjson through these forwarders.
#include <cstddef>
#include <cstdint>
#include <libfastjson/json_object.h>
#include <libfastjson/json_object_iterator.h>
#include <libfastjson/json_tokener.h>

namespace Tavolen::JSON::function {

// parser
inline fjson_tokener* tokener_new() { return fjson_tokener_new(); }
inline fjson_object* tokener_parse_ex(fjson_tokener* tok, char const* str, int len) { return fjson_tokener_parse_ex(tok, str, len); }
inline void tokener_reset(fjson_tokener* tok) { fjson_tokener_reset(tok); }
inline fjson_tokener_error tokener_get_error(fjson_tokener* tok) { return fjson_tokener_get_error(tok); }
inline char const* tokener_error_desc(fjson_tokener_error error) { return fjson_tokener_error_desc(error); }
inline void tokener_free(fjson_tokener* tok) { fjson_tokener_free(tok); }

// references and type
inline fjson_object* get(fjson_object* obj) { return fjson_object_get(obj); }
inline int put(fjson_object* obj) { return fjson_object_put(obj); }
inline fjson_type get_type(fjson_object* obj) { return fjson_object_get_type(obj); }

// scalars
inline fjson_object* new_boolean(bool value) { return fjson_object_new_boolean(value ? 1 : 0); }
inline fjson_object* new_int(int32_t value) { return fjson_object_new_int(value); }
inline fjson_object* new_int64(int64_t value) { return fjson_object_new_int64(value); }
inline fjson_object* new_double(double value) { return fjson_object_new_double(value); }
// a double printed as the given text, verbatim
inline fjson_object* new_double_s(double value, char const* text) { return fjson_object_new_double_s(value, text); }
inline fjson_object* new_string(char const* value) { return fjson_object_new_string(value); }
inline fjson_object* new_string_len(char const* value, int len) { return fjson_object_new_string_len(value, len); }
inline bool get_boolean(fjson_object* obj) { return fjson_object_get_boolean(obj) != 0; }
inline int64_t get_int64(fjson_object* obj) { return fjson_object_get_int64(obj); }
inline double get_double(fjson_object* obj) { return fjson_object_get_double(obj); }
inline char const* get_string(fjson_object* obj) { return fjson_object_get_string(obj); }
inline size_t get_string_len(fjson_object* obj) { return static_cast<size_t>(fjson_object_get_string_len(obj)); }

// objects
inline fjson_object* new_object() { return fjson_object_new_object(); }
inline size_t object_length(fjson_object* obj) { return static_cast<size_t>(fjson_object_object_length(obj)); }
inline void object_add(fjson_object* obj, char const* key, fjson_object* val) { fjson_object_object_add(obj, key, val); }
// the key is kept as it is, not copied: for names that live as long as the program
inline void object_add_constant(fjson_object* obj, char const* key, fjson_object* val) {
    fjson_object_object_add_ex(obj, key, val, FJSON_OBJECT_KEY_IS_CONSTANT);
}
// adds a member whose name the object does not hold yet, without searching for it
inline void object_add_new(fjson_object* obj, char const* key, fjson_object* val) {
    fjson_object_object_add_ex(obj, key, val, FJSON_OBJECT_ADD_KEY_IS_NEW);
}
inline void object_del(fjson_object* obj, char const* key) { fjson_object_object_del(obj, key); }
inline bool object_get_ex(fjson_object* obj, char const* key, fjson_object** value) { return fjson_object_object_get_ex(obj, key, value) != 0; }
inline fjson_object_iterator iter_begin(fjson_object* obj) { return fjson_object_iter_begin(obj); }
inline fjson_object_iterator iter_end(fjson_object const* obj) { return fjson_object_iter_end(obj); }
inline void iter_next(fjson_object_iterator* iter) { fjson_object_iter_next(iter); }
inline char const* iter_peek_name(fjson_object_iterator const* iter) { return fjson_object_iter_peek_name(iter); }
inline fjson_object* iter_peek_value(fjson_object_iterator const* iter) { return fjson_object_iter_peek_value(iter); }
inline bool iter_equal(fjson_object_iterator const* a, fjson_object_iterator const* b) { return fjson_object_iter_equal(a, b) != 0; }

// arrays
inline fjson_object* new_array() { return fjson_object_new_array(); }
inline size_t array_length(fjson_object* obj) { return static_cast<size_t>(fjson_object_array_length(obj)); }
inline int array_add(fjson_object* obj, fjson_object* val) { return fjson_object_array_add(obj, val); }
inline int array_put_idx(fjson_object* obj, int idx, fjson_object* val) { return fjson_object_array_put_idx(obj, idx, val); }
inline fjson_object* array_get_idx(fjson_object* obj, int idx) { return fjson_object_array_get_idx(obj, idx); }
inline void array_del_idx(fjson_object* obj, int idx) { fjson_object_array_del_idx(obj, idx); }

// Inserts the value at the index: later elements move up by one, and an index past the
// end fills the gap with null elements. Takes over the caller's reference to the value.
// The library of this platform has no such call, so it is made of put_idx.
int array_add_idx(fjson_object* obj, int idx, fjson_object* val);

// printing
inline char const* to_json_string(fjson_object* obj) { return fjson_object_to_json_string(obj); }
inline size_t dump(fjson_object* obj, fjson_write_fn* func, void* ptr) { return fjson_object_dump(obj, func, ptr); }
inline size_t dump_buffered(fjson_object* obj, int flags, char* temp, size_t size, fjson_write_fn* func, void* ptr) {
    return fjson_object_dump_buffered(obj, flags, temp, size, func, ptr);
}

} // namespace Tavolen::JSON::function
