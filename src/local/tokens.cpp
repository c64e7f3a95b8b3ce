/*
 * Keeps the names of REST tokens reachable by the SHA-256 digest of the token text. Both
 * constructors fill tokens_ and then call index(), which derives digests_ from it; lookup() reads
 * only digests_, so anything added to tokens_ later would stay unknown without another index(). A
 * row may hold the token itself or a "sha256:" form, and index() brings both to one kind of key.
 */
#include "local/tokens.h"
#include "openssl/crypto/digest.h"
#include "database/statements.h"
#include "sql/core/rows.h"

namespace Local {

Tokens::Tokens(Tavolen::Sql::Connection* connection) {
    Tavolen::Sql::Rows rows(connection, Database::q_select_rest_tokens, sizeof(Database::q_select_rest_tokens) - 1);
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        Tavolen::Sql::Row const& row = *it;
        std::string enabled = row["enabled"].str();
        if (enabled.empty() || enabled[0] == '0') continue;
        tokens_[row["token"].str()] = row["name"].str();
    }
    index();
}

Tokens::Tokens(std::map<std::string, std::string> tokens) : tokens_(std::move(tokens)) { index(); }

Tokens::~Tokens() = default;

namespace {

constexpr char digestMark[] = "sha256:";
constexpr std::size_t markLength = sizeof digestMark - 1;
constexpr std::size_t shown = 8;

// the digest a stored "sha256:<prefix>:<hex>" holds, else empty
std::string storedDigest(std::string const& stored) {
    if (stored.compare(0, markLength, digestMark) != 0) return std::string();
    std::size_t colon = stored.find(':', markLength);
    // A SHA-256 in hexadecimal has 64 characters; text of any other length after the second colon
    // counts as a plain token, which index() hashes.
    if (colon == std::string::npos || stored.size() - colon - 1 != 64) return std::string();
    return stored.substr(colon + 1);
}

} // namespace

std::string Tokens::stored(std::string const& token) {
    return digestMark + token.substr(0, shown) + ":" + Tavolen::OpenSSL::sha256hex(token);
}

std::string Tokens::prefix(std::string const& stored) {
    // In "sha256:abcdefgh:" plus 64 characters the second colon is at 15, so 15 - 7 = 8 characters
    // are taken from position 7.
    if (!storedDigest(stored).empty()) return stored.substr(markLength, stored.find(':', markLength) - markLength);
    return stored.substr(0, shown);
}

void Tokens::index() {
    for (auto const& [token, name] : tokens_) {
        std::string digest = storedDigest(token);
        digests_[digest.empty() ? Tavolen::OpenSSL::sha256hex(token) : digest] = name;
    }
}

std::string const* Tokens::lookup(std::string const& token) const {
    auto found = digests_.find(Tavolen::OpenSSL::sha256hex(token));
    return found == digests_.end() ? nullptr : &found->second;
}

} // namespace Local
