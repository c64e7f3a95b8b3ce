#pragma once
// DKIM key records without a name server: a DNS answer built in memory with one TXT
// record per text, read the way a lookup reads it.
#include <string>
#include <vector>
#include "dns/core/message.h"
#include "dns/resolver/resources.h"
#include "openssl/crypto/keys.h"

namespace Testing {

inline Tavolen::Dns::DkimRecords keyRecords(std::vector<std::string> const& texts) {
    std::string wire = {0, 1, char(0x81), char(0x80), 0, 0, 0, char(texts.size()), 0, 0, 0, 0};
    for (auto const& text : texts) {
        wire += std::string("\x01k\x0a_domainkey\x07" "example\x04test", 26);
        wire.push_back(0);
        wire += std::string("\x00\x10\x00\x01\x00\x00\x00\x3c", 8);
        std::string data;
        for (std::size_t pos = 0; pos < text.size(); pos += 255) {
            std::string piece = text.substr(pos, 255);
            data.push_back(char(piece.size()));
            data += piece;
        }
        wire.push_back(char(data.size() >> 8));
        wire.push_back(char(data.size() & 0xff));
        wire += data;
    }
    DNS::Response response(reinterpret_cast<unsigned char const*>(wire.data()), wire.size());
    return Tavolen::Dns::DkimRecords(response);
}

// the key record text of the public half of a key
inline std::string keyRecord(Tavolen::OpenSSL::PrivateKey const& key) {
    std::string pem = Tavolen::OpenSSL::PublicKey(key).pem(), body;
    std::size_t start = pem.find('\n') + 1, end = pem.find("-----END");
    for (char c : pem.substr(start, end - start))
        if (c != '\n' && c != '\r') body.push_back(c);
    return "v=DKIM1; k=rsa; p=" + body;
}

} // namespace Testing
