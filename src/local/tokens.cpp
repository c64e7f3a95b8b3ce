#include "local/tokens.h"
#include "openssl/digest.h"
#include "database/statements.h"
#include "sql/rows.h"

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

void Tokens::index() {
    for (auto const& [token, name] : tokens_) digests_[Tavolen::OpenSSL::sha256hex(token)] = name;
}

std::string const* Tokens::lookup(std::string const& token) const {
    auto found = digests_.find(Tavolen::OpenSSL::sha256hex(token));
    return found == digests_.end() ? nullptr : &found->second;
}

} // namespace Local
