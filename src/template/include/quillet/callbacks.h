/*
 * The table of run-time functions through which a precompiled template library
 * renders: the library's show_template receives a pointer to it and an opaque
 * pointer to the run state, which every function takes first.
 *
 * Values are opaque pointers owned by the run; a text is a pointer with a byte
 * count (not necessarily terminated); booleans go in as int and come back as
 * one-byte booleans. Generated code never frees anything it receives.
 *
 * Libraries built earlier rely on the order of the members: new members are
 * only ever appended.
 */
#ifndef QUILLET_CALLBACKS_H
#define QUILLET_CALLBACKS_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct quillet_tpl_callbacks {
    void (*write)(void *userdata, const char *text, size_t size);
    void (*output)(void *userdata, const void *value, int escape);
    void (*output_integer)(void *userdata, int64_t value);
    void (*output_boolean)(void *userdata, int value);
    void (*output_double)(void *userdata, double value);
    const void *(*member)(void *userdata, const void *value, const char *name, size_t size);
    const void *(*member_at)(void *userdata, const void *value, size_t position);
    const void *(*member_at_value)(void *userdata, const void *value, const void *key);
    const void *(*transfer_integer)(void *userdata, int64_t value);
    const void *(*transfer_double)(void *userdata, double value);
    const void *(*transfer_string)(void *userdata, const char *text, size_t size);
    const void *(*transfer_boolean)(void *userdata, int value);
    const void *(*plus)(void *userdata, const void *left, const void *right);
    const void *(*minus)(void *userdata, const void *left, const void *right);
    const void *(*multiply)(void *userdata, const void *left, const void *right);
    /* null when the divisor is zero */
    const void *(*divide)(void *userdata, const void *left, const void *right);
    const void *(*modulo)(void *userdata, const void *left, const void *right);
    void *(*create_iterator)(void *userdata, const void *value);
    bool (*valid_iterator)(void *userdata, void *iterator);
    const void *(*iterator_key)(void *userdata, void *iterator);
    const void *(*iterator_value)(void *userdata, void *iterator);
    void (*iterator_next)(void *userdata, void *iterator);
    const void *(*variable)(void *userdata, const char *name, size_t size);
    const char *(*to_string)(void *userdata, const void *value);
    int64_t (*to_integer)(void *userdata, const void *value);
    double (*to_double)(void *userdata, const void *value);
    bool (*to_boolean)(void *userdata, const void *value);
    size_t (*size)(void *userdata, const void *value);
    void *(*modifier)(void *userdata, const char *name, size_t size);
    const void *(*modify_variable)(void *userdata, const void *value, void *modifier, void *parameters);
    /* the name must be terminated and stay valid for the whole run */
    void (*assign_integer)(void *userdata, const char *name, size_t size, int64_t value);
    void (*assign_double)(void *userdata, const char *name, size_t size, double value);
    void (*assign_boolean)(void *userdata, const char *name, size_t size, int value);
    void (*assign_string)(void *userdata, const char *name, size_t size, const char *text, size_t text_size);
    void (*assign)(void *userdata, const char *name, size_t size, const void *value);
    int (*strcmp)(void *userdata, const char *left, size_t left_size, const char *right, size_t right_size);
    void *(*create_params)(void *userdata, size_t count);
    void *(*params_append_integer)(void *userdata, void *parameters, int64_t value);
    void *(*params_append_double)(void *userdata, void *parameters, double value);
    void *(*params_append_string)(void *userdata, void *parameters, const char *text, size_t size);
    void *(*params_append_boolean)(void *userdata, void *parameters, int value);
    void (*mark_failed)(void *userdata, const char *message);
    /* throws the run-time error; never returns (the result type lets it stand in expressions) */
    int64_t (*throw_exception)(void *userdata, const char *message);
    /* 0 when the pattern is found anywhere in the subject, non-zero when not;
       a pattern that does not compile throws the run-time error */
    int (*regex)(void *userdata, const char *subject, size_t subject_size, const char *pattern, size_t pattern_size);
};

/* Integer arithmetic of generated code: wraps on overflow, and the most negative
   integer divided by -1 gives itself with remainder 0 instead of trapping. The
   caller has checked the divisor against zero. */
static inline int64_t quillet_tpl_iadd(int64_t left, int64_t right) {
    return (int64_t)((uint64_t)left + (uint64_t)right);
}
static inline int64_t quillet_tpl_isub(int64_t left, int64_t right) {
    return (int64_t)((uint64_t)left - (uint64_t)right);
}
static inline int64_t quillet_tpl_imul(int64_t left, int64_t right) {
    return (int64_t)((uint64_t)left * (uint64_t)right);
}
static inline int64_t quillet_tpl_idiv(int64_t left, int64_t right) {
    return right == -1 ? (int64_t)(0 - (uint64_t)left) : left / right;
}
static inline int64_t quillet_tpl_imod(int64_t left, int64_t right) {
    return right == -1 ? 0 : left % right;
}

#ifdef __cplusplus
}
#endif

#endif
