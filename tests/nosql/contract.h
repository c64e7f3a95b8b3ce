#pragma once
// One store through the frame, driven step by step: each call starts one operation on
// a reference and runs the loop until its result is in.
#include <memory>
#include <string>
#include "base/event/loop.h"
#include "nosql/connection.h"
#include "nosql/reference.h"
#include "support.h"

namespace Testing {

class Session {
public:
    explicit Session(std::string const& address)
        : connection_(std::make_unique<Tavolen::NoSql::Connection>(&loop_, address.c_str(), &monitor_)),
          reference_(std::make_unique<Tavolen::NoSql::Reference>(connection_.get(), &loop_)) {}
    ~Session() {
        reference_.reset();
        connection_.reset();
    }

    // "stored" or "notstored"
    std::string set(std::string const& key, std::string const& value, std::int64_t expiry = 3600) {
        reference_->set(key, value.data(), value.size(), expiry, &recorder_);
        return next().what;
    }
    // "found" (with the value) or "notfound"
    Result get(std::string const& key) {
        reference_->get(key, &recorder_);
        return next();
    }
    std::string remove(std::string const& key) {
        reference_->remove(key, &recorder_);
        return next().what;
    }

    Tavolen::Event::Loop& loop() { return loop_; }
    Tavolen::NoSql::Reference& reference() { return *reference_; }
    Recorder& recorder() { return recorder_; }
    MonitorRecorder& monitor() { return monitor_; }

private:
    Result next() {
        std::size_t want = recorder_.results.size() + 1;
        if (!runUntil(loop_, [&] { return recorder_.results.size() >= want; }, 60.0))
            return {"(no answer)", "", ""};
        return recorder_.results.back();
    }

    Tavolen::Event::ThreadLoop loop_;
    MonitorRecorder monitor_;
    Recorder recorder_;
    std::unique_ptr<Tavolen::NoSql::Connection> connection_;
    std::unique_ptr<Tavolen::NoSql::Reference> reference_;
};

} // namespace Testing
