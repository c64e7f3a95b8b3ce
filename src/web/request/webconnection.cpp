#include "web/request/webconnection.h"
#include "sql/core/dsn.h"
#include "web/context/context.h"

namespace Database {

Connection::Connection(Web::Context* context) : Tavolen::Sql::Connection(context->dsn()), context_(context) {
    // the answer does not matter: quoting follows whatever the engine took
    setCharset("utf-8");
}

Connection::~Connection() {
    if (!flags_.empty()) context_->publish(flags_);
}

Statement::Statement(Connection* connection, std::string text, UpdateFlag const& flag)
    : connection_(connection), statement_(connection, std::move(text)), flag_(flag) {}

bool Statement::execute() {
    if (!statement_.complete()) return false;
    bool ok = false;
    try {
        ok = statement_.execute();
    } catch (...) {
        ok = false;
    }
    if (ok) connection_->collect(flag_);
    return ok;
}

} // namespace Database
