#pragma once
// Fuzz entry points: each takes arbitrary bytes, drives one parser through its main paths
// and traps when an invariant breaks. libFuzzer calls them (see build.sh), and the test
// binary runs them over the saved corpora.
#include <cstddef>
#include <cstdint>

namespace Fuzz {
int html5(uint8_t const* data, size_t size);
int htmlDom(uint8_t const* data, size_t size);
int css(uint8_t const* data, size_t size);
} // namespace Fuzz
