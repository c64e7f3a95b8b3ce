/*
 * Builds a library connection on a descriptor from a context and sets up how the peer will be
 * checked, leaving the handshake to the caller. The DANE constructors delegate to the plain one
 * and then add TLSA records and host names. The object owns the handle and frees it through
 * release(), which may run more than once.
 */
#include "openssl/tls/connection.h"
#include <stdexcept>
#include "dns/resolver/resources.h"
#include "openssl/library/exception.h"
#include "openssl/library/functions.h"
#include "openssl/tls/sslcontext.h"

namespace Tavolen::OpenSSL {

namespace {
constexpr int controlServerName = 55;
constexpr long hostNameType = 0;
constexpr unsigned int noPartialWildcards = 4;
constexpr int verifyNone = 0;
constexpr int verifyPeer = 1;
} // namespace

Connection::Connection(SslContext const& context, int fd, char const* servername) {
    // Empties the error queue so that a text taken below comes from these calls and not from an
    // earlier failure.
    ERR_clear_error();
    handle_ = SSL_new(context.handle());
    if (!handle_) throw std::runtime_error(takeError(false));
    try {
        if (servername && context.isClient()) {
            if (!SSL_ctrl(handle_, controlServerName, hostNameType, const_cast<char*>(servername))) {
                throw std::runtime_error(takeError(false));
            }
        }
        if (context.verifying()) {
            // without a name any certificate of the trust store would do
            if (!servername || !*servername) throw std::runtime_error("no host name to verify the peer against");
            SSL_set_hostflags(handle_, noPartialWildcards);
            if (SSL_add1_host(handle_, servername) != 1) {
                throw std::runtime_error(std::string("unable to add host ") + servername);
            }
            SSL_set_verify(handle_, verifyPeer, nullptr);
        }
        if (context.isClient()) SSL_set_connect_state(handle_);
        else SSL_set_accept_state(handle_);
        if (SSL_set_fd(handle_, fd) != 1) throw std::runtime_error(takeError(false));
    } catch (...) {
        // The destructor does not run for an object whose first constructor throws, so the handle
        // must be freed here.
        release();
        throw;
    }
}

Connection::Connection(SslContext const& context, int fd, TlsaList const& records, char const* hostname,
                       char const* base)
    : Connection(context, fd, nullptr) {
    try {
        if (SSL_dane_enable(handle_, base) <= 0) throw std::runtime_error(takeError(true));
        SSL_dane_set_flags(handle_, 0);
        if (!hostname || SSL_add1_host(handle_, hostname) != 1) {
            throw std::runtime_error(std::string("unable to add host ") + (hostname ? hostname : ""));
        }
        SSL_set_hostflags(handle_, noPartialWildcards);
        for (auto const& record : records) {
            // Usages 0 and 1 are left out; a list holding nothing else leaves dane_ false.
            if (record.usage != 2 && record.usage != 3) continue;
            int result = SSL_dane_tlsa_add(handle_, record.usage, record.selector, record.matching,
                                           reinterpret_cast<unsigned char const*>(record.data.data()),
                                           record.data.size());
            if (result > 0) dane_ = true;
            else if (result < 0) throw std::runtime_error(takeError(true));
            // 0: a record the library cannot use
        }
        ERR_clear_error();
        // Decided after the loop, since peer verification is demanded only if at least one record
        // was accepted.
        SSL_set_verify(handle_, dane_ ? verifyPeer : verifyNone, nullptr);
    } catch (...) {
        // The delegated constructor has finished, so the destructor runs as well when this throws;
        // release() nulls the handle, which makes the second call harmless.
        release();
        throw;
    }
}

Connection::Connection(SslContext const& context, int fd, Dns::TlsaRecords const& records, char const* hostname,
                       char const* base)
    : Connection(context, fd, TlsaList(records), hostname, base) {}

Connection::~Connection() { release(); }

void Connection::release() {
    if (handle_) SSL_free(handle_);
    handle_ = nullptr;
}

} // namespace Tavolen::OpenSSL
