#pragma once
// RSA and EC keys made with the openssl command once per test binary.
#include <string>
#include "fixture.h"

namespace EmailTest {

struct Keys {
    std::string rsa2048, rsa1024, rsa512, ec;
    // the 1024-bit key's Base64 body without its PEM lines, line breaks kept
    std::string bare1024;
};

// made on first use; the directory lives as long as the process
Keys const& keys();

} // namespace EmailTest

#include <vector>
#include "base/logging/global.h"

namespace EmailTest {

// Keeps the process log's messages while it lives; warnings are marked "warning: ".
class LogKeeper : public Tavolen::Logging::Listener {
public:
    LogKeeper() : Listener(Global::log) { add(); }
    ~LogKeeper() override { remove(); }
    std::vector<std::string> lines() {
        Global::log.flush();
        return messages_;
    }

protected:
    void write(Tavolen::Logging::priority const& prio, std::string const& text) override {
        messages_.push_back((prio == Tavolen::Logging::warning ? "warning: " : "") + text);
    }

private:
    std::vector<std::string> messages_;
};

} // namespace EmailTest
