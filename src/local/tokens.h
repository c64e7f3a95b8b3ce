#pragma once
// The REST tokens of a configuration snapshot: the enabled rows of rest_tokens, a map
// from token text to the token's name. Built once on the loader's thread, then read
// (immutable) from the web thread for every request that names a Bearer token.
#include <map>
#include <string>
#include <unordered_map>

namespace Tavolen::Sql {
class Connection;
}

namespace Local {

class Tokens {
public:
    // no tokens: no request logs on with one
    Tokens() = default;
    // the enabled rows (enabled not empty and not beginning with "0"); a later row with
    // the same token gives the name. Throws the SQL layer's std::runtime_error.
    explicit Tokens(Tavolen::Sql::Connection* connection);
    // from token text to name, for tests and tools
    explicit Tokens(std::map<std::string, std::string> tokens);
    Tokens(Tokens const&) = delete;
    Tokens& operator=(Tokens const&) = delete;
    virtual ~Tokens();

    // the name stored for exactly this text (case-sensitive, untrimmed), or null. The
    // text is looked up by its SHA-256 digest, so the time taken tells nothing about
    // how much of a stored token the text matches.
    std::string const* lookup(std::string const& token) const;

    // what the table stores of a new token: "sha256:", its first 8 characters, ":" and
    // the hexadecimal SHA-256 of the whole token (rows of the token itself, as stored
    // before, still work)
    static std::string stored(std::string const& token);
    // the first characters of a stored token that may be shown (the prefix of a stored
    // digest, else the first 8 characters)
    static std::string prefix(std::string const& stored);

    std::size_t size() const { return tokens_.size(); }
    std::map<std::string, std::string> const& tokens() const { return tokens_; }

private:
    void index();

    std::map<std::string, std::string> tokens_;
    // digest of the token → name
    std::unordered_map<std::string, std::string> digests_;
};

} // namespace Local
