/* A TLS library that lacks functions: enough to build a connection's TLS objects,
   without the handshake (and, in the partial build, without a client method). */
static int object;

#ifndef PV_STUB_NO_METHOD
const void* TLS_client_method(void) { return &object; }
#endif
void* SSL_CTX_new(const void* method) { (void)method; return &object; }
void SSL_CTX_free(void* ctx) { (void)ctx; }
long SSL_CTX_ctrl(void* ctx, int cmd, long larg, void* parg) { (void)ctx, (void)cmd, (void)larg, (void)parg; return 0; }
int SSL_CTX_set_default_verify_paths(void* ctx) { (void)ctx; return 1; }
void* SSL_new(void* ctx) { (void)ctx; return &object; }
void SSL_free(void* ssl) { (void)ssl; }
void SSL_set_connect_state(void* ssl) { (void)ssl; }
long SSL_ctrl(void* ssl, int cmd, long larg, void* parg) { (void)ssl, (void)cmd, (void)larg, (void)parg; return 1; }
int SSL_set_fd(void* ssl, int fd) { (void)ssl, (void)fd; return 1; }
void ERR_clear_error(void) {}
