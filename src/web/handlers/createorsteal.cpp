/*
 * Tries the insert first and reads the table only when that fails, so a new key costs one
 * statement and a held key goes on to the select and the update. Each path sets either a status or
 * an answer, which goes out once the transaction's block has ended.
 */
#include "web/handlers/createorsteal.h"
#include <cstdint>
#include <optional>
#include "web/request/webconnection.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"
#include "web/request/connection.h"
#include "web/request/postvalues.h"
#include "web/request/transaction.h"

namespace Web {

using Tavolen::Sql::Statement;

void createOrSteal(Context* context, Connection& request, Rule const& rule) {
    Database::Connection database(context);
    int status = 0;
    std::optional<ResultData> answer;
    {
        Transaction transaction(database);
        Statement insert(&database, rule.insert);
        rule.bindInsert(insert);
        int64_t id = 0;
        // A failure undoes the insert alone, so the select can still run in this transaction.
        if (transaction.attempt(insert, rule.flag, &id)) {
            transaction.commit();
            answer.emplace(id);
        } else {
            Statement select(&database, rule.select);
            rule.bindSelect(select);
            Tavolen::Sql::Rows rows(select);
            auto row = rows.begin();
            if (row == rows.end()) {
                status = 500;
            } else {
                auto rowId = static_cast<int64_t>(static_cast<long>((*row)["id"]));
                // Read before the update overwrites it: if the row had 4 and 7 is posted, the
                // answer says "from" 4.
                auto from = static_cast<int64_t>(static_cast<long>((*row)[rule.from]));
                Statement update(&database, rule.update);
                rule.bindUpdate(update, rowId);
                if (transaction.execute(update, rule.flag)) {
                    transaction.commit();
                    answer.emplace(rowId, from);
                } else {
                    status = rule.refused;
                }
            }
        }
    }
    if (status) request.close(status);
    else request.response(*answer);
}

} // namespace Web
