#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include "config/values/values.h"
#include "openssl/tls/certificate.h"
#include "openssl/crypto/keys.h"

namespace Config {

SslCertificate::SslCertificate(std::string const& base, std::string const& text) {
    AbsolutePath file(base, text, true);
    path_ = file.path();
    directory_ = file.directory();
    if (path_.empty()) return;
    try {
        certificate_ = std::make_unique<Tavolen::OpenSSL::Certificate>(path_.c_str());
    } catch (std::exception const&) {
        throw std::runtime_error("Invalid certificate " + path_);
    }
}

SslCertificate::~SslCertificate() = default;

namespace {

// the bytes of a file that holds a secret, wiped when they go
class Secret {
public:
    explicit Secret(std::string const& path) {
        std::ifstream stream(path, std::ios::in | std::ios::binary);
        // a key file is small; a huge file is no key
        constexpr size_t limit = 1 << 20;
        char buffer[4096];
        // room enough up front: no reallocation leaves a copy behind
        text_.reserve(limit + sizeof buffer);
        while (stream && text_.size() < limit) {
            stream.read(buffer, sizeof buffer);
            text_.append(buffer, size_t(stream.gcount()));
        }
        explicit_bzero(buffer, sizeof buffer);
    }
    ~Secret() { explicit_bzero(text_.data(), text_.size()); }
    std::string const& text() const { return text_; }

private:
    std::string text_;
};

} // namespace

SslPrivateKey::SslPrivateKey(std::string const& base, std::string const& text) {
    AbsolutePath file(base, text, true);
    path_ = file.path();
    directory_ = file.directory();
    if (path_.empty()) return;
    Secret contents(path_);
    key_ = std::make_unique<Tavolen::OpenSSL::PrivateKey>(contents.text());
}

SslPrivateKey::~SslPrivateKey() = default;

} // namespace Config
