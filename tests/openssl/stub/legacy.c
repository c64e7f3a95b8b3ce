/* A stand-in for a TLS library of the 1.0 series, for the tests of the library object
 * and of the wrappers' 1.0 branches. It has the 1.0 exports that those need and records
 * what it is asked into the file named by PV_STUB_LOG (when set), one name a line.
 * Built twice: in full, and with PV_STUB_PARTIAL without some clean-up functions and
 * without the cipher-context allocator. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef void (*locking_callback)(int, int, char const*, int);

static void note(char const* what) {
    char const* path = getenv("PV_STUB_LOG");
    if (!path) return;
    FILE* file = fopen(path, "a");
    if (!file) return;
    fprintf(file, "%s\n", what);
    fclose(file);
}

static void foreign_lock(int mode, int n, char const* file, int line) {
    (void)mode; (void)n; (void)file; (void)line;
}

static locking_callback callback;
static int initialised;

int pv_stub_partial(void) {
#ifdef PV_STUB_PARTIAL
    return 1;
#else
    return 0;
#endif
}

/* what the test asks the stub directly */
locking_callback pv_stub_callback(void) { return callback; }
int pv_stub_initialised(void) { return initialised; }

void* BIO_new(void const* method) { (void)method; return NULL; }
void* SSL_CTX_new(void const* method) { (void)method; return NULL; }

void CRYPTO_set_locking_callback(locking_callback function) {
    note(function ? "CRYPTO_set_locking_callback(function)" : "CRYPTO_set_locking_callback(null)");
    callback = function;
}
locking_callback CRYPTO_get_locking_callback(void) {
    if (!callback && getenv("PV_STUB_FOREIGN_LOCK")) callback = foreign_lock;
    return callback;
}
int CRYPTO_num_locks(void) { return 41; }
void OpenSSL_add_all_digests(void) { initialised |= 1; note("OpenSSL_add_all_digests"); }
int SSL_library_init(void) { initialised |= 2; note("SSL_library_init"); return 1; }
void SSL_load_error_strings(void) { initialised |= 4; note("SSL_load_error_strings"); }

void CONF_modules_free(void) { note("CONF_modules_free"); }
void CONF_modules_unload(int all) { note(all == 1 ? "CONF_modules_unload(1)" : "CONF_modules_unload(?)"); }
void EVP_cleanup(void) { note("EVP_cleanup"); }
void CRYPTO_cleanup_all_ex_data(void) { note("CRYPTO_cleanup_all_ex_data"); }
#ifndef PV_STUB_PARTIAL
void ENGINE_cleanup(void) { note("ENGINE_cleanup"); }
void ERR_free_strings(void) { note("ERR_free_strings"); }
#endif

char const* SSLeay_version(int type) { return type == 0 ? "OpenSSL 1.0.2u-stub" : "stub"; }
int EVP_MD_size(void const* md) { (void)md; return 20; }

static int method_client, method_server;
void const* SSLv23_client_method(void) { return &method_client; }
void const* SSLv23_server_method(void) { return &method_server; }

static long last_ctrl_command, last_ctrl_larg;
long SSL_CTX_ctrl(void* ctx, int command, long larg, void* parg) {
    (void)ctx; (void)parg;
    last_ctrl_command = command;
    last_ctrl_larg = larg;
    return larg | 0x100;
}
long pv_stub_ctrl_command(void) { return last_ctrl_command; }

static int md_context;
void* EVP_MD_CTX_create(void) { return &md_context; }
void EVP_MD_CTX_destroy(void* ctx) { (void)ctx; note("EVP_MD_CTX_destroy"); }

#ifndef PV_STUB_PARTIAL
void* EVP_CIPHER_CTX_create(void) { note("EVP_CIPHER_CTX_create"); return calloc(1, 168); }
void EVP_CIPHER_CTX_destroy(void* ctx) { note("EVP_CIPHER_CTX_destroy"); free(ctx); }
#endif
void EVP_CIPHER_CTX_init(void* ctx) { memset(ctx, 0x5a, 168); note("EVP_CIPHER_CTX_init"); }
int EVP_CIPHER_CTX_cleanup(void* ctx) { note(((unsigned char*)ctx)[167] == 0x5a ? "EVP_CIPHER_CTX_cleanup" : "EVP_CIPHER_CTX_cleanup(?)"); return 1; }

int CRYPTO_add_lock(int* pointer, int amount, int type, char const* file, int line) {
    char text[64];
    (void)file; (void)line;
    snprintf(text, sizeof text, "CRYPTO_add_lock(%d,%d)", amount, type);
    note(text);
    *pointer += amount;
    return *pointer;
}

void CRYPTO_free(void* pointer) { note("CRYPTO_free(1)"); free(pointer); }

/* an ASN.1 integer is read by the library's own function */
long ASN1_INTEGER_get(void const* integer) { return integer ? *(long const*)integer : -1; }

/* a stack: a count and room for eight pointers */
struct stub_stack { int count; void const* data[8]; };
void* sk_new_null(void) { return calloc(1, sizeof(struct stub_stack)); }
int sk_push(struct stub_stack* stack, void const* data) { stack->data[stack->count] = data; return ++stack->count; }
int sk_num(struct stub_stack const* stack) { return stack ? stack->count : -1; }
void* sk_value(struct stub_stack const* stack, int i) { return (void*)stack->data[i]; }
void sk_free(struct stub_stack* stack) { free(stack); }
