#pragma once
// The request-parser fuzz target: shared by the libFuzzer build (build.sh) and the
// fixed-input run of the test suite (request_test.cpp).
#include <cstddef>
#include <cstdint>

namespace Fuzz {

// parses the bytes as a request header and checks what a parsed header promises
int request(std::uint8_t const* data, std::size_t size);

} // namespace Fuzz
