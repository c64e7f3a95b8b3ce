#pragma once
// The send log: one line and one record for every delivery attempt, and the JSON form
// of an attempt, live or read back from a record file.
#include <memory>
#include "base/json/value.h"
#include "email/message/message.h"
#include "log/delivery/streams.h"
#include "log/delivery/writer.h"

namespace Grindel {
class Record;
}

namespace Log {

// One attempt: the result entry of a message.
class AttemptRecord : public Record {
public:
    static constexpr uint32_t kind = 1000;

    AttemptRecord(std::shared_ptr<Email::Message const> message, Tavolen::JSON::Value result)
        : message_(std::move(message)), result_(std::move(result)) {}

    // the text of a member of the result, or null
    char const* str(char const* name) const;
    // the numeric reading of a member of the result: -1 when absent
    int64_t numeric(char const* name) const;
    // the message's addresses in UTF-8, "" when it has none
    char const* envelope() const;
    char const* recipient() const;

    void write(Quillet::Data& data) const override;
    Grindel::Output& write(Grindel::Output& output) const override;
    bool bind(std::unique_ptr<LineValues>& kept) const override;

    Email::Message const& message() const { return *message_; }
    Tavolen::JSON::Value const& result() const { return result_; }

private:
    std::shared_ptr<Email::Message const> message_;
    Tavolen::JSON::Value result_;
};

// The send log.
class Attempts : public Base<AttemptRecord>, public Email::AttemptLog {
public:
    Attempts(Files& files, Config::Log const& settings, std::size_t limit = defaultLimit)
        : Base<AttemptRecord>(files, settings, "send", limit) {
        // an ended watcher is dropped at the writer's next turn, which this brings
        streams_.waker([this] { wakeup_.synchronize(); });
        start();
    }
    ~Attempts() override { stop(); }

    // queues one attempt; returns at once
    void append(std::shared_ptr<Email::Message const> const& message, Tavolen::JSON::Value const& result) override;

    // the live monitors and the downloads of this log
    Streams& streams() { return streams_; }
    // the record file
    std::string const& recordPath() const;

protected:
    void onSynchronize() override;
    void write(AttemptRecord const& record) override;

private:
    // destroyed after the writer has stopped: ends the downloads and waits for them
    Streams streams_;
};

// What the attempt filter asks of one attempt.
class Attempt {
public:
    virtual char const* from() const = 0;
    virtual char const* to() const = 0;
    virtual char const* state() const = 0;
    virtual char const* result() const = 0;
    virtual char const* domain() const = 0;
    virtual char const* message() const = 0;
    virtual char const* pool() const = 0;
    virtual Tavolen::JSON::Value tags() const = 0;
    virtual double time() const = 0;
    virtual ~Attempt() = default;
};

// An attempt as JSON: complete for one being delivered, filled on demand for one read
// back from a record of the send log.
class AttemptJson : public Attempt {
public:
    AttemptJson(Email::Message const& message, unsigned long attempt, Tavolen::JSON::Value const& result);
    explicit AttemptJson(std::unique_ptr<Grindel::Record> record);
    AttemptJson(AttemptJson&&) noexcept;
    AttemptJson& operator=(AttemptJson&&) noexcept;
    ~AttemptJson() override;

    char const* from() const override;
    char const* to() const override;
    char const* state() const override;
    char const* result() const override;
    char const* domain() const override;
    char const* message() const override;
    char const* pool() const override;
    Tavolen::JSON::Value tags() const override;
    // 0 for an attempt without a time
    double time() const override;

    operator Tavolen::JSON::Value const&() const;

private:
    char const* scalar(size_t index) const;

    std::unique_ptr<Grindel::Record> record_;
    mutable Tavolen::JSON::Value json_;
};

} // namespace Log
