/*
 * Creates and configures the OpenSSL contexts of both roles and reads out the ciphers they offer.
 * The constructors get their handle through create() and then apply options, while the setters
 * adjust a finished context. shareSessions() ties a server context to one ticket key and one
 * session cache per process, which library callbacks reach under a mutex. A cipher list is filled
 * from a context, and a single cipher is rated by looking it up in such a list. The library's
 * error queue belongs to the calling thread, so it is cleared wherever a leftover entry could be
 * taken for a later call's failure.
 */
#include "openssl/tls/sslcontext.h"
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <strings.h>
#include "openssl/tls/connection.h"
#include "openssl/library/exception.h"
#include "openssl/library/extrafunctions.h"
#include "openssl/library/functions.h"

namespace Tavolen::OpenSSL {

namespace {
// refuse SSL 2.0 and SSL 3.0
constexpr unsigned long noOldProtocols = 0x03000000UL;
// controls of SSL_CTX_ctrl
constexpr int controlMode = 33;
constexpr int controlMinimum = 123;
constexpr int controlMaximum = 124;
// a write that must be repeated may come from another address
constexpr long movingWriteBuffer = 2;
constexpr int verifyPeer = 1;
// the server's order of the ciphers counts, not the client's
constexpr unsigned long serverPreference = 0x00400000UL;
} // namespace

// The order matters once serverPreference is set: a client offering all of these gets ECDHE with
// AES128-GCM, in the ECDSA or RSA variant that fits the server's certificate.
char const* const SslContext::forwardSecret =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

void SslContext::create(bool client) {
    client_ = client;
    // the queue must hold only what this attempt leaves
    ERR_clear_error();
    // The SSLv23 methods negotiate the highest version both ends support, whatever their name
    // says; bounds come from the options or version limits set afterwards.
    handle_ = SSL_CTX_new(client ? SSLv23_client_method() : SSLv23_server_method());
    if (!handle_) throw Exception::fromQueue();
}

// Without this mode the library rejects a repeated write whose buffer has moved, even when the
// bytes are the same.
void SslContext::movingBuffer() { SSL_CTX_ctrl(handle_, controlMode, movingWriteBuffer, nullptr); }

SslContext::SslContext(Mode mode) {
    bool isClient = mode != server;
    create(isClient);
    try {
        SSL_CTX_set_options(handle_, noOldProtocols);
        movingBuffer();
        if (isClient) SSL_CTX_set_default_verify_paths(handle_);
        if (mode == clientDane && SSL_CTX_dane_enable(handle_) <= 0) throw Exception::fromQueue();
        if (mode == clientVerify) {
            verifying_ = true;
            SSL_CTX_set_verify(handle_, verifyPeer, nullptr);
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the handle must
        // be freed here.
        SSL_CTX_free(handle_);
        handle_ = nullptr;
        throw;
    }
}

SslContext::SslContext(bool client) : SslContext(client ? Mode::client : Mode::server) {}

SslContext::SslContext(char const* chain, char const* key) : SslContext(Mode::server) {
    // Options are added to those already set, so the protocol floor of the delegated constructor
    // stays in force.
    SSL_CTX_set_options(handle_, serverPreference);
    SSL_CTX_set_cipher_list(handle_, forwardSecret);
    SSL_CTX_use_certificate_chain_file(handle_, chain);
    SSL_CTX_use_PrivateKey_file(handle_, key, 1);
    movingBuffer();
    // a file that did not load leaves errors behind; check_private_key() tells
    ERR_clear_error();
}

SslContext::SslContext(int minimum, int maximum) {
    create(false);
    char const* refused = nullptr;
    // The minimum is tried first, so when both bounds are unacceptable the message names the
    // minimum. A bound of 0 sets no limit, which is how SslCipherList gets a neutral context with
    // (0, 0).
    if (!SSL_CTX_ctrl(handle_, controlMinimum, minimum, nullptr)) refused = "invalid min version for context";
    else if (!SSL_CTX_ctrl(handle_, controlMaximum, maximum, nullptr)) refused = "invalid max version for context";
    if (refused) {
        SSL_CTX_free(handle_);
        handle_ = nullptr;
        throw std::runtime_error(refused);
    }
    movingBuffer();
}

SslContext::~SslContext() {
    if (handle_) SSL_CTX_free(handle_);
}

namespace {

// the sessions of every server context that shares them, by id (serialized); any thread
struct SharedSessions {
    // Guards both containers, which must change together.
    std::mutex mutex;
    std::unordered_map<std::string, std::string> sessions;
    // Ids by age, oldest first. An id stays here after its session was removed, so this queue is
    // never shorter than the map, and limiting its length limits the map too.
    std::deque<std::string> order;
};

SharedSessions& shared() {
    // never destroyed: worker threads may still resume while the process ends
    static SharedSessions* sessions = new SharedSessions();
    return *sessions;
}

std::string idOf(ssl_session_st const* session) {
    unsigned int length = 0;
    unsigned char const* id = SSL_SESSION_get_id(session, &length);
    // Ids are binary and may contain zero bytes, so the string is built from the length.
    return id ? std::string(reinterpret_cast<char const*>(id), length) : std::string();
}

int storeSession(ssl_st*, ssl_session_st* session) {
    std::string id = idOf(session);
    // The first call only measures. The second writes and moves its pointer past the end, which is
    // why it gets a pointer of its own, `out`.
    int size = i2d_SSL_SESSION(session, nullptr);
    if (id.empty() || size <= 0) return 0;
    std::string bytes(std::size_t(size), '\0');
    unsigned char* out = reinterpret_cast<unsigned char*>(bytes.data());
    if (i2d_SSL_SESSION(session, &out) != size) return 0;
    auto& all = shared();
    std::lock_guard<std::mutex> lock(all.mutex);
    // An id already present keeps its first entry and gets no second place in the order. With
    // 20000 ids queued, a new one makes 20001 and the loop drops the oldest.
    if (all.sessions.emplace(id, std::move(bytes)).second) all.order.push_back(id);
    while (all.order.size() > SslContext::sessionCache) {
        all.sessions.erase(all.order.front());
        all.order.pop_front();
    }
    // the library keeps its own reference
    return 0;
}

void removeSession(ssl_ctx_st*, ssl_session_st* session) {
    auto& all = shared();
    std::lock_guard<std::mutex> lock(all.mutex);
    // its place in the order goes with the oldest
    all.sessions.erase(idOf(session));
}

// Zero in `copy` tells the library not to take another reference: the session decoded here is new,
// and its single reference passes to the library.
ssl_session_st* findSession(ssl_st*, unsigned char const* id, int length, int* copy) {
    *copy = 0;
    std::string bytes;
    {
        // Only the lookup and the copy of the bytes happen under the lock; decoding follows
        // outside it, so that it does not hold up other threads.
        auto& all = shared();
        std::lock_guard<std::mutex> lock(all.mutex);
        auto found = all.sessions.find(std::string(reinterpret_cast<char const*>(id), std::size_t(length)));
        if (found == all.sessions.end()) return nullptr;
        bytes = found->second;
    }
    unsigned char const* in = reinterpret_cast<unsigned char const*>(bytes.data());
    ssl_session_st* session = d2i_SSL_SESSION(nullptr, &in, long(bytes.size()));
    if (!session) ERR_clear_error();
    return session;
}

} // namespace

bool SslContext::shareSessions() {
    // the key name, the HMAC and the cipher keys (16 + 32 + 32 bytes; 16 + 16 + 16 for
    // the 1.0 series), made once
    constexpr int controlTicketKeys = 59;
    static unsigned char keys[80];
    // Initialised once even when threads arrive together. A failure is remembered as well, so
    // later calls return false rather than share an unfilled key.
    static bool made = [] { return RAND_bytes(keys, sizeof keys) == 1; }();
    if (!made || !handle_ || client_) return false;
    SSL_CTX_sess_set_new_cb(handle_, &storeSession);
    SSL_CTX_sess_set_remove_cb(handle_, &removeSession);
    SSL_CTX_sess_set_get_cb(handle_, &findSession);
    // The library accepts only the exact key length it expects, so 80 bytes are tried first and
    // then the first 48 of the same buffer. The refused attempt leaves an error, cleared below.
    if (SSL_CTX_ctrl(handle_, controlTicketKeys, sizeof keys, keys)) return true;
    bool older = SSL_CTX_ctrl(handle_, controlTicketKeys, 48, keys) != 0;
    ERR_clear_error();
    return older;
}

int SslContext::set_security_level(int level) { return SSL_CTX_set_security_level(handle_, level); }

bool SslContext::check_private_key() const {
    if (!handle_) return false;
    bool fits = SSL_CTX_check_private_key(handle_) == 1;
    if (!fits) ERR_clear_error();
    return fits;
}

int SslContext::set_cipher_list(char const* list) { return SSL_CTX_set_cipher_list(handle_, list); }

void SslContext::ciphers(char const* list, char const* setting) {
    // Emptied first, so that the reason in the exception comes from this call and not from an
    // earlier failure.
    ERR_clear_error();
    if (SSL_CTX_set_cipher_list(handle_, list) == 1) return;
    throw std::runtime_error(std::string("invalid ") + setting + ": " + Exception::fromQueue().what());
}

// Concerns the TLS 1.3 suites only; set_cipher_list() governs the older protocols, and neither
// replaces the other's choice.
int SslContext::set_ciphersuites(char const* list) { return SSL_CTX_set_ciphersuites(handle_, list); }

int SslContext::set_CAfile(char const* file) { return SSL_CTX_load_verify_locations(handle_, file, nullptr); }

// The library looks certificates up in the directory by hashed file names when it needs them, so
// the files must be named that way.
int SslContext::set_CAdir(char const* directory) {
    return SSL_CTX_load_verify_locations(handle_, nullptr, directory);
}

// --- SslCipher

SslCipher::SslCipher(Connection const* connection)
    : cipher_(connection && connection->handle() ? SSL_get_current_cipher(connection->handle()) : nullptr) {}

// A copy starts without a description and a move takes it over, so each description is freed once.
SslCipher::~SslCipher() {
    if (description_) CRYPTO_free(description_);
}

char const* SslCipher::name() const { return cipher_ ? SSL_CIPHER_get_name(cipher_) : nullptr; }

int SslCipher::bits() const { return cipher_ ? SSL_CIPHER_get_bits(cipher_, nullptr) : -1; }

// Differs from bits() where a cipher is weaker than its key length: 3DES works with 168 bits but
// counts as 112 secret ones.
int SslCipher::algbits() const {
    if (!cipher_) return -1;
    int bits = 0;
    SSL_CIPHER_get_bits(cipher_, &bits);
    return bits;
}

char const* SslCipher::version() const { return cipher_ ? SSL_CIPHER_get_version(cipher_) : nullptr; }

// The mask drops the library's leading byte: 0x03001301 becomes 0x001301.
unsigned int SslCipher::id() const { return cipher_ ? SSL_CIPHER_get_id(cipher_) & 0xffffffU : 0; }

bool SslCipher::secure() const {
    // Built at the first call and kept for the life of the process.
    static SslCipherList const strong("HIGH:!NULL:!aNULL:!3DES");
    char const* own = name();
    if (!own) return false;
    for (auto const& cipher : strong) {
        char const* listed = cipher.name();
        if (listed && ::strcasecmp(own, listed) == 0) return true;
    }
    return false;
}

// --- SslCipherList

SslCipherList::SslCipherList(SslContext const& context) { initialize(context); }

SslCipherList::SslCipherList(char const* ciphers) {
    SslContext context(0, 0);
    // a string the library refuses leaves its default list
    if (context.set_cipher_list(ciphers) != 1) ERR_clear_error();
    // The context ends with this constructor, but the cipher pointers stay valid because they
    // refer to the library's own tables.
    initialize(context);
}

SslCipherList::~SslCipherList() = default;

// Appends to what the list already holds, so a second call adds the ciphers again.
void SslCipherList::initialize(SslContext const& context) {
    stack_st* ciphers = SSL_CTX_get_ciphers(context.handle());
    if (!ciphers) return;
    int count = stack_num(ciphers);
    for (int i = 0; i < count; ++i) emplace_back(static_cast<ssl_cipher_st const*>(stack_value(ciphers, i)));
}

void merge(SslCipherList const& list) { (void)list; }

} // namespace Tavolen::OpenSSL
