// The document store on the real client library of this machine, against a small wire
// peer on 127.0.0.1 (mongopeer.py): one case per kind of request the store sends, to
// prove the names, signatures and flags of the calls. The peer logs every command.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "fixture.h"
#include "nosql/mongo/store.h"

using namespace Tavolen::NoSql;

namespace {

// the peer as a child process; it ends when its standard input closes
class Peer {
public:
    Peer() : log_(dir_.file("peer.log")) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl("/usr/bin/python3", "python3", POSTVANE_MONGO_PEER, log_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        port_ = line;
    }
    ~Peer() {
        if (input_ >= 0) close(input_);
        if (pid_ > 0) {
            for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string address(std::string const& options = "") const {
        return "mongodb://127.0.0.1:" + port_ + "/db/items?serverSelectionTimeoutMS=10000&connectTimeoutMS=5000" + options;
    }
    bool running() const { return !port_.empty(); }
    std::vector<std::string> lines(std::string const& prefix) const {
        std::ifstream in(log_);
        std::vector<std::string> found;
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        return found;
    }

private:
    Testing::TempDir dir_;
    std::string log_;
    pid_t pid_ = -1;
    int input_ = -1;
    std::string port_;
};

struct Owner : Engine::Owner {
    void onError(char const* message) override { errors.push_back(message); }
    void onReady() override { ++ready; }
    void onOperationError(char const* message) override { errors.push_back(message); }
    std::vector<std::string> errors;
    int ready = 0;
};

struct Answer : Engine::Handler {
    void onStored() override { what = "stored"; }
    void onNotStored() override { what = "notstored"; }
    void onRemoved() override { what = "removed"; }
    void onNotRemoved() override { what = "notremoved"; }
    void onFound(Encoding const&, std::string&& v) override {
        what = "found";
        value = std::move(v);
    }
    void onNotFound() override { what = "notfound"; }
    std::string what, value;
};

std::int64_t later() { return static_cast<std::int64_t>(std::time(nullptr)) + 3600; }

class MongoWire : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(peer.running()) << "the wire peer did not start"; }
    Peer peer;
    Owner owner;
};

} // namespace

TEST_F(MongoWire, OpeningCreatesBothIndexes) {
    Mongo::Connection engine(&owner, peer.address());
    EXPECT_EQ(owner.ready, 1);
    EXPECT_EQ(peer.lines("createIndexes"),
              (std::vector<std::string>{"createIndexes items expire-index key={'expire': 1} expireAfterSeconds=1,sparse=True",
                                        "createIndexes items parent-index key={'parent': 1} sparse=True"}));
}

TEST_F(MongoWire, StoreIsAnUpsertByKey) {
    Mongo::Connection engine(&owner, peer.address());
    Answer answer;
    engine.set("k", Encoding::gzip, "v", 1, later(), &answer);
    engine.flush();
    EXPECT_EQ(answer.what, "stored");
    EXPECT_EQ(peer.lines("update"),
              std::vector<std::string>{"update items upsert=True q={'_id': 'k'} fields=_id,value,expire,modified,encoding"});
    EXPECT_TRUE(owner.errors.empty()) << owner.errors[0];
}

TEST_F(MongoWire, RemoveDeletesTheDocumentAndItsChunks) {
    Mongo::Connection engine(&owner, peer.address());
    Answer answer;
    engine.remove("k", &answer);
    engine.flush();
    EXPECT_EQ(answer.what, "removed");
    EXPECT_EQ(peer.lines("delete"), (std::vector<std::string>{"delete items q={'_id': 'k'} limit=1",
                                                              "delete items q={'parent': 'k'} limit=0"}));
}

TEST_F(MongoWire, ReadsFindByKeysAndFetchTheRestOfTheBatch) {
    Mongo::Connection engine(&owner, peer.address("&maxQuerySize=150"));
    std::vector<Answer> stored(150), read(150);
    for (std::size_t i = 0; i < stored.size(); ++i)
        engine.set("key" + std::to_string(i), Encoding::identity, "value", 5, later(), &stored[i]);
    for (std::size_t i = 0; i < read.size(); ++i) engine.get("key" + std::to_string(i), &read[i]);
    engine.flush();
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(stored[i].what, "stored");
        EXPECT_EQ(read[i].what, "found");
        EXPECT_EQ(read[i].value, "value");
    }
    auto finds = peer.lines("find");
    ASSERT_EQ(finds.size(), 1u);
    // (a single server gets no read preference)
    EXPECT_EQ(finds[0], "find items in=str batchSize=100 secondaryOk=False");
    // 150 documents in batches of 100 (the exhaust bit of the query flags does not show
    // on the wire of this library at this wire version: the rest comes by getMore)
    EXPECT_EQ(peer.lines("getMore"), std::vector<std::string>{"getMore batchSize=100 exhaustAllowed=False"});
    EXPECT_TRUE(owner.errors.empty());
}

TEST_F(MongoWire, OlderLayoutSearchUsesPatterns) {
    Mongo::Connection engine(&owner, peer.address("&compatibility=1"));
    Answer answer;
    engine.get("a.b", &answer);
    engine.flush();
    EXPECT_EQ(answer.what, "notfound");
    auto finds = peer.lines("find");
    ASSERT_EQ(finds.size(), 2u);
    EXPECT_EQ(finds[1].substr(0, 22), "find items in=Regex ba");
}

TEST_F(MongoWire, ClosingEndsTheSessions) {
    {
        Mongo::Connection engine(&owner, peer.address());
        Answer answer;
        engine.get("k", &answer);
        engine.flush();
        EXPECT_EQ(answer.what, "notfound");
    }
    // the client says goodbye when it goes
    for (int i = 0; i < 50 && peer.lines("endSessions").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(peer.lines("endSessions").size(), 1u);
    EXPECT_TRUE(peer.lines("unknown").empty()) << peer.lines("unknown")[0];
}
