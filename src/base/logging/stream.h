#pragma once
#include <ostream>
#include "base/logging/log.h"

namespace Tavolen::Logging {

// Writes each message as one line to an output stream (std::cout or std::cerr).
class Stream : public Listener {
public:
    Stream(Log& log, std::ostream& stream);
    ~Stream() override;

protected:
    void write(priority const& prio, std::string const& text) override;

private:
    std::ostream* stream_;
};

} // namespace Tavolen::Logging
