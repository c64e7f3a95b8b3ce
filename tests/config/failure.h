#pragma once
#include <stdexcept>
#include <string>

// the message of the std::runtime_error that a call throws, "(no error)" when none
template <typename Make>
std::string failure(Make&& make) {
    try {
        make();
    } catch (std::runtime_error const& error) {
        return error.what();
    }
    return "(no error)";
}
