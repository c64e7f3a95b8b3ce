#include "spool/task.h"
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>
#include "base/logging/global.h"
#include "base/toolbox/random.h"
#include "config/sections/sections.h"
#include "email/message/address.h"
#include "email/message/extracted.h"
#include "email/received/received.h"
#include "rabbit/clients/connection.h"
#include "rabbit/clients/operation.h"
#include "rabbit/clients/publisher.h"
#include "rabbit/clients/publishers.h"
#include "spool/metadata.h"
#include "spool/progress.h"

namespace Spool {

using Tavolen::JSON::Value;

double Task::confirmTimeout = 120.0;
double Task::stopWait = 2.0;

namespace {

void warn(std::string const& text) { Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning) << text; }

// the address form of a value read strictly, null when it is no valid address
Value extracted(Value const& value) {
    if (value.type() != fjson_type_string) return Value();
    Email::JsonAddress address(value, true);
    return Email::Extracted(address.valid() ? &address : nullptr).value();
}

} // namespace

// the broker's answers to the documents of one file, by position
struct Task::Answers {
    enum State { waiting, confirmed, failed };
    std::mutex lock;
    std::condition_variable changed;
    size_t answered = 0;
    std::vector<State> states;
};

void Task::hand(size_t index, bool again) {
    auto answers = answers_;
    auto withdrawal = std::make_shared<Rabbit::Withdrawable>();
    // a document that goes again (others of the file are queued) goes until the broker
    // takes it
    if (again) withdrawal->insist();
    withdrawals_[index] = withdrawal;
    connection_.publishers().next().toInbox(documents_[index].clone(true), [answers, index](bool confirmed) {
        std::lock_guard<std::mutex> guard(answers->lock);
        ++answers->answered;
        answers->states[index] = confirmed ? Answers::confirmed : Answers::failed;
        answers->changed.notify_all();
    }, withdrawal);
}

Task::Task(double time, Config::Spool const& settings, Rabbit::Connection& connection,
           std::optional<std::string> failDirectory, std::unique_ptr<File> file, std::atomic<bool> const* stopping)
    : time_(time),
      settings_(settings),
      connection_(connection),
      failDirectory_(std::move(failDirectory)),
      file_(std::move(file)),
      stopping_(stopping) {}

Task::~Task() = default;

void Task::run() {
    start();
    finish();
}

void Task::start() {
    try {
        publish();
    } catch (std::exception const& error) {
        published_ = 0;
        warn("Could not process " + file_->path() + ": " + error.what());
        try {
            move();
        } catch (...) {
        }
    } catch (...) {
        published_ = 0;
        warn("Could not process " + file_->path());
    }
}

void Task::publish() {
    std::string const path = file_->path();
    if (file_->oversized()) {
        warn("The file " + path + " is larger than " + std::to_string(file_->limit()) + " bytes");
        move();
        return;
    }
    std::string const& content = file_->content();
    auto answers = std::make_shared<Answers>();
    answers_ = answers;
    deadline_ = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(confirmTimeout));
    Email::Received received(time_, content.data(), content.size());
    if (settings_.extract()) received.extract();
    Value envelope = received.envelope();
    received.set("spool", MetaData(path, content.size(), file_->descriptor()));
    received.set("envelope", envelope);
    Value const sender = extracted(envelope);
    received.recipients([&](Value const& address) {
        // a document of its own, handed over whole: this thread keeps no part of it once
        // the publisher thread may read it
        Value document = received.json().clone(true);
        document.set("recipient", address.clone(true));
        {
            Value summary = document.get("extracted");
            bool const fresh = summary.type() != fjson_type_object;
            if (fresh) summary = Value(fjson_type_object);
            summary.set("recipient", extracted(address));
            summary.set("envelope", sender.clone(true));
            if (fresh) document.set("extracted", summary);
        }
        // kept until the file is done: a document the broker refuses while others of
        // the file are queued goes again
        documents_.push_back(std::move(document));
        withdrawals_.emplace_back();
    });
    published_ = documents_.size();
    if (published_ == 0) {
        warn("No recipients in " + path);
        move();
        return;
    }
    // what an earlier take of the file had queued (a record only a file of several
    // documents has) goes no more
    std::set<std::size_t> done;
    if (published_ > 1) {
        progress_ = std::make_unique<Progress>(path, content);
        done = progress_->read();
    }
    {
        std::lock_guard<std::mutex> guard(answers->lock);
        for (size_t index = 0; index < published_; ++index) {
            bool const queued = done.count(index) != 0;
            answers->states.push_back(queued ? Answers::confirmed : Answers::waiting);
            if (queued) ++answers->answered;
        }
    }
    recorded_ = done.size();
    for (size_t index = 0; index < published_; ++index)
        if (!done.count(index)) hand(index, false);
}

void Task::record(std::vector<size_t> const& confirmed) {
    if (!progress_ || confirmed.size() <= recorded_) return;
    std::set<std::size_t> positions(confirmed.begin(), confirmed.end());
    if (progress_->add(positions)) recorded_ = confirmed.size();
}

void Task::finish() {
    if (published_ == 0) return;
    try {
        std::string const& path = file_->path();
        // The file goes only when the broker has taken every document. Once one is
        // queued, those it did not take go again (a refusal is retried by the publisher
        // until the broker takes it): the file kept would be published whole again, and
        // the queued ones twice. While none is queued, the answers are awaited until
        // the deadline; then what is not written to the broker yet is taken back, and
        // what was written waits on for the broker's answer (it may yet be queued).
        size_t confirmed = 0;
        bool written = false;
        std::vector<size_t> again;
        unsigned rounds = 0;
        std::atomic<bool> const* stopping = stopping_;
        // once the directory stops: what is unwritten is taken back, and the answers of what
        // was written are awaited until this time
        auto constexpr never = std::chrono::time_point<std::chrono::steady_clock>::max();
        auto stopAt = never;
        bool stopped = false;
        for (;;) {
            again.clear();
            bool past = false;
            {
                std::unique_lock<std::mutex> guard(answers_->lock);
                // (each wait is short: a stop of the directory is seen within it)
                while (answers_->answered < published_) {
                    // what is queued of a file not yet done is recorded as it comes: taken
                    // again after a stop or a kill, it goes no more
                    if (progress_) {
                        std::vector<size_t> queued;
                        for (size_t i = 0; i < published_; ++i)
                            if (answers_->states[i] == Answers::confirmed) queued.push_back(i);
                        record(queued);
                    }
                    auto const now = std::chrono::steady_clock::now();
                    if (stopAt == never && stopping && stopping->load()) {
                        stopAt = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                           std::chrono::duration<double>(stopWait));
                        for (auto const& withdrawal : withdrawals_)
                            if (withdrawal) withdrawal->withdraw();
                    }
                    if (now >= stopAt) break;
                    if (!written && now >= deadline_) break;
                    auto until = std::min(now + std::chrono::milliseconds(250), stopAt);
                    if (!written && deadline_ < until) until = deadline_;
                    answers_->changed.wait_until(guard, until);
                }
                past = answers_->answered < published_;
                stopped = stopAt != never || (stopping && stopping->load());
                confirmed = 0;
                std::vector<size_t> queued;
                for (size_t i = 0; i < published_; ++i) {
                    if (answers_->states[i] == Answers::confirmed) {
                        ++confirmed;
                        queued.push_back(i);
                    } else if (answers_->states[i] == Answers::failed) {
                        again.push_back(i);
                    }
                }
                if (confirmed < published_) record(queued);
                if (confirmed == published_ || stopped) break;
                if (past && !written) {
                    // the deadline with nothing queued: what waits unwritten is taken back,
                    // the answers of what was written are awaited
                    for (auto const& withdrawal : withdrawals_)
                        if (withdrawal) withdrawal->withdraw();
                    written = true;
                    continue;
                }
                if (past) continue;
                // every document answered: nothing queued ends here (the file is taken
                // again later); documents the broker did not take while others are queued
                // go again
                if (confirmed == 0 || again.empty() || rounds == republishes) break;
                ++rounds;
                for (size_t index : again) answers_->states[index] = Answers::waiting;
                answers_->answered -= again.size();
                // (a document taken back at the deadline goes again: its file is queued)
                written = false;
                deadline_ = never;
            }
            for (size_t index : again) hand(index, true);
        }
        if (confirmed < published_) {
            // what is not written to the broker yet never will be
            for (auto const& withdrawal : withdrawals_)
                if (withdrawal) withdrawal->withdraw();
            // nothing of it queued, or what is queued recorded: the file is taken again
            // later, and publishes only the rest (a stop leaves it for the next start)
            bool const kept = confirmed == recorded_;
            again_ = kept && !stopped;
            warn(std::to_string(published_ - confirmed) + " of " + std::to_string(published_) + " documents of " +
                 path + " were not confirmed by the broker; the file stays" +
                 (!kept ? " (it will be published whole again: its " + std::to_string(confirmed) +
                              " confirmed documents twice)"
                  : confirmed > 0 ? " (its " + std::to_string(confirmed) + " confirmed documents are recorded in " +
                                        Progress::of(path) + " and go no more)" +
                                        (again_ ? "; it is taken again" : "")
                  : again_ ? " and is taken again" : ""));
            return;
        }
        // the file is done with: what was recorded of it goes
        if (progress_) progress_->remove();
        if (!settings_.remove()) return;
        if (::unlink(path.c_str()) != 0)
            warn("Could not remove " + path + ": " + std::strerror(errno) + " (it will be published again)");
    } catch (...) {
    }
}

bool Task::move() {
    if (!failDirectory_) return false;
    std::string const& path = file_->path();
    std::string const name = path.substr(path.rfind('/') + 1);
    long const millis = long(time_ * 1000);
    // a bound against a directory that answers every probe (never reached in practice)
    for (int attempt = 0; attempt < 1000; ++attempt) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".%ld.%05d", millis, int(Tavolen::Toolbox::Random::rand() % 100000));
        std::string candidate = *failDirectory_ + name + suffix;
        struct stat info;
        if (::lstat(candidate.c_str(), &info) == 0) continue;
        // never replaces a file that appeared after the probe
        int result = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) result = ::rename(path.c_str(), candidate.c_str());
        if (result == 0) {
            if (progress_) progress_->remove();
            file_->path(candidate);
            return true;
        }
        if (errno == EEXIST) continue;
        warn("Could not move " + path + " to " + candidate + ": " + std::strerror(errno));
        return false;
    }
    warn("Could not move " + path + " into " + *failDirectory_ + ": no free name");
    return false;
}

} // namespace Spool
