#pragma once
// A report that a worker thread hands back to the main thread (through the pool's
// master); `report` runs on the main loop. The master neither owns nor deletes it.

namespace Status {

class Reportable {
public:
    virtual ~Reportable() = default;
    virtual void report() = 0;
};

} // namespace Status
