#pragma once
// One TLS connection of the library on a socket descriptor, made from a context:
// client or server as the context is, with the server name (SNI) of a client, and
// optionally with DANE authentication of the server from TLSA records.
#include <string>
#include <type_traits>
#include <vector>

struct ssl_st;

namespace Tavolen::Dns {
class TlsaRecords;
}

namespace Tavolen::OpenSSL {

class SslContext;

// One TLSA record as DANE needs it: certificate usage, selector, matching type and
// the certificate association data (raw octets).
struct Tlsa {
    unsigned char usage = 0;
    unsigned char selector = 0;
    unsigned char matching = 0;
    std::string data;
};

// The TLSA records of a service, in the order DNS gave them, that the caller
// trusts. Made from any collection of records that have usage, selector, matching
// and data (as members or as accessors), such as the records of a TLSA lookup;
// records that tell whether their answer was authenticated (authenticated()) are
// taken only when it was, since DANE may only rest on DNSSEC-validated records.
class TlsaList : public std::vector<Tlsa> {
public:
    TlsaList() = default;
    TlsaList(std::initializer_list<Tlsa> records) : std::vector<Tlsa>(records) {}
    template <typename Records>
        requires(!std::is_same_v<std::remove_cvref_t<Records>, TlsaList> &&
                 requires(Records const& records) { records.begin(); })
    explicit TlsaList(Records const& records) {
        for (auto const& record : records) {
            if constexpr (requires { record.authenticated(); }) {
                if (!record.authenticated()) continue;
            }
            push_back(convert(record));
        }
    }

private:
    template <typename Record>
    static Tlsa convert(Record const& record) {
        if constexpr (requires { record.usage(); }) {
            return Tlsa{static_cast<unsigned char>(record.usage()), static_cast<unsigned char>(record.selector()),
                        static_cast<unsigned char>(record.matching()), std::string(record.data())};
        } else {
            return Tlsa{static_cast<unsigned char>(record.usage), static_cast<unsigned char>(record.selector),
                        static_cast<unsigned char>(record.matching), std::string(record.data)};
        }
    }
};

class Connection {
public:
    // Client contexts send the server name when one is given; server contexts
    // ignore it. A verifying context needs it: it is the name the peer's certificate
    // must carry. Throws std::runtime_error with the library's text.
    Connection(SslContext const& context, int fd, char const* servername);
    // DANE for a client context of mode clientDane: the base domain is the primary
    // name the certificate is matched against, the host name an additional one;
    // records with usage 2 (DANE-TA) and 3 (DANE-EE) are offered to the library.
    // With at least one accepted record a server that fails DANE fails the handshake.
    Connection(SslContext const& context, int fd, TlsaList const& records, char const* hostname,
               char const* base);
    // The same with the records of a TLSA lookup: only records from an answer with
    // the authenticated-data bit are offered; without any, DANE stays inactive and
    // the handshake goes on unverified, as for a host without TLSA records.
    Connection(SslContext const& context, int fd, Dns::TlsaRecords const& records, char const* hostname,
               char const* base);
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    virtual ~Connection();

    ssl_st* handle() const { return handle_; }
    bool dane() const { return dane_; }

private:
    void release();

    ssl_st* handle_ = nullptr;
    bool dane_ = false;
};

} // namespace Tavolen::OpenSSL
