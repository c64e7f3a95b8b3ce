#include "status/queue/overflow.h"
#include <stdexcept>
#include "email/message/message.h"

namespace Status {

bool BrokerOverflow::park(std::shared_ptr<Email::Message> const& message) {
    // the holder parks through the message, which marks it handed on only when taken
    return message->park(&temporary_);
}

bool BrokerOverflow::assign(Overflow& other) {
    auto* broker = dynamic_cast<BrokerOverflow*>(&other);
    if (!broker) throw std::logic_error("an overflow queue can only take over a broker queue");
    return temporary_.assign(broker->temporary_);
}

} // namespace Status
