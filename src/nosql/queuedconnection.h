#pragma once
// What both connection templates share: the queue of operations waiting for the
// store's thread, the monitor implementation, the encoding and the reports.
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include "nosql/connection.h"
#include "nosql/engine.h"
#include "nosql/operation.h"
#include "nosql/threadreference.h"

namespace Tavolen::NoSql {

class QueuedConnection : public ConnectionImpl, public ThreadReference::Owner, public Engine::Owner {
public:
    ReferenceImpl* attach(Reference* reference, Event::Loop* loop) override;
    void detach(ReferenceImpl* reference) override;

    // clears the handler of the reference's queued operations with that handler
    void cancel(Operation::Owner* reference, NoSql::Handler* handler) override;
    Encoding compression() const override { return encoding_; }

    // a warning in the process log
    void onOperationError(char const* message) override;

protected:
    QueuedConnection(std::unique_ptr<MonitorImpl> monitor, Encoding encoding)
        : monitor_(std::move(monitor)), encoding_(encoding) {}

    // tells the monitor, if there is one: "connected" for null, else the error (an
    // empty message would read as "connected")
    void post(char const* error);

    std::mutex mutex_;
    std::deque<Operation*> queue_;
    std::unique_ptr<MonitorImpl> monitor_;
    Encoding encoding_;
};

} // namespace Tavolen::NoSql
