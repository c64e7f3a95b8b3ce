#include "local/errors.h"
#include <cstdlib>
#include <strings.h>
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "database/statements.h"
#include "local/tree.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"

namespace Local {

namespace {

uint64_t unsignedCell(Tavolen::Sql::Row const& row, char const* name) {
    std::string text = row[name].str();
    return std::strtoull(text.c_str(), nullptr, 10);
}

// calls the extractor for every rule of one key of a multimap
template <typename Map, typename Key>
void hand(Map const& map, Key const& key, Errors::Extractor* extractor) {
    auto range = map.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) extractor->process(it->second->tag, *it->second);
}

} // namespace

Error::Error(Tavolen::Sql::Row const& row)
    : id(unsignedCell(row, "id")), source(row["pool_id"].str(), row["localip"].str()), domain(row["domain"].str()),
      tag(row["tag"].str()), code(static_cast<int>(row["code"])), extended(row["extended"].str()),
      description(row["description"].str()), cluster(static_cast<long>(row["server"]) == 0),
      occurrences(unsignedCell(row, "occurrences")) {}

Errors::Errors(Tavolen::Sql::Connection* connection, int32_t server) {
    Tavolen::Sql::Statement statement(connection, Database::q_select_errors);
    statement << server;
    Tavolen::Sql::Rows rows(statement);
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        Tavolen::Sql::Row const& row = *it;
        if (!static_cast<bool>(row["enabled"])) continue;
        hash_.add(row);
        Error const* rule = &rules_.emplace_back(row);
        // the index key: a local address wins over the pool; an empty pool cell is the
        // default pool here (the column's default is -1, no pool)
        int32_t pool = -1;
        Address address = noAddress();
        if (!row["localip"].str().empty()) address = rule->source.address();
        else pool = static_cast<int>(row["pool_id"]);
        bool byAddress = pool == -1 && !unspecified(address);
        bool byPool = pool != -1;
        if (rule->domain.empty()) {
            if (byAddress) add(address, rule);
            else if (byPool) add(pool, rule);
            else add(rule);
            continue;
        }
        Domain domain;
        try {
            domain = Domain(rule->domain.c_str(), false);
        } catch (std::exception const&) {
        }
        if (domain.empty()) {
            Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
                << "failed to parse forced error: hostname " << rule->domain << " could not be parsed, skipping.";
            continue;
        }
        if (byAddress) add(address, domain, rule);
        else if (byPool) add(pool, domain, rule);
        else add(domain, rule);
    }
}

void Errors::add(Error const* rule) { global_.push_back(rule); }
void Errors::add(int32_t pool, Error const* rule) { byPool_.emplace(pool, rule); }
void Errors::add(Address const& address, Error const* rule) { byAddress_.emplace(address, rule); }
void Errors::add(Domain const& domain, Error const* rule) { byDomain_.emplace(domain, rule); }
void Errors::add(int32_t pool, Domain const& domain, Error const* rule) {
    byPoolDomain_.emplace(std::make_pair(pool, domain), rule);
}
void Errors::add(Address const& address, Domain const& domain, Error const* rule) {
    byAddressDomain_.emplace(std::make_pair(address, domain), rule);
}

void Errors::extract(Extractor* extractor) const {
    for (Error const* rule : global_) extractor->process(rule->tag, *rule);
}
void Errors::extract(int32_t pool, Extractor* extractor) const { hand(byPool_, pool, extractor); }
void Errors::extract(Address const& address, Extractor* extractor) const { hand(byAddress_, address, extractor); }
void Errors::extract(Domain const& domain, Extractor* extractor) const {
    if (!domain.empty()) hand(byDomain_, domain, extractor);
}
void Errors::extract(int32_t pool, Domain const& domain, Extractor* extractor) const {
    if (!domain.empty()) hand(byPoolDomain_, std::make_pair(pool, domain), extractor);
}
void Errors::extract(Address const& address, Domain const& domain, Extractor* extractor) const {
    if (!domain.empty()) hand(byAddressDomain_, std::make_pair(address, domain), extractor);
}

bool Errors::contains(Domain const& domain) const {
    if (domain.empty()) return false;
    for (auto const& [key, rule] : byDomain_)
        if (key == domain) return true;
    for (auto const& [key, rule] : byPoolDomain_)
        if (key.second == domain) return true;
    for (auto const& [key, rule] : byAddressDomain_)
        if (key.second == domain) return true;
    return false;
}

void Errors::activate(Tree* tree) const {
    // once per key, in key order
    for (auto it = byDomain_.begin(); it != byDomain_.end(); it = byDomain_.upper_bound(it->first))
        tree->configure(it->first);
    for (auto it = byAddressDomain_.begin(); it != byAddressDomain_.end(); it = byAddressDomain_.upper_bound(it->first))
        tree->enforce(it->first.first, it->first.second);
    for (auto it = byPoolDomain_.begin(); it != byPoolDomain_.end(); it = byPoolDomain_.upper_bound(it->first))
        tree->enforce(it->first.first, it->first.second);
}

} // namespace Local
