#include "application/deliverystate.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "email/message.h"

HeldDeliveryState::~HeldDeliveryState() { release(true); }

void HeldDeliveryState::add(std::shared_ptr<Email::Message> const& message) {
    // while all traffic is paused or after the stop nothing is taken: the message goes
    // back to its source when the caller lets go of it
    if (paused_ || stopped_) return;
    if (!warned_) {
        warned_ = true;
        Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
            << "[Delivery] No delivery engine in this build: messages are held unsent and go back to the "
               "queue at shutdown"
            << std::endl;
    }
    messages_.push_back(message);
}

void HeldDeliveryState::install(std::shared_ptr<Database::Snapshot> const& snapshot) { snapshot_ = snapshot; }

void HeldDeliveryState::install(LocalIps const&) {}

void HeldDeliveryState::release(bool stop) {
    if (stop) stopped_ = true;
    // the messages are released outside the list: a release may call back
    std::list<std::shared_ptr<Email::Message>> released;
    released.swap(messages_);
    released.clear();
}
