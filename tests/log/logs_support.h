#pragma once
// Helpers of the delivery-log tests: log settings in a temporary directory, a test
// record type, the text and record files read back, and the process log kept.
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "base/logging/global.h"
#include "base/toolbox/options.h"
#include "config/sections/log.h"
#include "config/values/proxy.h"
#include "fixture.h"
#include "log/grindel/errors.h"
#include "log/grindel/input.h"
#include "log/grindel/output.h"
#include "log/grindel/record.h"
#include "log/delivery/writer.h"
#include "template/data.h"

namespace LogsTest {

// The settings of the four logs from option texts ("send-log" and so on); the files
// go to the directory unless an option names others.
class Settings {
public:
    Settings(std::string const& dir, std::map<std::string, std::string> given = {}) {
        static char const* values[] = {"send-log",     "send-bin-log",     "send-log-format",
                                       "received-log", "received-bin-log", "received-log-format",
                                       "download-log", "download-bin-log", "download-log-format",
                                       "www-log",      "www-bin-log",      "www-log-format",
                                       "user",         nullptr};
        static char const* flags[] = {nullptr};
        for (char const* name : {"send", "received", "download", "www"}) {
            std::string n = name;
            if (!given.count(n + "-log")) given[n + "-log"] = dir + "/" + n + ".log";
            if (!given.count(n + "-bin-log")) given[n + "-bin-log"] = dir + "/" + n + ".bin";
        }
        options_ = std::make_unique<Tavolen::Toolbox::Options>(values, flags);
        std::vector<std::string> arguments{"postvane"};
        for (auto const& [name, value] : given) arguments.push_back("--" + name + "=" + value);
        std::vector<char const*> argv;
        for (auto const& argument : arguments) argv.push_back(argument.c_str());
        argv.push_back(nullptr);
        options_->parse(int(arguments.size()), argv.data());
        proxy_ = std::make_unique<Config::Proxy>(options_.get());
        Config::Log::release();
    }

    // the settings of one log (the default template unless given)
    Config::Log const& log(std::string const& name, char const* format) {
        logs_.push_back(std::make_unique<Config::Log>(*proxy_, name, format));
        return *logs_.back();
    }

private:
    std::unique_ptr<Tavolen::Toolbox::Options> options_;
    std::unique_ptr<Config::Proxy> proxy_;
    std::vector<std::unique_ptr<Config::Log>> logs_;
};

// A record of a test producer: "<producer> <number>" through the template "{$p} {$n}",
// kind 7 with the two numbers in the record file.
// With a mark, the record notes that it went to the record file (1) and then to the
// text file (2); a line before the record leaves 3.
class Numbered : public Log::Record {
public:
    Numbered(int producer, int number, std::atomic<int>* mark = nullptr)
        : producer_(producer), number_(number), mark_(mark) {}
    void write(Quillet::Data& data) const override {
        if (mark_) *mark_ = *mark_ == 1 ? 2 : 3;
        data.assign("p", Quillet::VariantValue(long(producer_)));
        data.assign("n", Quillet::VariantValue(long(number_)));
    }
    Grindel::Output& write(Grindel::Output& output) const override {
        if (mark_) *mark_ = *mark_ == 0 ? 1 : 3;
        Grindel::Record record(7);
        record.add(Grindel::Scalar(int64_t(producer_))).add(Grindel::Scalar(int64_t(number_)));
        output.add(record);
        return output;
    }

private:
    int producer_;
    int number_;
    std::atomic<int>* mark_;
};

class NumberedLog : public Log::Base<Numbered> {
public:
    NumberedLog(Log::Files& files, Config::Log const& settings, std::size_t limit = defaultLimit)
        : Log::Base<Numbered>(files, settings, "test", limit) {
        start();
    }
    ~NumberedLog() override { stop(); }
};

inline std::vector<std::string> lines(std::string const& path) {
    std::vector<std::string> result;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) result.push_back(line);
    return result;
}

// every record of a record file
inline std::vector<Grindel::Record> records(std::string const& path) {
    std::vector<Grindel::Record> result;
    unsigned long splits = Grindel::Metadata(path.c_str()).splits();
    Grindel::Input input(path, 0, splits);
    while (true) {
        try {
            result.emplace_back(input);
        } catch (Grindel::Eof const&) {
            break;
        }
    }
    return result;
}

// the scalars of a record as text: strings as they are, null as "(null)"
inline std::vector<std::string> texts(Grindel::Record const& record) {
    std::vector<std::string> result;
    for (auto const& s : record.scalars()) {
        switch (s.type()) {
        case Grindel::Scalar::String: result.emplace_back(s.data(), s.length()); break;
        case Grindel::Scalar::Null: result.emplace_back("(null)"); break;
        case Grindel::Scalar::Double: {
            std::ostringstream text;
            text.precision(17);
            text << s.floating();
            result.push_back(text.str());
            break;
        }
        default: result.push_back(std::to_string(s.number()));
        }
    }
    return result;
}

// Keeps the process log's messages while it lives; warnings are marked "warning: ".
class LogKeeper : public Tavolen::Logging::Listener {
public:
    LogKeeper() : Listener(Global::log) { add(); }
    ~LogKeeper() override { remove(); }
    std::vector<std::string> lines() {
        Global::log.flush();
        std::lock_guard<std::mutex> guard(lock_);
        return messages_;
    }
    size_t count(std::string const& prefix) {
        size_t n = 0;
        for (auto const& line : lines()) n += line.rfind(prefix, 0) == 0;
        return n;
    }

protected:
    void write(Tavolen::Logging::priority const& prio, std::string const& text) override {
        std::lock_guard<std::mutex> guard(lock_);
        messages_.push_back((prio == Tavolen::Logging::warning ? "warning: " : "") + text);
    }

private:
    std::mutex lock_;
    std::vector<std::string> messages_;
};

// waits (bounded) until the condition holds
template <typename Condition>
bool eventually(Condition condition, int seconds = 30) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace LogsTest
