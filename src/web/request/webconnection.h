#pragma once
// The configuration database as the management interface changes it: every change runs
// as a statement that names the snapshot parts it touches; the connection collects the
// parts of the statements that succeeded and, when it goes, has the cluster (this server
// included) reload them. One connection and its statements belong to one thread.
#include <string>
#include "database/updateflag.h"
#include "sql/core/connection.h"
#include "sql/core/statement.h"

namespace Web {
class Context;
}

namespace Database {

class Connection : public Tavolen::Sql::Connection {
public:
    // opens the configuration database of the context in utf-8; throws the SQL layer's
    // std::runtime_error when it cannot
    explicit Connection(Web::Context* context);
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    // announces the collected parts through the context, also while an exception
    // passes: the statements that succeeded have changed the database for good
    ~Connection() override;

    UpdateFlag const& flags() const { return flags_; }
    void collect(UpdateFlag const& flag) { flags_ |= flag; }

private:
    Web::Context* context_;
    UpdateFlag flags_;
};

class Statement {
public:
    Statement(Connection* connection, std::string text, UpdateFlag const& flag);
    Statement(Statement const&) = delete;
    Statement& operator=(Statement const&) = delete;
    virtual ~Statement() = default;

    // binds the next placeholder like Tavolen::Sql::Statement; outside input goes to
    // "?" placeholders only
    template <typename T>
    Statement& operator<<(T const& value) {
        statement_ << value;
        return *this;
    }

    // runs the statement once: false without running when a binding failed or a
    // placeholder is left, false when the database refuses it; on success the flag
    // joins the connection's, whether rows changed or not
    bool execute();

    std::string const& text() const { return statement_.text(); }

private:
    Connection* connection_;
    Tavolen::Sql::Statement statement_;
    UpdateFlag flag_;
};

} // namespace Database
