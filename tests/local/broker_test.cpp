// The queues of local recipients declared on the private broker of the rabbitmq
// fixture, read back with rabbitmqctl: flags, arguments and bindings, and a reserved
// name that is skipped without costing the later declarations of the same load.
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include "amqp/tcp/address.h"
#include "amqp/tcp/tcpconnection.h"
#include "base/event/loop.h"
#include "fixture.h"
#include "local/addresses.h"
#include "loglines.h"
#include "rabbit/common/libev.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"

namespace {

std::string broker(char const* key) { return Testing::fixtureValue("rabbitmq", key); }

// Runs through the shell with stderr folded into the output, so a failing command shows up in the
// returned text. The arguments are pasted in unquoted and split at spaces, so one string can hold
// a subcommand with its options.
std::string ctl(std::string const& arguments) {
    return Testing::capture("bash '" + broker("script") + "' ctl '" + Testing::fixtureDir("rabbitmq") + "' " + arguments +
                            " 2>&1");
}

// one line of a rabbitmqctl listing per object, keyed by its first column
std::map<std::string, std::string> listing(std::string const& what) {
    std::map<std::string, std::string> rows;
    std::istringstream in(ctl(what));
    std::string line;
    while (std::getline(in, line)) {
        // Lines without a tab, such as stray messages, are dropped. The value keeps its own tabs:
        // a queue row becomes "true\t[]" under the queue's name.
        auto tab = line.find('\t');
        if (tab != std::string::npos) rows[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return rows;
}

// one load's broker connection on a private loop, as the loader keeps it: open before
// the readers run, closed (sending what they queued) afterwards
class Load : private Rabbit::LibEv::Handler {
public:
    // Blocks in the loop until onReady or onDetached stops it, so the caller has to ask ready()
    // before it uses the connection.
    Load()
        : address_("amqp://" + broker("user") + ":" + broker("password") + "@" + broker("host") + ":" + broker("port") + "/"),
          adapter_(loop_.loop(), address_, false, this) {
        connection_ = std::make_unique<AMQP::TcpConnection>(&adapter_, address_);
        loop_.run();
    }
    ~Load() {
        // The loop runs once more so that queued frames and the closing handshake go out;
        // onDetached ends it.
        if (connection_ && connection_->close()) loop_.run();
        // Reset here, while the other members still live: error_ is declared after connection_ and
        // would otherwise be destroyed before it, although onError writes to it.
        connection_.reset();
    }
    bool ready() const { return ready_; }
    AMQP::Connection* connection() { return connection_->connection(); }
    std::string const& error() const { return error_; }

private:
    void onReady(AMQP::TcpConnection*) override {
        ready_ = true;
        loop_.stop();
    }
    // Keeps the text but leaves the loop running; it is onDetached that stops it.
    void onError(AMQP::TcpConnection*, char const* message) override { error_ = message; }
    void onDetached(AMQP::TcpConnection*) override { loop_.stop(); }

    AMQP::Address address_;
    Tavolen::Event::ThreadLoop loop_;
    Rabbit::LibEv adapter_;
    std::unique_ptr<AMQP::TcpConnection> connection_;
    bool ready_ = false;
    std::string error_;
};

class LocalQueues : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp before db_ is made, and the test body is then not run.
        if (broker("port").empty()) GTEST_SKIP() << "the rabbitmq fixture is not running";
        db_ = std::make_unique<Tavolen::Sql::Connection>(Tavolen::Sql::Dsn("sqlite://" + dir_.path() + "/test.db"));
        db_->query("create table locals (id integer primary key autoincrement, type varchar(16) not null default '', "
                   "incoming varchar(100) not null default '', routingkey varchar(100) not null default '', "
                   "queue integer not null default 0)");
    }
    void rows(std::vector<std::string> const& tuples) {
        // Emptied first, so that a load sees just the tuples of the latest call. Each tuple is a
        // raw SQL value list, quotes included.
        db_->query("delete from locals");
        for (auto const& tuple : tuples) {
            auto result = db_->query("insert into locals (type, incoming, routingkey, queue) values (" + tuple + ")");
            ASSERT_TRUE(result) << result.message();
        }
    }
    // reads the rows with one load's connection; the frames leave when the load ends
    void load(Local::QueueOptions const& options) {
        // Declared first and so destroyed last: the declarations that Addresses queues are sent
        // when this object closes, before load() returns and the test asks rabbitmqctl.
        Load load;
        ASSERT_TRUE(load.ready()) << load.error();
        Local::Broker target{load.connection(), options};
        Local::Addresses addresses(*db_, target);
    }

    Testing::TempDir dir_;
    std::unique_ptr<Tavolen::Sql::Connection> db_;
};

} // namespace

TEST_F(LocalQueues, DeclaredDurableAndBoundOnlyAsConfigured) {
    // Queues left on the broker by an earlier run would keep their old flags and arguments, so
    // they go first.
    for (char const* name : {"lq", "lq-prio", "lq-plain", "after"}) ctl(std::string("delete_queue ") + name);
    rows({"'exact', 'a@example.com', 'lq', 1", "'exact', 'b@example.com', '0lq', 1", "'exact', 'c@example.com', 'noqueue', 0"});
    // As the assertions below show, the options are the maximum priority (0 sets no argument),
    // durable, lazy, and the exchange to bind to (empty binds to none).
    load({0, true, false, "amq.direct"});
    rows({"'exact', 'a@example.com', 'lq-prio', 1"});
    load({10, true, true, ""});
    rows({"'exact', 'a@example.com', 'lq-plain', 1"});
    load({0, false, false, ""});

    auto queues = listing("list_queues --no-table-headers name durable arguments");
    EXPECT_EQ(queues["lq"], "true\t[]");
    EXPECT_EQ(queues["lq-prio"], "true\t[{\"x-max-priority\",10},{\"x-queue-mode\",\"lazy\"}]");
    EXPECT_EQ(queues["lq-plain"], "false\t[]");
    EXPECT_EQ(queues.count("0lq"), 0u);
    EXPECT_EQ(queues.count("noqueue"), 0u);
    // Searched as plain text, because listing() would key the rows by exchange and keep just one
    // binding for each.
    std::string bindings = ctl("list_bindings --no-table-headers source_name destination_name routing_key");
    EXPECT_NE(bindings.find("amq.direct\tlq\tlq"), std::string::npos) << bindings;
    EXPECT_EQ(bindings.find("amq.direct\tlq-prio"), std::string::npos) << bindings;
}

TEST_F(LocalQueues, AReservedNameIsSkippedAndTheLaterDeclarationsArrive) {
    ctl("delete_queue after");
    // The reserved name comes first on purpose: a broker refuses to declare "amq." names and
    // closes the channel, which would take the declaration of "after" with it.
    rows({"'exact', 'a@example.com', 'amq.mine', 1", "'exact', 'b@example.com', 'after', 1"});
    Testing::LogLines warnings(Tavolen::Logging::warning);
    load({0, true, false, ""});
    auto queues = listing("list_queues --no-table-headers name durable arguments");
    EXPECT_EQ(queues.count("amq.mine"), 0u);
    EXPECT_EQ(queues["after"], "true\t[]");
    auto lines = warnings.lines();
    // Fatal, so that lines[0] is not read from an empty list.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("a@example.com"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("amq."), std::string::npos) << lines[0];
}

TEST(LocalQueueNames, UnfitNamesAreRecognised) {
    EXPECT_EQ(Local::Address::unfitQueueName("lq"), nullptr);
    // A null result means that the name fits. 255 bytes is the limit of an AMQP short string, so
    // 255 passes and 256 does not.
    EXPECT_EQ(Local::Address::unfitQueueName(std::string(255, 'q')), nullptr);
    EXPECT_NE(Local::Address::unfitQueueName(std::string(256, 'q')), nullptr);
    EXPECT_NE(Local::Address::unfitQueueName("amq.x"), nullptr);
    EXPECT_EQ(Local::Address::unfitQueueName("amqx"), nullptr);
    EXPECT_NE(Local::Address::unfitQueueName("a\nb"), nullptr);
    // The explicit length keeps the NUL byte inside the string; without it the name would end
    // after "a" and be a fit one.
    EXPECT_NE(Local::Address::unfitQueueName(std::string("a\0b", 3)), nullptr);
}
