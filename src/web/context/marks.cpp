/*
 * Makes and verifies the signed marks, texts of the form issued.id.mac. Both directions go through
 * sign, so a change to the signed text or its order voids the marks that browsers already hold.
 * Keys, realm and clock come from the sessions; a new mark is signed with one key, while a brought
 * mark may match any of them.
 */
#include "web/context/marks.h"
#include <cmath>
#include <cstdint>
#include "openssl/crypto/digest.h"
#include "openssl/crypto/keys.h"
#include "openssl/library/functions.h"
#include "web/context/sessions.h"

namespace Web {

namespace {

std::string hex(unsigned char const* data, std::size_t size) {
    static char const digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

// Lower case only, as hex writes it: a mark has one accepted spelling.
bool hexDigits(std::string const& text, std::size_t size) {
    if (text.size() != size) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// the identifier and the signature are 16 bytes each
constexpr std::size_t idDigits = 32;
constexpr std::size_t macDigits = 32;

} // namespace

std::string Marks::sign(std::string const& key, std::string const& user, std::string const& issued,
                        std::string const& id) const {
    // every part has its place: the user name comes last, whole
    std::string text = "browser mark\n" + sessions_.realm() + "\n" + issued + "\n" + id + "\n" + user;
    unsigned char mac[64];
    unsigned int length = 0;
    if (!Tavolen::OpenSSL::HMAC(Tavolen::OpenSSL::EVP_sha256(), key.data(), int(key.size()),
                                reinterpret_cast<unsigned char const*>(text.data()), text.size(), mac, &length) ||
        length < macDigits / 2)
        return std::string();
    // The first 16 of the 32 bytes of the SHA-256 HMAC are kept, which gives the 32 digits that
    // check demands.
    return hex(mac, macDigits / 2);
}

std::string Marks::issue(std::string const& user) {
    double now = sessions_.now();
    Tavolen::OpenSSL::RandomBytes random(idDigits / 2);
    std::string id = hex(reinterpret_cast<unsigned char const*>(random.data()), random.size());
    std::string issued = std::to_string(static_cast<long long>(std::floor(now)));
    std::string mac = sign(sessions_.markKey(), user, issued, id);
    if (mac.empty()) return std::string();
    return issued + "." + id + "." + mac;
}

std::string Marks::check(std::string const& mark, std::string const& user) const {
    double now = sessions_.now();
    std::size_t first = mark.find('.');
    std::size_t second = first == std::string::npos ? first : mark.find('.', first + 1);
    // With no first dot, second is npos too, so one test covers both dots. An empty time would
    // make stod throw; at most 12 digits fit a double exactly.
    if (second == std::string::npos || first == 0 || first > 12) return std::string();
    std::string issued = mark.substr(0, first), id = mark.substr(first + 1, second - first - 1),
                mac = mark.substr(second + 1);
    // A third dot ends up in mac and fails here.
    if (issued.find_first_not_of("0123456789") != std::string::npos || !hexDigits(id, idDigits) ||
        !hexDigits(mac, macDigits))
        return std::string();
    double at = std::stod(issued);
    // a mark from the future (beyond a clock's step) or past its lifetime is none
    if (at > now + 3600 || now - at > lifetime) return std::string();
    bool good = false;
    for (std::string const& key : sessions_.markKeys()) {
        std::string expected = sign(key, user, issued, id);
        // The comparison stands left of the || so that it runs for the later keys even after a
        // match.
        good = (!expected.empty() && Tavolen::OpenSSL::sameSecret(expected, mac)) || good;
    }
    return good ? id : std::string();
}

} // namespace Web
