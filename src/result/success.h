#pragma once
// A delivery that the remote server accepted, or that the slot counts as done.
#include <cstddef>
#include <string>
#include "result/base.h"

namespace Result {

class Success : public Base {
public:
    // a final reply (the slot passes 250 for every positive code)
    Success(State state, Type type, Slot const* slot, std::string const& mta, unsigned long code, char const* reply,
            std::size_t length, bool dsn);
    // done without a final reply
    Success(State state, Type type, Slot const* slot, std::string const& mta, bool dsn);
    ~Success() override = default;

    // whether the DSN parameters went on to the remote server (then no notification of
    // our own)
    bool dsn() const { return dsn_; }

private:
    bool dsn_;
};

} // namespace Result
