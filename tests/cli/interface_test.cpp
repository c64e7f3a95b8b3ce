// The command-line injection client against the private broker of the rabbitmq
// fixture: the message comes through a pipe or a regular file, the documents are read
// back from the inbox queue by an independent client.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include "base/json/value.h"
#include "base/toolbox/options.h"
#include "cli/interface.h"
#include "config/values/proxy.h"
#include "config/sections/sections.h"
#include "emailsettings.h"
#include "support.h"

namespace {

using Tavolen::JSON::Value;
using Strings = std::vector<std::string>;

std::string unique(std::string const& base) {
    static std::atomic<int> counter{0};
    return base + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

std::string tool(std::string const& arguments, int* status = nullptr) {
    return Testing::capture("/usr/bin/python3 '" + std::string(RABBIT_TESTS) + "/queues.py' '" +
                                RabbitTest::plainAddress() + "' " + arguments + " 2>&1",
                            status);
}

// the documents of the queue, in order
std::vector<Value> take(std::string const& queue) {
    int status = -1;
    std::istringstream in(tool("get '" + queue + "'", &status));
    EXPECT_EQ(status, 0);
    std::vector<Value> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(Tavolen::JSON::Parsed(Tavolen::JSON::Parsed(line).value().get("body").str()).value());
    return out;
}

// the command line, the settings and the input of one call
class Call {
public:
    Call(Strings arguments, std::string const& inbox, std::string broker = RabbitTest::plainAddress())
        : settings_({{"rabbitmq-address", broker}, {"rabbitmq-inbox", inbox}, {"rabbitmq-outbox", unique("out")}}),
          arguments_(std::move(arguments)) {
        static char const* values[] = {"envelope", "rabbitmq-password", "storage-address", nullptr};
        static char const* flags[] = {"extract-recipients", "ignore-dot", nullptr};
        options_ = std::make_unique<Tavolen::Toolbox::Options>(values, flags);
        arguments_.insert(arguments_.begin(), "postvane");
        for (auto const& argument : arguments_) argv_.push_back(argument.c_str());
        argv_.push_back(nullptr);
        if (!options_->parse(int(arguments_.size()), argv_.data())) throw std::runtime_error("bad command line");
        proxy_ = std::make_unique<Config::Proxy>(options_.get());
        cli_ = std::make_unique<Config::Cli>(*proxy_, argv_.data(), int(arguments_.size()));
        storage_ = std::make_unique<Config::Storage>(*proxy_);
    }

    // runs the client over the input, given through a pipe or a regular file
    int run(std::string const& input, bool file = false) {
        int fd = -1;
        std::thread writer;
        if (file) {
            char path[] = "/tmp/cli-input-XXXXXX";
            fd = mkstemp(path);
            unlink(path);
            EXPECT_EQ(::write(fd, input.data(), input.size()), ssize_t(input.size()));
            lseek(fd, 0, SEEK_SET);
        } else {
            int ends[2];
            EXPECT_EQ(pipe(ends), 0);
            fd = ends[0];
            writer = std::thread([input, out = ends[1]] {
                std::size_t done = 0;
                while (done < input.size()) {
                    ssize_t wrote = ::write(out, input.data() + done, input.size() - done);
                    if (wrote <= 0) break;
                    done += std::size_t(wrote);
                }
                close(out);
            });
        }
        struct Closer {
            int fd;
            std::thread& writer;
            ~Closer() {
                close(fd); // a writer still blocked gets an error and ends
                if (writer.joinable()) writer.join();
            }
        } closer{fd, writer};
        Cli::Interface client(*cli_, settings_.rabbit(), settings_.email(), *storage_, fd);
        return client.run();
    }

private:
    EmailTest::Settings settings_;
    Strings arguments_;
    std::vector<char const*> argv_;
    std::unique_ptr<Tavolen::Toolbox::Options> options_;
    std::unique_ptr<Config::Proxy> proxy_;
    std::unique_ptr<Config::Cli> cli_;
    std::unique_ptr<Config::Storage> storage_;
};

class CliInterface : public ::testing::Test {
protected:
    void SetUp() override {
        inbox = unique("inbox");
        int status = -1;
        std::string out = tool("declare '" + inbox + "' '{}'", &status);
        ASSERT_EQ(status, 0) << out;
    }
    std::string inbox;
};

TEST_F(CliInterface, PublishesOneDocumentPerRecipient) {
    std::string input = "Subject: x\r\nTo: c@example.org\r\nCc: c@example.org\r\n\r\nbody\r\n..x\r\n.\r\nignored";
    Call call({"--envelope=env@example.org", "--extract-recipients", "--rabbitmq-password=secret",
               "a@example.org", "b@example.org"},
              inbox);
    EXPECT_EQ(call.run(input), 0);
    auto documents = take(inbox);
    ASSERT_EQ(documents.size(), 4u);
    Strings recipients;
    for (auto const& document : documents) {
        recipients.push_back(document.get("recipient").str());
        EXPECT_EQ(document.get("mime").str(), "Subject: x\r\nTo: c@example.org\r\nCc: c@example.org\r\n\r\nbody\r\n.x\r\n");
        EXPECT_EQ(document.get("envelope").str(), "env@example.org");
        Strings names;
        document.members([&names](char const* name, Value const&) { names.emplace_back(name); });
        EXPECT_EQ(names, (Strings{"hostname", "received", "extracted", "cli", "envelope", "mime", "recipient"}));
        Value cli = document.get("cli");
        EXPECT_EQ(cli.get("command").str(), "postvane");
        EXPECT_EQ(cli.get("arguments").str().find("secret"), std::string::npos) << cli.str();
        EXPECT_EQ(cli.get("arguments").get(2).str(), "--rabbitmq-password=***");
    }
    EXPECT_EQ(recipients, (Strings{"a@example.org", "b@example.org", "c@example.org", "c@example.org"}));
}

TEST_F(CliInterface, IgnoreDotTakesTheBytesAsReadFromAFile) {
    Call call({"--ignore-dot", "a@example.org"}, inbox);
    std::string input = "From: <f@example.org>\r\n\r\na\r\n.\r\n..b";
    EXPECT_EQ(call.run(input, true), 0);
    auto documents = take(inbox);
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0].get("mime").str(), input);  // nothing added
    EXPECT_EQ(documents[0].get("envelope").str(), "f@example.org");
}

TEST_F(CliInterface, FailuresPublishNothing) {
    {
        Call call({"a@example.org"}, inbox);
        EXPECT_THROW(
            {
                try {
                    call.run("Subject: x\r\n\r\nno end line\r\n");
                } catch (std::runtime_error const& error) {
                    EXPECT_NE(std::string(error.what()).find("Input error"), std::string::npos);
                    throw;
                }
            },
            std::runtime_error);
    }
    {
        Call call({"--ignore-dot", "a@example.org"}, inbox);
        std::string big = "Subject: x\r\n\r\n" + std::string(Cli::Interface::limit, 'x');
        try {
            call.run(big);
            ADD_FAILURE() << "too large input accepted";
        } catch (std::runtime_error const& error) {
            EXPECT_STREQ(error.what(), "Input error: Email is too large");
        }
    }
    {
        Call call({"a@example.org"}, "");
        try {
            call.run("");
            ADD_FAILURE() << "no inbox accepted";
        } catch (std::runtime_error const& error) {
            EXPECT_STREQ(error.what(), "No inbox message queue is set");
        }
    }
    EXPECT_TRUE(take(inbox).empty());
}

TEST_F(CliInterface, UnconfirmedDocumentsFailTheRun) {
    // a port where no broker listens
    Call call({"a@example.org"}, inbox, "amqp://guest:guest@127.0.0.1:1/");
    EXPECT_THROW(call.run("Subject: x\r\n\r\nbody\r\n.\r\n"), std::runtime_error);
}

// The broker confirms a message it could route to no queue and drops it: such a run
// fails, naming the queue, and so does a run that has nobody to send to.
TEST_F(CliInterface, NothingTakenFailsTheRun) {
    struct Case {
        char const* name;
        Strings arguments;
        std::string inbox;
        std::string input;
        std::string error;
    };
    std::string missing = unique("no-such-inbox");
    std::vector<Case> cases = {
        {"no queue of the inbox's name", {"a@example.org", "b@example.org"}, missing,
         "Subject: x\r\n\r\nbody\r\n.\r\n",
         "no queue \"" + missing + "\" on the broker: 2 of 2 documents were returned unrouted (312 NO_ROUTE)"},
        {"no readable recipient", {"--extract-recipients"}, inbox,
         "Subject: x\r\nTo: undisclosed-recipients:;\r\nCc: not an address\r\n\r\nbody\r\n.\r\n",
         "No recipient: none on the command line and none readable in the To, Cc and Bcc headers"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Call call(c.arguments, c.inbox);
        try {
            call.run(c.input);
            ADD_FAILURE() << "the run succeeded";
        } catch (std::runtime_error const& error) {
            EXPECT_EQ(error.what(), c.error);
        }
    }
    EXPECT_TRUE(take(inbox).empty());
}

} // namespace
